#pragma once
// The streaming form of both actions: files of any size in bounded memory.
//
// Restore: every outcome (the bytes written, and the message of a failure,
// also when several faults meet) equals the whole-buffer action's for the
// same file.
// Protect: every failure's message, also when several faults meet, equals
// the whole-buffer action's for the same input, and so does the header up
// to C14. The file differs whenever the payload is encrypted (the key and
// nonce are fresh on every call, so the payload, C14 and C15 differ from any
// other call's) or compressed with gzip (zlib in pieces here, libdeflate
// there: another valid member, the same once decompressed); without either
// the two files are the same bytes. Either file restores as the other does,
// but for a gzip payload restored without decompressing.
// Read and write failures, kStopped and a spool's or a sink's failure belong
// to this form alone.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "vesk_file/actions.hpp"
#include "vesk_file/util/bytes.hpp"
#include "vesk_file/util/result.hpp"

namespace vesk::stream {

// Where an action reads from: a file, a pipe, memory.
class Source {
public:
    virtual ~Source() = default;
    // Reads up to `into.size()` bytes; 0 only at the end. A failure's text
    // (an I/O error) follows the read step's prefix in the action's message.
    virtual Result<std::size_t> read(std::span<std::uint8_t> into) = 0;
};

// Where an action writes to. Writes are sequential. Whatever the sink holds
// after a failed action is not an output and must be dropped by its owner.
// A failed write (a full disk) ends the action with the sink's own text,
// unchanged: its owner knows the file's name.
class Sink {
public:
    virtual ~Sink() = default;
    virtual Result<void> write(ByteView bytes) = 0;
};

// A protect output: the payload is written behind room for the header, which
// is known only at the end and then written in front.
class SeekableSink : public Sink {
public:
    // Writes `header` (588 bytes) at offset 0, over the room left for it.
    virtual Result<void> write_header(ByteView header) = 0;
};

// A restore's output. The action ends with exactly one of commit(), once
// every byte is written and the tag and the signature (when asked) are
// checked, or abandon(), on any failure (a failed commit included). Bytes
// written before commit() are not to be trusted: with Plain/Plain final
// stages they are written as they are decrypted, before the checks, so the
// owner must keep nothing of them until commit() (a file gets its final
// name there) and drop them all on abandon().
class CommitSink : public Sink {
public:
    // The output is whole and checked. A failure (a rename, a flush) fails
    // the action with the sink's own text, unchanged.
    virtual Result<void> commit() = 0;
    // The output is not one: drop everything written.
    virtual void abandon() noexcept = 0;
};

// A private store for bytes that must wait for a check (restore's payload
// before the tag and the signature are known good): written once, then read
// back from the start, any number of times.
class Spool : public Sink {
public:
    // A source over everything written so far, from the start.
    virtual Result<std::unique_ptr<Source>> reread() = 0;
};

// Makes spools; a command line makes private temporary files, tests keep
// them in memory (stream_memory.hpp). A failure to make one ends the action
// with its text, unchanged. Restore makes none with Plain/Plain final
// stages, one otherwise, and a second for the content of a gzip payload (for
// its decoded text; a third when the member or the text fails part-way).
class SpoolFactory {
public:
    virtual ~SpoolFactory() = default;
    virtual Result<std::unique_ptr<Spool>> make() = 0;
};

// Told how many input bytes were consumed so far, now and then; a command
// line draws its status from it. Returning false stops the action, which
// then fails with kStopped.
class Progress {
public:
    virtual ~Progress() = default;
    virtual bool advanced(std::uint64_t input_bytes) = 0;
};

inline constexpr std::string_view kStopped = "stopped";

// Protects everything `in` yields into `out`: room for the header, the
// payload, then the header in front. Memory stays a few MiB whatever the
// size: pieces of 1 MiB, their encoded and compressed forms, zlib's state.
actions::ActionResult<void> encrypt(ByteView origin_cert, ByteView origin_key, ByteView destination_cert,
                     const actions::EncryptParams& params, Source& in, SeekableSink& out,
                     Progress* progress = nullptr);

// Restores the protected file `in` yields into `out`, then commits it, or
// abandons it on failure. Nothing reaches `out` before the tag and the
// signature (when asked) are checked, except with Plain/Plain final stages,
// where the bytes go to `out` as they are decrypted, unchecked until the
// commit. Spools from `spools` hold what must wait.
actions::ActionResult<void> decrypt(ByteView origin_cert, ByteView destination_cert, ByteView destination_key,
                     const actions::DecryptParams& params, Source& in, CommitSink& out,
                     SpoolFactory& spools, Progress* progress = nullptr);

// The same with the private key already held (actions.hpp's HeldKey): a
// token's key signs or unwraps C14 in the token, from any number of threads.
actions::ActionResult<void> encrypt(ByteView origin_cert, const actions::HeldKey& origin_key,
                     ByteView destination_cert, const actions::EncryptParams& params, Source& in,
                     SeekableSink& out, Progress* progress = nullptr);
actions::ActionResult<void> decrypt(ByteView origin_cert, ByteView destination_cert,
                     const actions::HeldKey& destination_key,
                     const actions::DecryptParams& params, Source& in, CommitSink& out,
                     SpoolFactory& spools, Progress* progress = nullptr);
// The same, decoding as `decoding` says (actions::Decoding).
actions::ActionResult<void> decrypt(ByteView origin_cert, ByteView destination_cert, ByteView destination_key,
                     const actions::DecryptParams& params, actions::Decoding& decoding,
                     Source& in, CommitSink& out, SpoolFactory& spools,
                     Progress* progress = nullptr);
actions::ActionResult<void> decrypt(ByteView origin_cert, ByteView destination_cert,
                     const actions::HeldKey& destination_key,
                     const actions::DecryptParams& params, actions::Decoding& decoding,
                     Source& in, CommitSink& out, SpoolFactory& spools,
                     Progress* progress = nullptr);

}  // namespace vesk::stream
