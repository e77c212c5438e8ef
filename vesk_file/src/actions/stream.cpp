#include "vesk_file/stream.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "internal/action_steps.hpp"
#include "internal/gzip_stream.hpp"
#include "internal/hash_thread.hpp"
#include "internal/stream_pieces.hpp"
#include "internal/utf16be_pieces.hpp"
#include "vesk_file/ciphers/aes256.hpp"
#include "vesk_file/ciphers/sha256.hpp"
#include "vesk_file/identities.hpp"

namespace vesk::stream {

namespace {

namespace msg = actions::msg;
using ciphers::Aes256;
using header::Header;

// Fills `into` from `in` unless the input ends first; the bytes read. Sources
// may return less than asked at any time, as pipes do.
Result<std::size_t> read_full(Source& in, std::span<std::uint8_t> into) {
    std::size_t got = 0;
    while (got < into.size()) {
        auto n = in.read(into.subspan(got));
        if (!n) return fail(msg::kReadData, n.error());
        if (*n == 0) break;
        got += *n;
    }
    return got;
}

// Tells `progress`, when there is one, and stops the action when it says so.
Result<void> report(Progress* progress, std::uint64_t input_bytes) {
    if (progress != nullptr && !progress->advanced(input_bytes)) return fail(kStopped);
    return {};
}

// The first failure of a stage whose message waits: the whole-buffer action
// runs each stage over the whole input before the next, so a stage's
// failure is reported only once no earlier stage can fail any more.
void keep_first(std::optional<std::string>& slot, std::string message) {
    if (!slot) slot = std::move(message);
}

}  // namespace

namespace pieces {

Result<void> encrypt(ByteView src_cert, ByteView src_key, ByteView dst_cert,
                     const actions::EncryptParams& params, Source& in, SeekableSink& out,
                     Progress* progress, std::size_t piece, std::uint64_t hash_thread_from) {
    auto origin = actions::steps::load_key_holder(src_cert, src_key, params.verify_certs,
                                                  actions::steps::kOrigin);
    if (!origin) return std::unexpected(std::move(origin.error()));
    auto destination = identities::certificate(dst_cert);
    if (!destination) return fail(msg::kDestinationCert, destination.error());

    // The stages' failures after encoding wait for the end of the input, where
    // an encoding fault further on would still come first.
    std::optional<std::string> compress_failure;
    std::optional<std::string> encrypt_failure;

    std::optional<Aes256> aes;
    std::optional<Aes256::Stream> cipher;
    if (params.crypt) {
        auto key = Aes256::generate_new_key();
        if (key) {
            auto started = key->start_encryption();
            if (started) {
                cipher.emplace(std::move(*started));
                aes.emplace(std::move(*key));
            } else {
                keep_first(encrypt_failure, std::string(msg::kEncryptData) + started.error());
            }
        } else {
            keep_first(encrypt_failure, std::string(msg::kEncryptData) + key.error());
        }
    }
    std::optional<compress::GzipWriter> gzip;
    if (params.compressor == Compressors::Gzip) {
        auto started = compress::GzipWriter::start();
        if (started) {
            gzip.emplace(std::move(*started));
        } else {
            keep_first(compress_failure, std::string(msg::kCompress) + started.error());
        }
    }
    const bool encodes = params.encoder == Encoders::Utf16be;
    PieceHasher hash(hash_thread_from);

    // Room for the header, written last.
    const std::array<std::uint8_t, header::layout::kSize> room{};
    if (auto ok = out.write(room); !ok) return ok;

    // The input piece, behind up to three bytes that an earlier piece left
    // (a character cut at its end); the encoded and compressed forms.
    constexpr std::size_t kCarry = 4;
    Bytes input(piece + kCarry);
    std::size_t carried = 0;
    Bytes encoded;
    Bytes compressed;
    // The buffer that holds the prepared payload, handed to the hash thread
    // when there is one; and the ciphertext of a piece being hashed there.
    Bytes& prepared = gzip ? compressed : encodes ? encoded : input;
    Bytes sealed;
    std::uint64_t read = 0;
    std::uint64_t encoded_from = 0;  // index in the input of input[0]
    for (bool last = false; !last;) {
        // A buffer back from the hash thread starts empty.
        if (input.size() < piece + kCarry) input.resize(piece + kCarry);
        auto got = read_full(in, std::span(input).subspan(carried, piece));
        if (!got) return std::unexpected(std::move(got.error()));
        last = *got < piece;
        read += *got;
        if (auto ok = report(progress, read); !ok) return ok;
        std::span<std::uint8_t> data(input.data(), carried + *got);

        if (encodes) {
            encoded.clear();
            auto taken = encode::pieces::encode_utf16be(data, last, encoded_from, encoded);
            if (!taken) return fail(msg::kEncode, taken.error());
            encoded_from += *taken;
            carried = data.size() - *taken;
            std::memmove(input.data(), data.data() + *taken, carried);
            data = encoded;
        }
        if (compress_failure) continue;
        if (gzip) {
            compressed.clear();
            auto ok = gzip->update(data, compressed);
            if (ok && last) ok = gzip->finish(compressed);
            if (!ok) {
                keep_first(compress_failure, std::string(msg::kCompress) + ok.error());
                continue;
            }
            data = compressed;
        }
        if (encrypt_failure) continue;
        if (hash.threaded()) {
            // Hashed there while it is encrypted here, into a buffer of its own.
            hash.hand_over(prepared, data);
            ByteView piece_out = data;
            if (cipher) {
                if (sealed.size() < data.size()) sealed.resize(data.size());
                const std::span<std::uint8_t> into = std::span(sealed).first(data.size());
                auto ok = cipher->update(data, into, [](ByteView) {});
                if (!ok) {
                    keep_first(encrypt_failure, std::string(msg::kEncryptData) + ok.error());
                    continue;
                }
                piece_out = into;
            }
            if (auto ok = out.write(piece_out); !ok) return ok;
            continue;
        }
        // Hashed for the signature and encrypted in place in one pass.
        if (cipher) {
            auto ok = cipher->update(data, data, [&](ByteView seen) { hash.update(seen); });
            if (!ok) {
                keep_first(encrypt_failure, std::string(msg::kEncryptData) + ok.error());
                continue;
            }
        } else {
            hash.update(data);
        }
        if (auto ok = out.write(data); !ok) return ok;
    }
    if (compress_failure) return fail(*compress_failure);
    if (encrypt_failure) return fail(*encrypt_failure);

    Bytes encrypted_key(header::kRsaBlockSize, 0);
    if (cipher) {
        auto tag = cipher->finish_encryption();
        if (!tag) return fail(msg::kEncryptData, tag.error());
        if (auto ok = out.write(*tag); !ok) return ok;
        const SecretBytes material = aes->export_key();
        auto wrapped = (*destination)->public_key.encrypt(material.view());
        if (!wrapped) return fail(msg::kEncryptKey, wrapped.error());
        encrypted_key = std::move(*wrapped);
    }
    auto digest = hash.finish();
    if (!digest) return fail(msg::kSign, digest.error());
    auto signature = origin->key->sign_digest(*digest);
    if (!signature) return fail(msg::kSign, signature.error());
    auto h = actions::steps::make_header(params, *origin->cert, **destination,
                                         std::move(encrypted_key), std::move(*signature));
    if (!h) return std::unexpected(std::move(h.error()));
    return out.write_header(h->to_bytes());
}

namespace {

// Copies everything `in` yields to `out`, a piece at a time; with
// `progress`, told `input_bytes` (the action's input is read by then)
// after each piece, so a stop still works.
Result<void> copy_all(Source& in, Sink& out, std::size_t piece, Progress* progress,
                      std::uint64_t input_bytes) {
    Bytes buffer(piece);
    for (;;) {
        auto got = read_full(in, buffer);
        if (!got) return std::unexpected(std::move(got.error()));
        if (*got == 0) return {};
        if (auto ok = out.write(ByteView(buffer).first(*got)); !ok) return ok;
        if (auto ok = report(progress, input_bytes); !ok) return ok;
    }
}

// Counts what goes through to another sink.
class CountingSink final : public Sink {
public:
    explicit CountingSink(Sink& to) noexcept : to_(to) {}
    Result<void> write(ByteView bytes) override {
        count_ += bytes.size();
        return to_.write(bytes);
    }
    std::uint64_t count() const noexcept { return count_; }

private:
    Sink& to_;
    std::uint64_t count_ = 0;
};

// Decodes the UTF-16BE from `in` (`size` bytes) into `out`, with the
// whole-buffer decoder's messages.
Result<void> decode_all(Source& in, std::uint64_t size, Sink& out, std::size_t piece,
                        Progress* progress, std::uint64_t input_bytes) {
    // An odd length is reported before anything else.
    if (size % 2 != 0) return fail(msg::kDecode, encode::kOddUtf16Length);
    // Up to three bytes wait for the next piece: an odd byte and a high surrogate.
    constexpr std::size_t kCarry = 4;
    Bytes buffer(piece + kCarry);
    Bytes decoded;
    std::size_t carried = 0;
    for (bool last = false; !last;) {
        auto got = read_full(in, std::span(buffer).subspan(carried, piece));
        if (!got) return std::unexpected(std::move(got.error()));
        last = *got < piece;
        const ByteView data(buffer.data(), carried + *got);
        decoded.clear();
        auto taken = encode::pieces::decode_utf16be(data, last, decoded);
        if (!taken) return fail(msg::kDecode, taken.error());
        carried = data.size() - *taken;
        std::memmove(buffer.data(), data.data() + *taken, carried);
        if (auto ok = out.write(decoded); !ok) return ok;
        if (auto ok = report(progress, input_bytes); !ok) return ok;
    }
    return {};
}

// The content of the gzip member at the start of `spooled` (`size` bytes)
// in a spool of its own with its size, or nothing when it is not (valid)
// gzip: the whole-buffer try_decompress, which drops the reason.
Result<std::optional<std::pair<std::unique_ptr<Spool>, std::uint64_t>>> try_inflate(
    Spool& spooled, SpoolFactory& spools, std::size_t piece, Progress* progress,
    std::uint64_t input_bytes) {
    using Inflated = std::optional<std::pair<std::unique_ptr<Spool>, std::uint64_t>>;
    auto reader = compress::GzipReader::start();
    if (!reader) return Inflated{};
    auto spool = spools.make();
    if (!spool) return std::unexpected(std::move(spool.error()));
    CountingSink content(**spool);
    auto in = spooled.reread();
    if (!in) return std::unexpected(std::move(in.error()));
    // A failure to write the content is the action's; a failure to read it as
    // gzip only says that it is not gzip.
    std::optional<std::string> write_failure;
    const compress::GzipReader::Emit emit = [&](ByteView bytes) -> Result<void> {
        auto ok = content.write(bytes);
        if (!ok) write_failure = ok.error();
        return ok;
    };
    Bytes buffer(piece);
    for (;;) {
        auto got = read_full(**in, buffer);
        if (!got) return std::unexpected(std::move(got.error()));
        if (*got == 0) break;
        auto ok = reader->update(ByteView(buffer).first(*got), emit);
        if (write_failure) return fail(*write_failure);
        if (!ok) return Inflated{};
        if (auto reported = report(progress, input_bytes); !reported) {
            return std::unexpected(std::move(reported.error()));
        }
    }
    if (!reader->finish()) return Inflated{};
    return Inflated{std::pair{std::move(*spool), content.count()}};
}

}  // namespace

Result<void> decrypt(ByteView src_cert, ByteView dst_cert, ByteView dst_key,
                     const actions::DecryptParams& params, Source& in, Sink& out,
                     SpoolFactory& spools, Progress* progress, std::size_t piece,
                     std::uint64_t hash_thread_from) {
    auto origin = identities::certificate(src_cert);
    if (!origin) return fail(msg::kOriginCert, origin.error());
    auto destination = actions::steps::load_key_holder(dst_cert, dst_key, params.verify_certs,
                                                       actions::steps::kDestination);
    if (!destination) return std::unexpected(std::move(destination.error()));
    const cert::LoadedCert& from = **origin;
    const cert::LoadedCert& to = *destination->cert;

    std::array<std::uint8_t, header::layout::kSize> head{};
    auto head_size = read_full(in, head);
    if (!head_size) return std::unexpected(std::move(head_size.error()));
    std::uint64_t read = *head_size;
    // The header is read by the whole-buffer reader, for its messages.
    auto head_cursor = InputCursor::over(ByteView(head).first(*head_size));
    auto h = Header::read_from_file(head_cursor);
    if (!h) return fail(msg::kReadHeader, h.error());
    if (auto ok = actions::steps::check_header(*h, params, from, to); !ok) return ok;

    // Where the checked payload goes: the output when it is the output's
    // final form, else a spool that the final stages read once it is checked.
    const auto stages = actions::steps::final_stages(params, h->c04_special_treatment);
    std::unique_ptr<Spool> spool;
    if (!stages.keeps_payload()) {
        auto made = spools.make();
        if (!made) return std::unexpected(std::move(made.error()));
        spool = std::move(*made);
    }
    Sink& target = spool ? static_cast<Sink&>(*spool) : out;
    std::optional<PieceHasher> hash;
    if (params.verify_sign) hash.emplace(hash_thread_from);

    std::uint64_t payload_size = 0;
    const auto& wrapped = h->c14_encrypted_key.value();
    if (!wrapped) {
        // Not encrypted: the payload as it is, hashed on the way.
        Bytes buffer(piece);
        for (;;) {
            // A buffer back from the hash thread starts empty.
            if (buffer.size() < piece) buffer.resize(piece);
            auto got = read_full(in, std::span(buffer).first(piece));
            if (!got) return std::unexpected(std::move(got.error()));
            if (*got == 0) break;
            read += *got;
            const ByteView data = ByteView(buffer).first(*got);
            if (hash && hash->threaded()) {
                hash->hand_over(buffer, data);  // hashed there while written here
            } else if (hash) {
                hash->update(data);
            }
            if (auto ok = target.write(data); !ok) return ok;
            payload_size += *got;
            if (auto ok = report(progress, read); !ok) return ok;
        }
    } else {
        auto aes = actions::steps::unwrap(*wrapped, *destination->key);
        if (!aes) return std::unexpected(std::move(aes.error()));
        auto cipher = aes->start_decryption();
        if (!cipher) return fail(msg::kDecryptData, cipher.error());
        // The last kTagSize bytes read are held back: at the end, they are the tag.
        constexpr std::size_t kTag = Aes256::kTagSize;
        Bytes buffer(piece + kTag);
        std::size_t held = 0;
        for (bool last = false; !last;) {
            auto got = read_full(in, std::span(buffer).subspan(held, piece));
            if (!got) return std::unexpected(std::move(got.error()));
            last = *got < piece;
            read += *got;
            const std::size_t have = held + *got;
            if (have < kTag) {
                held = have;
                continue;  // only at the end: a piece is longer than the tag
            }
            const std::span<std::uint8_t> data(buffer.data(), have - kTag);
            const bool threaded = hash && hash->threaded();
            auto ok = cipher->update(data, data, [&](ByteView seen) {
                if (hash && !threaded) hash->update(seen);
            });
            if (!ok) return fail(msg::kDecryptData, ok.error());
            // The held-back bytes stay where they are until they move to the
            // front of the buffer the next piece is read into.
            const std::uint8_t* held_back = data.data() + data.size();
            if (threaded) {
                hash->hand_over(buffer, data);  // hashed there while written here
                if (buffer.size() < piece + kTag) buffer.resize(piece + kTag);
            }
            if (auto written = target.write(data); !written) return written;
            payload_size += data.size();
            // After the write: the buffer back from the thread may be this one.
            std::memmove(buffer.data(), held_back, kTag);
            held = kTag;
            if (auto reported = report(progress, read); !reported) return reported;
        }
        if (held < kTag) return fail(msg::kDecryptData, ciphers::kAeadError);
        if (auto ok = cipher->finish_decryption(ByteView(buffer).first(kTag)); !ok) {
            return fail(msg::kDecryptData, ok.error());
        }
    }
    if (hash) {
        auto digest = hash->finish();
        if (!digest) return fail(msg::kSignature, digest.error());
        if (auto ok = from.public_key.verify_digest(*digest, h->c15_signature.bytes); !ok) {
            return fail(msg::kSignature, ok.error());
        }
    }
    if (!spool) return {};

    // Checked: now the final stages, from the spool.
    Spool* content = spool.get();
    std::uint64_t content_size = payload_size;
    std::unique_ptr<Spool> inflated_spool;
    if (stages.inflates) {
        auto inflated = try_inflate(*spool, spools, piece, progress, read);
        if (!inflated) return std::unexpected(std::move(inflated.error()));
        if (auto& found = inflated.value(); found.has_value()) {
            auto& [inflated_content, inflated_size] = found.value();
            inflated_spool = std::move(inflated_content);
            content = inflated_spool.get();
            content_size = inflated_size;
        }
    }
    auto source = content->reread();
    if (!source) return std::unexpected(std::move(source.error()));
    if (stages.decodes) return decode_all(**source, content_size, out, piece, progress, read);
    return copy_all(**source, out, piece, progress, read);
}

}  // namespace pieces

Result<void> encrypt(ByteView src_cert, ByteView src_key, ByteView dst_cert,
                     const actions::EncryptParams& params, Source& in, SeekableSink& out,
                     Progress* progress) {
    return pieces::encrypt(src_cert, src_key, dst_cert, params, in, out, progress,
                           pieces::kDefaultPiece, pieces::kDefaultHashThreadFrom);
}

Result<void> decrypt(ByteView src_cert, ByteView dst_cert, ByteView dst_key,
                     const actions::DecryptParams& params, Source& in, Sink& out,
                     SpoolFactory& spools, Progress* progress) {
    return pieces::decrypt(src_cert, dst_cert, dst_key, params, in, out, spools, progress,
                           pieces::kDefaultPiece, pieces::kDefaultHashThreadFrom);
}

}  // namespace vesk::stream
