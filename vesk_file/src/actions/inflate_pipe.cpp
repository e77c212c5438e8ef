/*
 * Inflates a gzip member on a worker thread into a ring of slots while the calling thread drains
 * them, and builds on that a one-call conversion of an in-memory member to UTF-8. The worker waits
 * for a free slot, fills it and publishes it; next() hands back the slot the caller had and takes
 * the oldest filled one. One mutex and one condition variable guard the ring's counters and the
 * ending, which is final once next() has come back empty. The decoder joins characters split
 * between slots through the headroom in front of each.
 */
#include "actions/inflate_pipe.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include "actions/stream_memory.hpp"
#include "compress/fast_inflate.hpp"
#include "encode/utf16be_incremental.hpp"

namespace vesk::actions {

// Two slots at least let the worker fill one while the caller holds the other. sizes_ takes its
// length from slots_, so slots_ must stay declared before it.
InflatePipe::InflatePipe(std::unique_ptr<stream::Source> in, std::size_t slot, std::size_t slots)
    : in_(std::move(in)),
      slot_(std::max<std::size_t>(slot, 1)),
      slots_(std::max<std::size_t>(slots, 2)),
      sizes_(slots_.size(), 0) {}

std::unique_ptr<InflatePipe> InflatePipe::start(std::unique_ptr<stream::Source> in,
                                                std::size_t piece, std::size_t slot,
                                                std::size_t slots) {
    auto pipe = std::make_unique<InflatePipe>(std::move(in), slot, slots);
    try {
        // The thread keeps a raw pointer to the pipe, which stays valid because the pipe lives on
        // the heap and its destructor joins the thread.
        pipe->thread_ = std::thread([p = pipe.get(), piece] { p->run(std::max<std::size_t>(piece, 1)); });
    } catch (const std::system_error&) {
        return nullptr;
    }
    return pipe;
}

InflatePipe::~InflatePipe() {
    {
        const std::scoped_lock lock(mutex_);
        // Set under the mutex, so a worker between testing its condition and falling asleep cannot
        // miss the notice.
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::span<std::uint8_t> InflatePipe::next() {
    std::unique_lock lock(mutex_);
    if (held_) {
        held_ = false;
        read_at_ = (read_at_ + 1) % slots_.size();
        changed_.notify_all();
    }
    changed_.wait(lock, [this] { return ready_ > 0 || done_; });
    // done_ alone does not end the content: slots filled before the end are still handed out
    // first.
    if (ready_ == 0) return {};
    --ready_;
    held_ = true;
    return std::span(slots_[read_at_]).subspan(kHeadroom, sizes_[read_at_]);
}

InflatePipe::Ending InflatePipe::ending() const {
    const std::scoped_lock lock(mutex_);
    return ending_;
}

bool InflatePipe::exact() const {
    const std::scoped_lock lock(mutex_);
    return exact_;
}

// The slot to fill is read_at_ + held_ + ready_, modulo the ring. next() never changes that sum:
// with 4 slots, read_at_ 1, held and 2 ready it is 4, so slot 0; after a release and a take it is
// 2 + 1 + 1, still slot 0. So publish() finds the same slot again, and the worker can write it
// without the lock.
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

// done_ is set whether inflate() completes, returns early or throws a standard exception; without
// it next() would wait forever.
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
    // An early return from here on leaves ending_ at its initial Other. Member is stored before
    // run() sets done_, so a caller woken by the end reads the final answer.
    if (!reader) return;
    // ISA-L writes straight into the slots; each goes to the caller as
    // far as one call filled it.
    const compress::FastGzipReader::Room room = [this]() -> std::span<std::uint8_t> {
        std::uint8_t* slot = acquire();
        if (slot == nullptr) return {};
        return {slot, slot_};
    };
    const compress::FastGzipReader::Emit emit = [this](ByteView bytes) -> Result<void> {
        publish(bytes.size());
        return {};
    };
    Bytes buffer(piece);
    for (;;) {
        auto got = in_->read(buffer);
        if (!got) return;
        if (*got == 0) break;
        if (!reader->update(ByteView(buffer).first(*got), room, emit)) return;
    }
    if (!reader->finish()) return;
    const bool exact = reader->finish_exact().has_value();
    const std::scoped_lock lock(mutex_);
    ending_ = Ending::Member;
    exact_ = exact;
}

namespace {

// Slots of the in-memory pipe: small enough to stay in the cache they share.
constexpr std::size_t kWholeSlot = std::size_t{256} << 10;
constexpr std::size_t kWholeSlots = 4;
constexpr std::size_t kWholeRead = std::size_t{1} << 20;

}  // namespace

bool SlotDecoder::decode(std::span<std::uint8_t> slot, Bytes& out) {
    return decode(slot, false, out);
}

bool SlotDecoder::finish(Bytes& out) {
    // UTF-16 units are two bytes, so an odd total cannot end whole. Otherwise an empty slot with
    // headroom is decoded as the last one, which gives the carried bytes their final chance.
    if (size_ % 2 != 0) return false;
    std::array<std::uint8_t, 2 * InflatePipe::kHeadroom> tail{};
    return decode(std::span(tail).subspan(InflatePipe::kHeadroom, 0), true, out) &&
           carried_ == 0;
}

bool SlotDecoder::decode(std::span<std::uint8_t> slot, bool last, Bytes& out) {
    size_ += slot.size();
    // Steps back into the headroom by what the last slot left. If that slot ended on a high
    // surrogate plus one byte of its low half, 3 bytes are carried, and they complete the pair
    // here; kHeadroom must hold the longest such rest.
    const std::span<std::uint8_t> joined(slot.data() - carried_, slot.size() + carried_);
    std::memcpy(joined.data(), carry_.data(), carried_);
    const auto taken = encode::incremental::decode_utf16be(joined, last, out);
    if (!taken) return false;
    carried_ = joined.size() - *taken;
    std::memcpy(carry_.data(), joined.data() + *taken, carried_);
    return true;
}

bool piped_inflate_pays() noexcept { return compress::FastGzipReader::native(); }

bool inflate_and_decode(ByteView payload, OutputSink& out, bool exact, std::size_t cap) {
    const auto started = InflatePipe::start(std::make_unique<stream::MemorySource>(payload),
                                            kWholeRead, kWholeSlot, kWholeSlots);
    if (!started) return false;
    InflatePipe& pipe = *started;
    // The output's size is known only at the end: the text waits in a buffer
    // of its own. The trailer's ISIZE (unchecked) tells how large it may get;
    // growth is geometric whatever it says, and an unlikely claim is ignored.
    Bytes text;
    if (payload.size() >= 4) {
        const std::uint64_t isize = std::uint64_t{payload[payload.size() - 4]} |
                                    (std::uint64_t{payload[payload.size() - 3]} << 8) |
                                    (std::uint64_t{payload[payload.size() - 2]} << 16) |
                                    (std::uint64_t{payload[payload.size() - 1]} << 24);
        // One UTF-16 unit of 2 bytes becomes at most 3 bytes of UTF-8: an ISIZE of 1000 gives 1516
        // with the margin.
        std::uint64_t bound = isize / 2 * 3 + 16;
        if (cap != 0) bound = std::min<std::uint64_t>(bound, std::uint64_t{cap} / 2 * 3 + 16);
        // An ISIZE of 1 MiB gives a bound of 1572880, reserved only if the payload has at least
        // 24576 bytes.
        if (bound / 64 <= payload.size()) reserve_bytes(text, static_cast<std::size_t>(bound));
    }
    SlotDecoder slots;
    std::uint64_t inflated = 0;
    for (auto content = pipe.next(); !content.empty(); content = pipe.next()) {
        inflated += content.size();
        // Returning from inside the loop destroys the pipe, which stops and joins the worker;
        // `out` has received nothing yet.
        if (cap != 0 && inflated > cap) return false;
        // The decoder reserves exactly what it may write: room ahead of it
        // keeps the buffer's growth geometric.
        const std::size_t worst = 3 * ((content.size() + InflatePipe::kHeadroom) / 2) + 1;
        if (text.capacity() - text.size() < worst) {
            text.reserve(std::max(2 * text.capacity(), text.size() + worst));
        }
        if (!slots.decode(content, text)) return false;
    }
    if (pipe.ending() != InflatePipe::Ending::Member || (exact && !pipe.exact()) ||
        !slots.finish(text)) {
        return false;
    }
    out.adopt(std::move(text));
    return true;
}

}  // namespace vesk::actions
