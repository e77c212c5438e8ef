#include "actions/inflate_pipe.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string_view>
#include <utility>

#include "compress/fast_inflate.hpp"

namespace vesk::actions {

namespace {

// What the filling side's emit returns once the caller stopped the pipe.
constexpr std::string_view kPipeStopped = "stopped";

}  // namespace

InflatePipe::InflatePipe(std::unique_ptr<stream::Source> in, std::size_t piece, std::size_t slot,
                         std::size_t slots)
    : in_(std::move(in)),
      slot_(std::max<std::size_t>(slot, 1)),
      slots_(std::max<std::size_t>(slots, 2)),
      sizes_(slots_.size(), 0) {
    thread_ = std::thread([this, piece] { run(std::max<std::size_t>(piece, 1)); });
}

InflatePipe::~InflatePipe() {
    {
        const std::scoped_lock lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

std::span<std::uint8_t> InflatePipe::next() {
    std::unique_lock lock(mutex_);
    if (held_) {
        held_ = false;
        read_at_ = (read_at_ + 1) % slots_.size();
        changed_.notify_all();
    }
    changed_.wait(lock, [this] { return ready_ > 0 || done_; });
    if (ready_ == 0) return {};
    --ready_;
    held_ = true;
    return std::span(slots_[read_at_]).subspan(kHeadroom, sizes_[read_at_]);
}

InflatePipe::Ending InflatePipe::ending() const {
    const std::scoped_lock lock(mutex_);
    return ending_;
}

std::uint8_t* InflatePipe::acquire() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] {
        return stop_ || ready_ + static_cast<std::size_t>(held_) < slots_.size();
    });
    if (stop_) return nullptr;
    const std::size_t at =
        (read_at_ + static_cast<std::size_t>(held_) + ready_) % slots_.size();
    Bytes& buffer = slots_[at];
    // Slots take their memory on first use: a small content needs one.
    if (buffer.size() < kHeadroom + slot_) buffer.resize(kHeadroom + slot_);
    return buffer.data() + kHeadroom;
}

void InflatePipe::publish(std::size_t size) {
    {
        const std::scoped_lock lock(mutex_);
        const std::size_t at =
            (read_at_ + static_cast<std::size_t>(held_) + ready_) % slots_.size();
        sizes_[at] = size;
        ++ready_;
    }
    changed_.notify_all();
}

void InflatePipe::run(std::size_t piece) {
    try {
        inflate(piece);
    } catch (const std::exception&) {
        // Out of memory: the caller's stages decide without the pipe.
        const std::scoped_lock lock(mutex_);
        ending_ = Ending::Other;
    }
    {
        const std::scoped_lock lock(mutex_);
        done_ = true;
    }
    changed_.notify_all();
}

void InflatePipe::inflate(std::size_t piece) {
    auto reader = compress::FastGzipReader::start();
    if (!reader) return;
    std::uint8_t* fill = nullptr;
    std::size_t filled = 0;
    const compress::FastGzipReader::Emit emit = [&](ByteView bytes) -> Result<void> {
        while (!bytes.empty()) {
            if (fill == nullptr) {
                fill = acquire();
                if (fill == nullptr) return fail(kPipeStopped);
                filled = 0;
            }
            const std::size_t n = std::min(slot_ - filled, bytes.size());
            std::memcpy(fill + filled, bytes.data(), n);
            filled += n;
            bytes = bytes.subspan(n);
            if (filled == slot_) {
                publish(filled);
                fill = nullptr;
            }
        }
        return {};
    };
    Bytes buffer(piece);
    for (;;) {
        auto got = in_->read(buffer);
        if (!got) return;
        if (*got == 0) break;
        if (!reader->update(ByteView(buffer).first(*got), emit)) return;
    }
    if (!reader->finish()) return;
    if (fill != nullptr && filled > 0) publish(filled);
    const std::scoped_lock lock(mutex_);
    ending_ = Ending::Member;
}

}  // namespace vesk::actions
