/*
 * Carries one protect or restore from its certificates and keys to a sealed header or a verified
 * payload. Protecting encodes, compresses, hashes and then encrypts; restoring decrypts and then
 * hashes, so both hash the bytes as they are before encryption. Each session opens first and then
 * takes the payload either whole or in pieces, restore reading the header in between; the seal or
 * the verification comes last because it ends the hash. While protecting, compression and
 * encryption failures are mostly kept and reported later, so that a fault in the text found
 * further on still comes first.
 */
#include "actions/session.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "encode/utf16be_incremental.hpp"
#include "vesk_file/ciphers/sha256.hpp"

namespace vesk::actions {

namespace {

using ciphers::Aes256;

// Pieces for the passes that copy and hash at once: the copy is still in
// cache when it is hashed.
constexpr std::size_t kCopyPiece = std::size_t{64} * 1024;

// The text encoded at a time into the compressor's piece: what passes the
// piece's cut (at most twice this) is copied into the next piece, so the
// step is small next to a piece.
constexpr std::size_t kEncodeStep = std::size_t{32} * 1024;

// Copies `from` to `to` (the same size), hashing the bytes into `hash` when
// there is one, in one pass.
void copy_and_hash(ByteView from, std::span<std::uint8_t> to, PieceHasher* hash) {
    // The last piece takes what is left: 150000 bytes go as 65536, 65536 and 18928. An empty input
    // copies and hashes nothing.
    for (std::size_t at = 0; at < from.size(); at += kCopyPiece) {
        const std::size_t piece = std::min(kCopyPiece, from.size() - at);
        std::memcpy(to.data() + at, from.data() + at, piece);
        if (hash != nullptr) hash->add_here(from.subspan(at, piece));
    }
}

// Keeps the first failure of a stage whose report waits.
void keep_first(std::optional<Failure>& slot, StepText step, std::string_view why) {
    // Later failures are dropped, so the report names the one that came first in its stage.
    if (!slot) slot = fail(step, why).error();
}

// Room for the whole output in `out`, or the step's out-of-memory message.
ActionResult<std::span<std::uint8_t>> output_room(OutputSink& out, std::size_t size) {
    try {
        return out.allocate(size);
    } catch (const std::bad_alloc&) {
        return fail(msg::kReadData, msg::kOutOfMemory);
    }
}

// The payload before encryption: the input encoded, then compressed. A Plain
// stage hands its input on as it is, so with both stages Plain the payload
// is the input itself; each intermediate form lives only until the next exists.
ActionResult<Payload> prepare_payload(ByteView input, const encode::Encode& encoder,
                                const compress::Compress& compressor) {
    // Each form is moved into the next stage, so a stage that passes its input on can do so
    // without a copy; a borrowed payload still needs `input` to stay alive.
    VESK_ASSIGN_OR_RETURN(auto encoded, encoder.encode(Payload::borrowed(input)), msg::kEncode);
    VESK_ASSIGN_OR_RETURN(auto compressed, compressor.compress(std::move(encoded)),
                          msg::kCompress);
    return compressed;
}

}  // namespace

// ---- protect

ProtectSession::ProtectSession(const EncryptParams& params, std::uint64_t hash_thread_from,
                               std::size_t gzip_piece)
    : params_(params), hash_(hash_thread_from), gzip_piece_(gzip_piece) {}

ActionResult<void> ProtectSession::open(ByteView origin_cert, const steps::KeyInput& origin_key,
                                  ByteView destination_cert) {
    VESK_ASSIGN_OR_RETURN(parties_,
                          steps::load_protect_parties(origin_cert, origin_key, destination_cert,
                                                      params_.verify_certs));
    if (params_.crypt) {
        // A failed key generation does not fail open(): it waits in encrypt_failure_, and aes_
        // stays empty. The later steps must therefore test encrypt_failure_ before they take an
        // empty aes_ to mean that no encryption was asked for.
        auto key = Aes256::generate_new_key();
        if (key) {
            aes_.emplace(std::move(*key));
        } else {
            keep_first(encrypt_failure_, msg::kEncryptData, key.error());
        }
    }
    return {};
}

// Allocates the whole output as header, payload and, when encrypting, the tag. The payload may
// already lie in its place in that room or still be a buffer of its own; seal_whole() handles
// both.
ActionResult<ProtectSession::Prepared> ProtectSession::prepare_whole(ByteView input, OutputSink& out) {
    const auto encoder = encode::init(params_.encoder);
    const auto compressor = compress::init(params_.compressor, params_.gzip_level);
    const std::size_t tag = params_.crypt ? Aes256::kTagSize : 0;
    // Only the encoder changes the bytes, so its output can go directly behind the header's place
    // and no intermediate buffer is needed.
    if (!encoder->keeps_bytes() && compressor->keeps_bytes()) {
        const auto size = encoder->encoded_size(input);
        // A size that cannot be computed is reported as a lack of memory, like an output too large
        // to allocate.
        if (!size) return fail(msg::kReadData, msg::kOutOfMemory);
        VESK_ASSIGN_OR_RETURN(const auto room,
                              output_room(out, header::layout::kSize + *size + tag));
        const auto encoded = room.subspan(header::layout::kSize, *size);
        VESK_TRY(encoder->encode_into(input, encoded), msg::kEncode);
        return Prepared{Payload::in_output(encoded), room};
    }
    if (params_.encoder == Encoders::Utf16be && params_.compressor == Compressors::Gzip) {
        // A text whose encoded form the compressor takes on every core is
        // encoded straight into its pieces, while the threads compress the
        // pieces before: the same member, without the encoded text whole in
        // memory and without waiting for it.
        const auto size = encoder->encoded_size(input);
        if (size && *size >= compress::kParallelFrom) {
            VESK_ASSIGN_OR_RETURN(auto payload, encode_and_compress(input, *size));
            VESK_ASSIGN_OR_RETURN(const auto room,
                                  output_room(out, header::layout::kSize + payload.size() + tag));
            return Prepared{std::move(payload), room};
        }
    }
    VESK_ASSIGN_OR_RETURN(auto payload, prepare_payload(input, *encoder, *compressor));
    VESK_ASSIGN_OR_RETURN(const auto room,
                          output_room(out, header::layout::kSize + payload.size() + tag));
    return Prepared{std::move(payload), room};
}

ActionResult<Payload> ProtectSession::encode_and_compress(ByteView input, std::size_t encoded_size) {
    // A level of 0 stands for the default level, here as in start_pieces().
    VESK_ASSIGN_OR_RETURN(auto writer,
                          compress::ParallelGzipWriter::start(params_.gzip_level == 0
                                                                  ? compress::kDefaultLevel
                                                                  : params_.gzip_level,
                                                              0, gzip_piece_),
                          msg::kCompress);
    compressed_.clear();
    // About what text compresses to; the rest comes as it is needed.
    reserve_bytes(compressed_, encoded_size / 4);
    // As in pieces, but one piece: an encoding fault comes first, then a
    // failure of the compressor, as when the whole text is encoded first.
    VESK_TRY(encode_into_gzip(writer, input, true));
    // encode_into_gzip() returns only encoding faults as errors; a compressor failure is left in
    // compress_failure_, and the member must not be finished after one.
    if (!compress_failure_) {
        if (auto ok = writer.finish(compressed_); !ok) {
            keep_first(compress_failure_, msg::kCompress, ok.error());
        }
    }
    if (compress_failure_) return std::unexpected(*compress_failure_);
    return Payload::owned(std::move(compressed_));
}

void ProtectSession::seal_whole(const Prepared& prepared) {
    const ByteView plain = prepared.payload.view();
    const auto payload = prepared.room.subspan(header::layout::kSize);
    // Needed before the branches below: when the key could not be generated aes_ is empty, and the
    // payload would otherwise be copied out unencrypted. The kept failure is reported by
    // finish_payload().
    if (encrypt_failure_) return;
    if (aes_) {
        // The room behind the header includes the tag's bytes. The plain bytes may be the start of
        // that same room, so the hash gets them from the cipher's callback instead of in a second
        // pass afterwards.
        auto sealed = aes_->encrypt_to(plain, payload,
                                       [this](ByteView piece) { hash_.add_here(piece); });
        if (!sealed) keep_first(encrypt_failure_, msg::kEncryptData, sealed.error());
    } else if (prepared.payload.is_output()) {
        // The payload already lies in its final place, so only the hash is left to do.
        hash_.add_here(plain);
    } else {
        copy_and_hash(plain, payload, &hash_);
    }
}

// A stage that cannot start leaves its failure behind and its object empty; feed() still runs the
// encoder, so a fault in the text can be found.
void ProtectSession::start_pieces() {
    if (aes_) {
        auto started = aes_->start_encryption();
        if (started) {
            cipher_.emplace(std::move(*started));
        } else {
            keep_first(encrypt_failure_, msg::kEncryptData, started.error());
        }
    }
    if (params_.compressor == Compressors::Gzip) {
        auto started = compress::ParallelGzipWriter::start(
            params_.gzip_level == 0 ? compress::kDefaultLevel : params_.gzip_level, 0, gzip_piece_);
        if (started) {
            gzip_.emplace(std::move(*started));
        } else {
            keep_first(compress_failure_, msg::kCompress, started.error());
        }
    }
}

// Feeds the text in steps of kEncodeStep: 80000 bytes go as 32768, 32768 and 14464. If a step cuts
// a character, say after 32766 bytes, the next one starts there. Returns how much was taken, which
// may be less than `data` unless `last` is set; the caller must offer the rest again in front of
// its next piece.
ActionResult<std::size_t> ProtectSession::encode_into_gzip(compress::ParallelGzipWriter& gzip,
                                                     ByteView data, bool last) {
    std::size_t taken = 0;
    for (;;) {
        const std::size_t size = std::min(kEncodeStep, data.size() - taken);
        const bool rest = taken + size == data.size();
        // After a compressor failure the encoding goes on into a scratch buffer, emptied at each
        // step, only to find a fault in the remaining text.
        const bool writing = !compress_failure_;
        Bytes& into = writing ? gzip.filling() : encoded_;
        if (!writing) encoded_.clear();
        // Only the final step of the final piece is told that the text ends; elsewhere a cut
        // character is simply left untaken.
        VESK_ASSIGN_OR_RETURN(
            const std::size_t took,
            encode::incremental::encode_utf16be(data.subspan(taken, size), last && rest,
                                                encoded_from_, into),
            msg::kEncode);
        encoded_from_ += took;
        taken += took;
        if (writing) {
            if (auto ok = gzip.filled(compressed_); !ok) {
                keep_first(compress_failure_, msg::kCompress, ok.error());
            }
        }
        // A character cut by the end of the data waits for the next piece.
        if (rest) return taken;
    }
}

// Returns how much of `data` was used and the bytes to write for it. Those bytes are empty when a
// failure has been kept, and may be when the compressor has nothing to give yet; the caller goes
// on feeding either way and learns of the failure from finish_payload().
ActionResult<ProtectSession::Fed> ProtectSession::feed(Bytes& input, std::span<std::uint8_t> data,
                                                 bool last) {
    if (gzip_ && params_.encoder == Encoders::Utf16be) {
        // The encoder writes straight into the compressor's pieces.
        compressed_.clear();
        VESK_ASSIGN_OR_RETURN(const std::size_t taken, encode_into_gzip(*gzip_, data, last));
        if (compress_failure_) return Fed{taken, {}};
        if (last) {
            if (auto ok = gzip_->finish(compressed_); !ok) {
                keep_first(compress_failure_, msg::kCompress, ok.error());
                return Fed{taken, {}};
            }
        }
        // As in seal_whole(), this keeps plain bytes from passing as sealed ones: after a failed
        // start cipher_ is empty, and seal_piece() would return the piece as it is.
        if (encrypt_failure_) return Fed{taken, {}};
        return Fed{taken, seal_piece(compressed_, compressed_)};
    }
    std::size_t taken = data.size();
    // Follows the piece from stage to stage, because the hasher may keep the buffer it lies in and
    // give another in exchange. With both stages Plain that buffer is the caller's own `input`.
    Bytes* prepared = &input;  // the buffer the prepared piece lies in
    ByteView piece = data;
    if (params_.encoder == Encoders::Utf16be) {
        encoded_.clear();
        VESK_ASSIGN_OR_RETURN(
            taken, encode::incremental::encode_utf16be(data, last, encoded_from_, encoded_),
            msg::kEncode);
        encoded_from_ += taken;
        prepared = &encoded_;
        piece = encoded_;
    }
    if (compress_failure_) return Fed{taken, {}};
    if (gzip_) {
        compressed_.clear();
        auto ok = gzip_->update(piece, compressed_);
        // The member is ended only on the last piece and only after a successful update, into the
        // same buffer, so its closing bytes are hashed and encrypted with that piece.
        if (ok && last) ok = gzip_->finish(compressed_);
        if (!ok) {
            keep_first(compress_failure_, msg::kCompress, ok.error());
            return Fed{taken, {}};
        }
        prepared = &compressed_;
        piece = compressed_;
    }
    if (encrypt_failure_) return Fed{taken, {}};
    return Fed{taken, seal_piece(*prepared, piece)};
}

ByteView ProtectSession::seal_piece(Bytes& owner, ByteView piece) {
    // The hash is given the bytes before encryption. From here on its thread may still be reading
    // them, so the cipher writes into sealed_ and never over the piece.
    hash_.add(owner, piece);
    if (!cipher_) return piece;
    // sealed_ only grows, so a shorter piece reuses it and takes just its front. The returned view
    // is good until the next piece is sealed.
    if (sealed_.size() < piece.size()) sealed_.resize(piece.size());
    const std::span<std::uint8_t> into = std::span(sealed_).first(piece.size());
    if (auto ok = cipher_->update(piece, into, [](ByteView) {}); !ok) {
        keep_first(encrypt_failure_, msg::kEncryptData, ok.error());
        return {};
    }
    return into;
}

// Gives the tag to write behind the last piece, or no bytes when no piecewise cipher ran. A
// compressor failure is reported before an encryption failure, in the order of the stages.
ActionResult<Bytes> ProtectSession::finish_payload() {
    if (compress_failure_) return std::unexpected(*compress_failure_);
    if (encrypt_failure_) return std::unexpected(*encrypt_failure_);
    if (!cipher_) return Bytes{};
    VESK_ASSIGN_OR_RETURN(const auto tag, cipher_->finish_encryption(), msg::kEncryptData);
    return Bytes(tag.begin(), tag.end());
}

// Call once, after the whole payload has been given: it ends the hash, which can be finished only
// once.
ActionResult<header::Header> ProtectSession::seal() {
    return steps::seal_header(params_, parties_, aes_ ? &*aes_ : nullptr, hash_.finish());
}

// ---- restore

RestoreSession::RestoreSession(const DecryptParams& params, std::uint64_t hash_thread_from)
    : params_(params) {
    // Without verify_sign there is no hasher, and each later step skips its hashing.
    if (params.verify_sign) hash_.emplace(hash_thread_from);
}

ActionResult<void> RestoreSession::open(ByteView origin_cert, ByteView destination_cert,
                                  const steps::KeyInput& destination_key) {
    VESK_ASSIGN_OR_RETURN(parties_,
                          steps::load_restore_parties(origin_cert, destination_cert,
                                                      destination_key, params_.verify_certs));
    return {};
}

// Needs open() first, since the header is checked against the loaded certificates. The final
// stages are chosen only after that check, because they depend on the header's special treatment.
ActionResult<void> RestoreSession::read_header(InputCursor& file) {
    VESK_ASSIGN_OR_RETURN(header_, header::Header::read_from_file(file), msg::kReadHeader);
    VESK_TRY(steps::check_header(header_, params_, *parties_.origin, *parties_.destination.cert));
    stages_ = steps::final_stages(params_, header_.c04_special_treatment);
    return {};
}

bool RestoreSession::encrypted() const noexcept {
    return header_.c14_encrypted_key.value().has_value();
}

// The wrapped key in the header decides whether to decrypt. With `out` the plain payload is
// written there; without it an unencrypted payload is only borrowed, so the caller's bytes must
// outlive the result, and a decrypted one owns its memory.
ActionResult<Payload> RestoreSession::open_whole(ByteView payload, OutputSink* out) {
    PieceHasher* hash = hash_ ? &*hash_ : nullptr;
    const auto& wrapped = header_.c14_encrypted_key.value();
    if (!wrapped) {
        if (out == nullptr) {
            if (hash != nullptr) hash->add_here(payload);
            return Payload::borrowed(payload);
        }
        const auto target = out->allocate(payload.size());
        copy_and_hash(payload, target, hash);
        return Payload::in_output(target);
    }
    VESK_ASSIGN_OR_RETURN(const auto aes, steps::unwrap(*wrapped, *parties_.destination.key));
    const auto size = Aes256::plaintext_size(payload.size());
    // No plaintext size means the payload cannot be a sealed one; it gets the same error text as a
    // tag too short in verify().
    if (!size) return fail(msg::kDecryptData, ciphers::kAeadError);
    Bytes owned;
    std::span<std::uint8_t> target;
    if (out != nullptr) {
        target = out->allocate(*size);
    } else {
        reserve_bytes(owned, *size);
        owned.resize(*size);
        target = owned;
    }
    // The hash takes each decrypted piece from the callback, so one pass serves both.
    VESK_TRY(aes.decrypt_to(payload, target,
                            [hash](ByteView piece) {
                                if (hash != nullptr) hash->add_here(piece);
                            }),
             msg::kDecryptData);
    return out != nullptr ? Payload::in_output(target) : Payload::owned(std::move(owned));
}

// An unencrypted payload leaves cipher_ empty, and open_piece() then passes its bytes through.
ActionResult<void> RestoreSession::start_pieces() {
    const auto& wrapped = header_.c14_encrypted_key.value();
    if (!wrapped) return {};
    VESK_ASSIGN_OR_RETURN(const auto aes, steps::unwrap(*wrapped, *parties_.destination.key));
    VESK_ASSIGN_OR_RETURN(cipher_, aes.start_decryption(), msg::kDecryptData);
    return {};
}

// Decrypts in place and hashes afterwards, the reverse of seal_piece(): the hasher gets the piece
// only once it no longer changes. The view stays readable until the next piece, even if `owner`
// has become another buffer. The bytes count as confirmed only after verify().
ActionResult<ByteView> RestoreSession::open_piece(Bytes& owner, std::span<std::uint8_t> data) {
    if (cipher_) VESK_TRY(cipher_->update(data, data, [](ByteView) {}), msg::kDecryptData);
    if (hash_) hash_->add(owner, data);
    return ByteView(data);
}

// Ends the restore: the tag first, then the signature over the hash. `tag` matters only after
// start_pieces() set up a cipher; after open_whole() the cipher is empty and only the signature is
// left to check.
ActionResult<void> RestoreSession::verify(ByteView tag) {
    if (cipher_) {
        if (tag.size() < Aes256::kTagSize) return fail(msg::kDecryptData, ciphers::kAeadError);
        VESK_TRY(cipher_->finish_decryption(tag), msg::kDecryptData);
    }
    // With no hasher, signature checking was turned off and success rests on the tag alone, where
    // there is one.
    if (!hash_) return {};
    return steps::verify_signature(hash_->finish(), header_, *parties_.origin);
}

}  // namespace vesk::actions
