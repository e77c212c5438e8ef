#pragma once
// The content of a checked gzip payload (spooled, or whole in memory),
// inflated on a thread of its own while the calling thread uses what came
// before (restore decodes it): the two cores share the work instead of
// taking turns. The content travels in a small ring of slots, so memory
// stays at a few slots whatever the ratio.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "vesk_file/stream.hpp"
#include "vesk_file/util/bytes.hpp"
#include "vesk_file/util/output_sink.hpp"

namespace vesk::actions {

class InflatePipe {
public:
    // Writable bytes in front of every slot's content: the caller may put
    // what it left of the previous slot there, without a copy of the slot.
    static constexpr std::size_t kHeadroom = 4;

    // How the content ended: a whole, valid member; anything else (not
    // gzip, damaged, truncated, a read failure) leaves the decision to the
    // caller's stages one after the other.
    enum class Ending { Member, Other };

    // Starts inflating the member at the start of `in`, read `piece` bytes
    // at a time, into slots of `slot` bytes, at most `slots` of them in use
    // (the caller's included); null when the system refuses a thread.
    static std::unique_ptr<InflatePipe> start(std::unique_ptr<stream::Source> in, std::size_t piece,
                                              std::size_t slot, std::size_t slots);
    InflatePipe(std::unique_ptr<stream::Source> in, std::size_t slot, std::size_t slots);
    // Stops the thread without inflating the rest, and joins it.
    ~InflatePipe();
    InflatePipe(const InflatePipe&) = delete;
    InflatePipe& operator=(const InflatePipe&) = delete;

    // The next slot of content, with kHeadroom writable bytes in front of
    // it; empty once the content is over. It stays the caller's until the
    // next call.
    std::span<std::uint8_t> next();
    // After next() came back empty.
    Ending ending() const;
    // After next() came back empty: a Member that is also alone and of its
    // ISIZE, as a strict reading wants it (compress::decompress_exact).
    bool exact() const;

private:
    void run(std::size_t piece);
    void inflate(std::size_t piece);
    // A slot to fill, waiting while every slot is in use; null once stopped.
    std::uint8_t* acquire();
    void publish(std::size_t size);

    std::unique_ptr<stream::Source> in_;
    std::size_t slot_;
    std::vector<Bytes> slots_;
    std::vector<std::size_t> sizes_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t read_at_ = 0;  // the caller's slot, or the next one it takes
    std::size_t ready_ = 0;    // filled slots not yet taken
    bool held_ = false;        // the caller holds the slot at read_at_
    bool done_ = false;
    bool stop_ = false;
    Ending ending_ = Ending::Other;
    bool exact_ = false;
    std::thread thread_;
};

// Decodes the UTF-16BE text of a pipe's slots, in order. What a slot leaves
// for the next (an odd byte, the high half of a pair) goes into the next
// slot's headroom, so no slot is copied.
class SlotDecoder {
public:
    // Appends the UTF-8 of `slot` to `out`: a slot from next(), or bytes
    // with no headroom before anything is left (the first call). False on a
    // fault of the text.
    bool decode(std::span<std::uint8_t> slot, Bytes& out);
    // After the last slot: appends what was left; false when the text does
    // not end whole (an odd length, a high surrogate without its low half).
    bool finish(Bytes& out);

private:
    bool decode(std::span<std::uint8_t> slot, bool last, Bytes& out);

    std::array<std::uint8_t, InflatePipe::kHeadroom> carry_{};
    std::size_t carried_ = 0;
    std::uint64_t size_ = 0;
};

// Payloads from this size on take inflate_and_decode(): below it the thread
// and its slots cost more than they save. A 64 KiB text (a 25 KB member)
// restored through the pipe took 0.8 ms instead of 0.7 ms warm, and about
// 1 ms more as the first call of a process; from a 1 MiB text on the two
// ways are even, and at 16 MiB the pipe takes two thirds of the time.
inline constexpr std::size_t kPipedPayload = std::size_t{256} << 10;

// Whether inflate_and_decode() pays: with ISA-L's inflate. zlib's, in
// pieces, is slower than the whole-buffer inflate the pipe would replace.
bool piped_inflate_pays() noexcept;

// The UTF-16BE text in the gzip member `payload`, inflated on a thread while
// this one decodes it to UTF-8 into `out`. False, with nothing in `out`,
// when the member is not whole and valid or its content not valid UTF-16BE
// (or no thread can be started): the stages one after the other then
// decide, with their messages. Throws std::bad_alloc as allocate() does.
// `exact`: the member must also be alone and of its ISIZE; `cap` (0: none):
// false once the content passes that many bytes.
bool inflate_and_decode(ByteView payload, OutputSink& out, bool exact, std::size_t cap);

}  // namespace vesk::actions
