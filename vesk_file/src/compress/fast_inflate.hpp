#pragma once
// The gzip member at the start of a payload given in pieces, inflated by
// ISA-L at several times zlib's speed. The same interface and the same
// rules as GzipReader (internal/gzip_stream.hpp), which it can replace: the
// header, the DEFLATE stream, the CRC-32 of the trailer; ISIZE and anything
// after the trailer are not read.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "compress/gzip_member.hpp"
#include "vesk_file/util/bytes.hpp"
#include "vesk_file/util/result.hpp"

namespace vesk::compress {

struct IsalInflate;
struct IsalInflateDeleter {
    void operator()(IsalInflate* p) const noexcept;
};

class FastGzipReader {
public:
    // The reader, or kGzipStartFailed's message.
    static Result<FastGzipReader> start();
    // Whether this build inflates with ISA-L (else with zlib, at zlib's speed).
    static bool native() noexcept;

    // Where the content goes, a bounded piece at a time, whatever the ratio.
    using Emit = std::function<Result<void>(ByteView)>;
    // Decompresses `data`, the next piece of the payload, handing the
    // content to `emit`. Fails, for good, once the payload is known not to be
    // a valid member; a failure of `emit` is passed on as it is.
    Result<void> update(ByteView data, const Emit& emit);
    // Where the content goes instead of a buffer of the reader's own: each
    // call hands out room for the next part of it, given back to `emit` once
    // filled as far as one step goes; room not filled is asked for again.
    using Room = std::function<std::span<std::uint8_t>()>;
    // The same, with the content written straight into the room `room` hands
    // out (ISA-L; zlib's is copied there); room coming back empty fails the
    // call, as a failing `emit` does.
    Result<void> update(ByteView data, const Room& room, const Emit& emit);
    // At the end of the payload: whether it held a whole, valid member.
    Result<void> finish();
    // The same, read strictly: the member alone and of its ISIZE (member::check_exact).
    Result<void> finish_exact();

private:
    explicit FastGzipReader(std::unique_ptr<IsalInflate, IsalInflateDeleter> state) noexcept
        : state_(std::move(state)) {}
    Result<void> failed(std::string_view prefix, std::string_view reason);
    Result<void> inflate(ByteView data, const Room& room, const Emit& emit);

    std::unique_ptr<IsalInflate, IsalInflateDeleter> state_;
    Bytes buffer_;
    member::HeaderReader header_;
    bool stream_ended_ = false;
    std::uint8_t trailer_[member::kTrailerSize] = {};
    std::size_t trailer_size_ = 0;
    std::uint64_t produced_ = 0;
    bool trailing_ = false;  // bytes came after the trailer
    // The failure, once known: its prefix and reason (both fixed texts).
    std::string_view error_prefix_;
    std::string_view error_;
};

}  // namespace vesk::compress
