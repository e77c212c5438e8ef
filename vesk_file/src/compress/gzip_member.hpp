#pragma once
// The gzip member's frame (RFC 1952) around a DEFLATE stream: the header and
// the trailer, read and written the same way by the whole-buffer codec and
// the streaming one.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vesk_file/util/bytes.hpp"
#include "vesk_file/util/result.hpp"

namespace vesk::compress::member {

inline constexpr std::size_t kHeaderSize = 10;  // the header without optional fields
inline constexpr std::size_t kTrailerSize = 8;  // CRC-32, ISIZE

// Writes the header of a member with no optional fields, stamped now.
void write_header(std::uint8_t (&out)[kHeaderSize]);
// Writes the trailer of content whose CRC-32 is `crc` and size `size`.
void write_trailer(std::uint8_t (&out)[kTrailerSize], std::uint32_t crc, std::uint64_t size);

// The CRC-32 of `data` continued from `crc` (0 to start).
std::uint32_t crc32(std::uint32_t crc, ByteView data) noexcept;
std::uint32_t get_le32(const std::uint8_t* p) noexcept;

// What a member read strictly must be beyond its CRC-32, which every reader
// checks: alone (`trailing`: bytes came after its trailer), and of the size
// its ISIZE states. Fails with kGzipDecompressFailed's prefix.
Result<void> check_exact(const std::uint8_t (&trailer)[kTrailerSize], std::uint64_t content_size,
                         bool trailing);

// Reads a member header given in pieces: feed() until done() or failed(),
// then finish() if the input ended first.
class HeaderReader {
public:
    // Takes bytes of the header from the start of `data` and returns how
    // many; fewer than data.size() only once done() or failed().
    std::size_t feed(ByteView data);
    bool done() const noexcept { return state_ == State::Done; }
    // The reason the header is unusable, once it is known.
    bool failed() const noexcept { return !error_.empty(); }
    std::string_view error() const noexcept { return error_; }
    // The reason when the input ends before the header does.
    std::string_view truncated() const noexcept;
    // The header's size, once done().
    std::uint64_t size() const noexcept { return taken_; }

private:
    enum class State { Fixed, ExtraLength, Extra, Name, Comment, HeaderCrc, Done };
    void after(State state);

    State state_ = State::Fixed;
    std::uint8_t held_[kHeaderSize] = {};
    std::size_t held_size_ = 0;
    std::uint8_t flags_ = 0;
    std::uint64_t extra_left_ = 0;
    std::uint64_t taken_ = 0;
    std::uint32_t crc_ = 0;
    std::string_view error_;
};

}  // namespace vesk::compress::member
