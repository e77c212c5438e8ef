#pragma once
// SHA-256 of a streamed payload, on a second thread once the payload is large
// enough to pay for one: the calling thread goes on encrypting, reading and
// writing while the previous pieces are hashed, so the two passes over the
// payload that the format needs overlap instead of adding up.
//
// The pieces travel in a small ring of buffers: the caller gives the buffer a
// piece lies in and gets back one whose piece is hashed, so memory stays at a
// few pieces whatever the payload's size. One call, add(), decides where a
// piece is hashed, so the caller follows one rule for its buffers either way.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "vesk_file/ciphers/sha256.hpp"
#include "vesk_file/util/bytes.hpp"
#include "vesk_file/util/result.hpp"

namespace vesk::actions {

class PieceHasher {
public:
    // Buffers in the ring, the caller's own included.
    static constexpr std::size_t kSlots = 3;

    // Hashes on the calling thread until `thread_from` bytes are hashed, then
    // on a thread of its own. Throws std::bad_alloc as Sha256 does.
    explicit PieceHasher(std::uint64_t thread_from);

    // Stops the thread, when there is one, without hashing what waits, and
    // joins it: an action that fails or is stopped mid-payload ends here.
    ~PieceHasher();

    PieceHasher(const PieceHasher&) = delete;
    PieceHasher& operator=(const PieceHasher&) = delete;

    // Hashes `data`, which lies in `owner`: here while the payload is small
    // (or no thread can be started), on the thread once it is large enough.
    // On return `owner` is a buffer to reuse: the same one when hashed here,
    // else one of the ring's whose piece is hashed (empty until it is first
    // used), waiting while every buffer is in use. Either way `data` (and
    // the rest of its buffer) stays readable, unchanged, until the caller's
    // next add() or write into `owner`, and the caller must not change it
    // before then: it encrypts a piece it hashed into a buffer of its own,
    // or writes it out as it is.
    void add(Bytes& owner, ByteView data);

    // Hashes `data` on the calling thread: for bytes readable only during
    // the call (a cipher's piece in cache) of a payload that never moves to
    // the thread.
    void add_here(ByteView data) noexcept;

    // The digest of everything hashed, after the thread has hashed its
    // share; "internal error" when any step failed. Call once.
    Result<ciphers::Sha256Digest> finish();

private:
    struct Piece {
        Bytes owner;
        ByteView data;
    };

    // Starts the thread once the payload is large enough; false while the
    // hash stays here.
    bool threaded();
    void hand_over(Bytes& owner, ByteView data);
    void work() noexcept;
    void stop_and_join() noexcept;

    ciphers::Sha256 hash_;  // the thread's alone while it runs
    std::uint64_t thread_from_;
    std::uint64_t hashed_ = 0;  // bytes given so far, either way
    std::optional<std::thread> thread_;

    std::mutex mutex_;
    std::condition_variable wake_worker_;
    std::condition_variable wake_caller_;
    // Both rings hold at most kSlots buffers, so neither ever allocates.
    Piece pending_[kSlots];
    std::size_t pending_first_ = 0;
    std::size_t pending_count_ = 0;
    Bytes free_[kSlots];
    std::size_t free_count_ = 0;
    bool draining_ = false;  // finish(): hash what waits, then end
    bool aborting_ = false;  // destruction: end now
};

}  // namespace vesk::actions
