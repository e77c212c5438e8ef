#pragma once
// The two actions as sessions that do no I/O: the caller reads the input,
// feeds it in pieces and writes what comes back. The whole-buffer actions
// (actions.cpp) feed one piece, the whole input, with their in-place fast
// paths; the streaming actions (stream.cpp) feed pieces as they read them.
// Each step, and the order in which failures are reported, lives here once.
//
// A session holds its parties, its cipher, the signature's hash and the
// payload's stages (encoder, compressor); a new stage or a key held
// elsewhere changes this file, not the two drivers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "actions/hash_thread.hpp"
#include "actions/steps.hpp"
#include "ciphers/aes256.hpp"
#include "compress/gzip_stream.hpp"
#include "compress/parallel_gzip.hpp"
#include "util/payload.hpp"
#include "vesk_file/actions.hpp"

namespace vesk::actions {

// The signature's hash never leaves the calling thread.
inline constexpr std::uint64_t kHashHere = std::numeric_limits<std::uint64_t>::max();

// Protect: opens on the parties, is fed the input, seals the header.
//   construct, open → (prepare_whole, seal_whole | start_pieces, feed...) → finish_payload → seal
class ProtectSession {
public:
    // The signature's hash moves to a thread of its own from
    // `hash_thread_from` bytes of payload on (kHashHere: never). Throws
    // std::bad_alloc as the hash does. The gzip member is made in pieces of
    // `gzip_piece` bytes (tests give a few).
    ProtectSession(const EncryptParams& params, std::uint64_t hash_thread_from,
                   std::size_t gzip_piece = compress::kParallelPiece);
    ProtectSession(const ProtectSession&) = delete;
    ProtectSession& operator=(const ProtectSession&) = delete;

    // Loads the parties and, with `params.crypt`, makes a fresh payload key.
    // Call first, once.
    ActionResult<void> open(ByteView origin_cert, const steps::KeyInput& origin_key,
                      ByteView destination_cert);

    // One piece. The prepared payload, and the room for the whole output
    // (header, payload, tag) taken from `out`. When the encoder is the last
    // stage to change the bytes, the size of its result is a quick count, so
    // it encodes straight into the output, where the cipher then works in
    // place; otherwise the payload is prepared first and the output sized
    // after it. Encoding and compressing failures come back at once.
    struct Prepared {
        Payload payload;
        std::span<std::uint8_t> room;
    };
    ActionResult<Prepared> prepare_whole(ByteView input, OutputSink& out);
    // Encrypts (or copies) the payload into the room behind the header,
    // hashing it in the same pass. A failure waits for finish_payload().
    void seal_whole(const Prepared& prepared);

    // Pieces. Starts the incremental stages (the cipher's and the gzip
    // member's); their failures wait for finish_payload().
    void start_pieces();
    // The next piece of input, `data` at the start of `input`, `last` when
    // nothing follows: how many bytes of it were taken (the rest go in front
    // of the next piece) and the bytes to write, which stay readable until
    // the next feed. An encoding fault fails at once; a later stage's
    // failure waits for the end of the input, where an encoding fault further
    // on would still come first, as in the whole-buffer order. `input` may
    // come back as another buffer (see PieceHasher::add).
    struct Fed {
        std::size_t taken;
        ByteView output;
    };
    ActionResult<Fed> feed(Bytes& input, std::span<std::uint8_t> data, bool last);

    // After the last piece: the first failure of the stages, compressing's
    // before encrypting's; then the tag to write behind the payload when the
    // cipher ran in pieces (else nothing: seal_whole wrote it).
    ActionResult<Bytes> finish_payload();
    // The payload key wrapped, the signature, the header.
    ActionResult<header::Header> seal();

private:
    // Hashes the prepared piece lying in `owner` and encrypts it into a
    // buffer of its own; nothing when the cipher failed.
    ByteView seal_piece(Bytes& owner, ByteView piece);
    // The whole input encoded to UTF-16BE (`encoded_size` bytes) and
    // compressed on every core, for prepare_whole.
    ActionResult<Payload> encode_and_compress(ByteView input, std::size_t encoded_size);
    // Encodes `data` to UTF-16BE straight into the pieces of `gzip`, whose
    // output goes to compressed_; how many bytes it took, as feed().
    ActionResult<std::size_t> encode_into_gzip(compress::ParallelGzipWriter& gzip, ByteView data,
                                         bool last);

    EncryptParams params_;
    steps::ProtectParties parties_;
    PieceHasher hash_;
    std::optional<ciphers::Aes256> aes_;
    std::optional<ciphers::Aes256::Stream> cipher_;
    std::optional<compress::ParallelGzipWriter> gzip_;
    std::size_t gzip_piece_;
    // The first failure of each stage whose report waits.
    std::optional<Failure> compress_failure_;
    std::optional<Failure> encrypt_failure_;
    std::uint64_t encoded_from_ = 0;  // index in the input of the next piece
    Bytes encoded_;
    Bytes compressed_;
    Bytes sealed_;
};

// Restore: opens on a header, is fed the payload, verifies it; the caller
// then runs the final stages (decompress, decode) over the checked bytes.
//   construct, open → read_header → (open_whole | start_pieces, open_piece...) → verify
class RestoreSession {
public:
    // The hash as in ProtectSession's, none when the signature is not to be
    // checked.
    RestoreSession(const DecryptParams& params, std::uint64_t hash_thread_from);
    RestoreSession(const RestoreSession&) = delete;
    RestoreSession& operator=(const RestoreSession&) = delete;

    // Loads the parties. Call first, once.
    ActionResult<void> open(ByteView origin_cert, ByteView destination_cert,
                      const steps::KeyInput& destination_key);

    // Reads the header at the cursor and checks it against the parties.
    ActionResult<void> read_header(InputCursor& file);
    // The stages after the checks, chosen by the parameters and C04.
    steps::FinalStages stages() const noexcept { return stages_; }
    // Whether C14 carries a key: the payload is encrypted and ends in the tag.
    bool encrypted() const noexcept;

    // One piece: the payload after the header, decrypted (tag checked) and
    // hashed in one pass. With `out` the result is the output's final form
    // and is written straight into it; without, it is the payload itself
    // or, decrypted, bytes of its own.
    ActionResult<Payload> open_whole(ByteView payload, OutputSink* out);

    // Pieces. Unwraps the payload key and starts the cipher.
    ActionResult<void> start_pieces();
    // Decrypts `data` (in `owner`) in place and hashes it; the bytes, not
    // yet to be trusted, as in ProtectSession::feed.
    ActionResult<ByteView> open_piece(Bytes& owner, std::span<std::uint8_t> data);

    // The checks after the payload: the tag held back from the pieces (when
    // the cipher ran in pieces), then the signature when asked.
    ActionResult<void> verify(ByteView tag);

private:
    DecryptParams params_;
    steps::RestoreParties parties_;
    std::optional<PieceHasher> hash_;
    header::Header header_;
    steps::FinalStages stages_{};
    std::optional<ciphers::Aes256::Stream> cipher_;
};

}  // namespace vesk::actions
