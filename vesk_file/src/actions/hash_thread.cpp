#include "actions/hash_thread.hpp"

#include <limits>
#include <system_error>
#include <utility>

namespace vesk::actions {

PieceHasher::PieceHasher(std::uint64_t thread_from) : thread_from_(thread_from) {}

PieceHasher::~PieceHasher() { stop_and_join(); }

bool PieceHasher::threaded() {
    if (thread_) return true;
    if (hashed_ < thread_from_) return false;
    // The caller's buffer is the ring's first; the others start empty.
    free_count_ = kSlots - 1;
    try {
        thread_.emplace([this] { work(); });
    } catch (const std::system_error&) {
        // No thread to be had: the hash goes on here, as for a small payload.
        free_count_ = 0;
        thread_from_ = std::numeric_limits<std::uint64_t>::max();
        return false;
    }
    return true;
}

void PieceHasher::add(Bytes& owner, ByteView data) {
    if (threaded()) {
        hand_over(owner, data);
    } else {
        add_here(data);
    }
}

void PieceHasher::add_here(ByteView data) noexcept {
    hashed_ += data.size();
    hash_.update(data);
}

void PieceHasher::hand_over(Bytes& owner, ByteView data) {
    hashed_ += data.size();
    std::unique_lock lock(mutex_);
    pending_[(pending_first_ + pending_count_) % kSlots] = Piece{std::move(owner), data};
    ++pending_count_;
    wake_worker_.notify_one();
    // The thread always has a piece to hash while no buffer is free.
    wake_caller_.wait(lock, [this] { return free_count_ > 0; });
    owner = std::move(free_[--free_count_]);
}

void PieceHasher::work() noexcept {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_worker_.wait(lock,
                          [this] { return aborting_ || draining_ || pending_count_ > 0; });
        if (aborting_ || pending_count_ == 0) return;
        Piece& piece = pending_[pending_first_];
        // The caller adds pieces only behind this one and never touches its bytes.
        lock.unlock();
        hash_.update(piece.data);
        lock.lock();
        free_[free_count_++] = std::move(piece.owner);
        pending_first_ = (pending_first_ + 1) % kSlots;
        --pending_count_;
        wake_caller_.notify_one();
    }
}

void PieceHasher::stop_and_join() noexcept {
    if (!thread_) return;
    {
        const std::lock_guard lock(mutex_);
        aborting_ = true;
    }
    wake_worker_.notify_one();
    thread_->join();
    thread_.reset();
}

Result<ciphers::Sha256Digest> PieceHasher::finish() {
    if (thread_) {
        {
            const std::lock_guard lock(mutex_);
            draining_ = true;
        }
        wake_worker_.notify_one();
        thread_->join();
        thread_.reset();
    }
    return hash_.finish();
}

}  // namespace vesk::actions
