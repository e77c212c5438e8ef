#include "vesk_file/stream.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "actions/session.hpp"
#include "actions/stream_sized.hpp"
#include "ciphers/aes256.hpp"
#include "compress/fast_inflate.hpp"
#include "compress/gzip_stream.hpp"
#include "encode/utf16be_incremental.hpp"

namespace vesk::stream {

namespace {

namespace msg = actions::msg;
using actions::ProtectSession;
using actions::RestoreSession;

// Fills `into` from `in` unless the input ends first; the bytes read. Sources
// may return less than asked at any time, as pipes do.
Result<std::size_t> read_full(Source& in, std::span<std::uint8_t> into) {
    std::size_t got = 0;
    while (got < into.size()) {
        VESK_ASSIGN_OR_RETURN(const std::size_t n, in.read(into.subspan(got)), msg::kReadData);
        if (n == 0) break;
        got += n;
    }
    return got;
}

// Tells `progress`, when there is one, and stops the action when it says so.
Result<void> report(Progress* progress, std::uint64_t input_bytes) {
    if (progress != nullptr && !progress->advanced(input_bytes)) return fail(kStopped);
    return {};
}

// A piece as read: the bytes the previous piece left, then the new ones;
// `last` once the input has ended.
struct Piece {
    std::span<std::uint8_t> data;
    bool last;
};

// What a piece's user returns to end the reading early.
constexpr std::size_t kEnough = std::numeric_limits<std::size_t>::max();

// The one read loop of the streaming actions. Reads `in` to its end into
// `buffer`, `piece` bytes at a time behind what the previous piece left (at
// most `carry` bytes), adding the bytes read to `read`. `use` gets every
// piece, an empty last one included, and returns how many of its bytes it
// took (the rest go in front of the next piece) or kEnough. `use` may give
// `buffer` to the hash thread and get back another (PieceHasher::add): the
// bytes it left are still readable in the old one. Returns how many bytes
// the last piece left, now at the front of `buffer`.
template <class Use>
Result<std::size_t> read_pieces(Source& in, Bytes& buffer, std::size_t piece, std::size_t carry,
                                std::uint64_t& read, Use&& use) {
    std::size_t carried = 0;
    for (bool last = false; !last;) {
        if (buffer.size() < piece + carry) buffer.resize(piece + carry);
        VESK_ASSIGN_OR_RETURN(const std::size_t got,
                              read_full(in, std::span(buffer).subspan(carried, piece)));
        last = got < piece;
        read += got;
        const std::span<std::uint8_t> data(buffer.data(), carried + got);
        VESK_ASSIGN_OR_RETURN(const std::size_t taken, use(Piece{data, last}));
        if (taken == kEnough) return 0;
        carried = data.size() - taken;
        // A buffer back from the hash thread starts empty.
        if (buffer.size() < piece + carry) buffer.resize(piece + carry);
        std::memmove(buffer.data(), data.data() + taken, carried);
    }
    return carried;
}

// Up to three bytes wait for the next piece: a UTF-8 character cut at a
// piece's end, or an odd byte and a high surrogate of UTF-16BE.
constexpr std::size_t kCodecCarry = 4;

// Copies everything `in` yields to `out`; with `progress`, told
// `input_bytes` (the action's input is read by then) after each piece, so a
// stop still works.
Result<void> copy_all(Source& in, Sink& out, std::size_t piece, Progress* progress,
                      std::uint64_t input_bytes) {
    Bytes buffer;
    std::uint64_t read = 0;
    auto copy = [&](Piece p) -> Result<std::size_t> {
        if (p.data.empty()) return 0;
        VESK_TRY(out.write(p.data));
        VESK_TRY(report(progress, input_bytes));
        return p.data.size();
    };
    VESK_TRY(read_pieces(in, buffer, piece, 0, read, copy));
    return {};
}

// Decodes the UTF-16BE from `in` (`size` bytes) into `out`, with the
// whole-buffer decoder's messages.
Result<void> decode_all(Source& in, std::uint64_t size, Sink& out, std::size_t piece,
                        Progress* progress, std::uint64_t input_bytes) {
    // An odd length is reported before anything else.
    if (size % 2 != 0) return fail(msg::kDecode, encode::kOddUtf16Length);
    Bytes buffer;
    Bytes decoded;
    std::uint64_t read = 0;
    auto decode = [&](Piece p) -> Result<std::size_t> {
        decoded.clear();
        VESK_ASSIGN_OR_RETURN(const std::size_t taken,
                              encode::incremental::decode_utf16be(p.data, p.last, decoded),
                              msg::kDecode);
        VESK_TRY(out.write(decoded));
        VESK_TRY(report(progress, input_bytes));
        return taken;
    };
    VESK_TRY(read_pieces(in, buffer, piece, kCodecCarry, read, decode));
    return {};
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

// A spool and the size of what it holds.
struct Spooled {
    std::unique_ptr<Spool> spool;
    std::uint64_t size;
};

// The content of the gzip member at the start of `spooled` in a spool of its
// own, or nothing when it is not (valid) gzip: the whole-buffer
// try_decompress, which drops the reason.
Result<std::optional<Spooled>> try_inflate(Spool& spooled, SpoolFactory& spools,
                                           std::size_t piece, Progress* progress,
                                           std::uint64_t input_bytes) {
    auto reader = compress::FastGzipReader::start();
    if (!reader) return std::nullopt;
    VESK_ASSIGN_OR_RETURN(auto spool, spools.make());
    CountingSink content(*spool);
    VESK_ASSIGN_OR_RETURN(auto in, spooled.reread());
    // A failure to write the content is the action's; a failure to read it as
    // gzip only says that it is not gzip.
    std::optional<std::string> write_failure;
    const compress::FastGzipReader::Emit emit = [&](ByteView bytes) -> Result<void> {
        auto ok = content.write(bytes);
        if (!ok) write_failure = ok.error();
        return ok;
    };
    bool gzip = true;
    Bytes buffer;
    std::uint64_t read = 0;
    auto inflate = [&](Piece p) -> Result<std::size_t> {
        if (p.data.empty()) return 0;
        auto ok = reader->update(p.data, emit);
        if (write_failure) return fail(*write_failure);
        gzip = ok.has_value();
        if (!gzip) return kEnough;
        VESK_TRY(report(progress, input_bytes));
        return p.data.size();
    };
    VESK_TRY(read_pieces(*in, buffer, piece, 0, read, inflate));
    if (!gzip || !reader->finish()) return std::nullopt;
    return Spooled{std::move(spool), content.count()};
}

// How much of a spooled payload the choice of its encoder reads.
constexpr std::size_t kGuessPrefix = std::size_t{1} << 20;

// The encoder that made the payload in `spooled`, by its first kGuessPrefix
// bytes; an odd length rules UTF-16BE out, wherever it shows.
Result<encode::EncoderGuess> guess_spooled(const Spooled& spooled) {
    if (spooled.size % 2 != 0) return encode::EncoderGuess{Encoders::Plain, false};
    VESK_ASSIGN_OR_RETURN(auto source, spooled.spool->reread());
    Bytes prefix(static_cast<std::size_t>(std::min<std::uint64_t>(spooled.size, kGuessPrefix)));
    VESK_ASSIGN_OR_RETURN(const std::size_t got, read_full(*source, prefix));
    return encode::guess_encoder(ByteView(prefix).first(got), got == spooled.size);
}

// The final stages over the checked payload in `spooled`: gunzip when asked
// and possible, then decode or copy into `out`; the decoding chosen by the
// payload when `decoding` says so.
Result<void> finish_restore(Spooled spooled, actions::steps::FinalStages stages,
                            actions::Decoding& decoding, SpoolFactory& spools, Sink& out,
                            std::size_t piece, Progress* progress, std::uint64_t input_bytes) {
    if (stages.inflates) {
        VESK_ASSIGN_OR_RETURN(auto inflated,
                              try_inflate(*spooled.spool, spools, piece, progress, input_bytes));
        if (inflated) spooled = std::move(*inflated);
    }
    if (stages.decodes && decoding.by_payload) {
        VESK_ASSIGN_OR_RETURN(decoding.made, guess_spooled(spooled));
        stages.decodes = decoding.made->encoder == Encoders::Utf16be;
    }
    VESK_ASSIGN_OR_RETURN(auto source, spooled.spool->reread());
    if (stages.decodes) {
        return decode_all(*source, spooled.size, out, piece, progress, input_bytes);
    }
    return copy_all(*source, out, piece, progress, input_bytes);
}

// Decrypts and hashes the payload from `in` into `target`, then has the
// session check the tag and the signature; the payload's size.
Result<std::uint64_t> open_payload(RestoreSession& session, Source& in, Sink& target,
                                   std::size_t piece, Progress* progress, std::uint64_t& read) {
    VESK_TRY(session.start_pieces());
    // An encrypted payload ends in the tag: the last bytes read are held back.
    const std::size_t held = session.encrypted() ? ciphers::Aes256::kTagSize : 0;
    Bytes buffer;
    std::uint64_t size = 0;
    auto open = [&](Piece p) -> Result<std::size_t> {
        // Short of the tag (only at the end, or while pieces are shorter than
        // it), or nothing more: wait.
        if (p.data.size() < held || (held == 0 && p.data.empty())) return 0;
        const auto data = p.data.first(p.data.size() - held);
        VESK_ASSIGN_OR_RETURN(const ByteView plain, session.open_piece(buffer, data));
        VESK_TRY(target.write(plain));
        size += plain.size();
        VESK_TRY(report(progress, read));
        return data.size();
    };
    VESK_ASSIGN_OR_RETURN(const std::size_t left,
                          read_pieces(in, buffer, piece, held, read, open));
    VESK_TRY(session.verify(ByteView(buffer).first(left)));
    return size;
}

// The restore into `out`, which the caller then commits or abandons.
Result<void> restore(ByteView origin_cert, ByteView destination_cert,
                     const actions::steps::KeyInput& destination_key,
                     const actions::DecryptParams& params, actions::Decoding& decoding,
                     Source& in, Sink& out, SpoolFactory& spools, Progress* progress,
                     std::size_t piece, std::uint64_t hash_thread_from) {
    // A choice left to the payload keeps the decoding stage until the
    // payload can be read.
    actions::DecryptParams staged = params;
    if (decoding.by_payload) staged.decode = true;
    RestoreSession session(staged, hash_thread_from);
    VESK_TRY(session.open(origin_cert, destination_cert, destination_key));
    std::array<std::uint8_t, header::layout::kSize> head{};
    VESK_ASSIGN_OR_RETURN(const std::size_t head_size, read_full(in, head));
    std::uint64_t read = head_size;
    // The header is read by the whole-buffer reader, for its messages.
    auto head_cursor = InputCursor::over(ByteView(head).first(head_size));
    VESK_TRY(session.read_header(head_cursor));

    // Where the checked payload goes: the output when it is the output's
    // final form, else a spool that the final stages read once it is checked.
    const auto stages = session.stages();
    std::unique_ptr<Spool> spool;
    if (!stages.keeps_payload()) {
        VESK_ASSIGN_OR_RETURN(spool, spools.make());
    }
    Sink& target = spool ? static_cast<Sink&>(*spool) : out;
    VESK_ASSIGN_OR_RETURN(const std::uint64_t size,
                          open_payload(session, in, target, piece, progress, read));
    if (!spool) return {};
    return finish_restore(Spooled{std::move(spool), size}, stages, decoding, spools, out, piece,
                          progress, read);
}

}  // namespace

namespace sized {

Result<void> encrypt(ByteView origin_cert, const actions::steps::KeyInput& origin_key,
                     ByteView destination_cert,
                     const actions::EncryptParams& params, Source& in, SeekableSink& out,
                     Progress* progress, std::size_t piece, std::uint64_t hash_thread_from,
                     std::size_t gzip_piece) {
    ProtectSession session(params, hash_thread_from, gzip_piece);
    VESK_TRY(session.open(origin_cert, origin_key, destination_cert));
    session.start_pieces();
    // Room for the header, written last.
    const std::array<std::uint8_t, header::layout::kSize> room{};
    VESK_TRY(out.write(room));
    Bytes input;
    std::uint64_t read = 0;
    auto protect = [&](Piece p) -> Result<std::size_t> {
        VESK_TRY(report(progress, read));
        VESK_ASSIGN_OR_RETURN(const auto fed, session.feed(input, p.data, p.last));
        if (!fed.output.empty()) VESK_TRY(out.write(fed.output));
        return fed.taken;
    };
    VESK_TRY(read_pieces(in, input, piece, kCodecCarry, read, protect));
    VESK_ASSIGN_OR_RETURN(const Bytes tag, session.finish_payload());
    if (!tag.empty()) VESK_TRY(out.write(tag));
    VESK_ASSIGN_OR_RETURN(const auto h, session.seal());
    return out.write_header(h.to_bytes());
}

Result<void> decrypt(ByteView origin_cert, ByteView destination_cert,
                     const actions::steps::KeyInput& destination_key,
                     const actions::DecryptParams& params, Source& in, CommitSink& out,
                     SpoolFactory& spools, Progress* progress, std::size_t piece,
                     std::uint64_t hash_thread_from, actions::Decoding* decoding) {
    actions::Decoding as_told;
    auto restored = restore(origin_cert, destination_cert, destination_key, params,
                            decoding != nullptr ? *decoding : as_told, in, out, spools, progress,
                            piece, hash_thread_from);
    if (restored) restored = out.commit();
    if (!restored) out.abandon();
    return restored;
}

}  // namespace sized

Result<void> encrypt(ByteView origin_cert, ByteView origin_key, ByteView destination_cert,
                     const actions::EncryptParams& params, Source& in, SeekableSink& out,
                     Progress* progress) {
    return sized::encrypt(origin_cert, origin_key, destination_cert, params, in, out, progress,
                          sized::kDefaultPiece, sized::kDefaultHashThreadFrom);
}

Result<void> decrypt(ByteView origin_cert, ByteView destination_cert, ByteView destination_key,
                     const actions::DecryptParams& params, Source& in, CommitSink& out,
                     SpoolFactory& spools, Progress* progress) {
    return sized::decrypt(origin_cert, destination_cert, destination_key, params, in, out, spools,
                          progress, sized::kDefaultPiece, sized::kDefaultHashThreadFrom);
}

Result<void> encrypt(ByteView origin_cert, const actions::HeldKey& origin_key,
                     ByteView destination_cert, const actions::EncryptParams& params, Source& in,
                     SeekableSink& out, Progress* progress) {
    return sized::encrypt(origin_cert, origin_key, destination_cert, params, in, out, progress,
                          sized::kDefaultPiece, sized::kDefaultHashThreadFrom);
}

Result<void> decrypt(ByteView origin_cert, ByteView destination_cert,
                     const actions::HeldKey& destination_key,
                     const actions::DecryptParams& params, Source& in, CommitSink& out,
                     SpoolFactory& spools, Progress* progress) {
    return sized::decrypt(origin_cert, destination_cert, destination_key, params, in, out, spools,
                          progress, sized::kDefaultPiece, sized::kDefaultHashThreadFrom);
}

Result<void> decrypt(ByteView origin_cert, ByteView destination_cert, ByteView destination_key,
                     const actions::DecryptParams& params, actions::Decoding& decoding,
                     Source& in, CommitSink& out, SpoolFactory& spools, Progress* progress) {
    return sized::decrypt(origin_cert, destination_cert, destination_key, params, in, out, spools,
                          progress, sized::kDefaultPiece, sized::kDefaultHashThreadFrom,
                          &decoding);
}

Result<void> decrypt(ByteView origin_cert, ByteView destination_cert,
                     const actions::HeldKey& destination_key,
                     const actions::DecryptParams& params, actions::Decoding& decoding,
                     Source& in, CommitSink& out, SpoolFactory& spools, Progress* progress) {
    return sized::decrypt(origin_cert, destination_cert, destination_key, params, in, out, spools,
                          progress, sized::kDefaultPiece, sized::kDefaultHashThreadFrom,
                          &decoding);
}

}  // namespace vesk::stream
