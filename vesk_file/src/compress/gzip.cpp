#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>

#include "compress/gzip_member.hpp"
#include "compress/libdeflate.hpp"
#include "compress/parallel_gzip.hpp"
#include "vesk_file/compress.hpp"

namespace vesk::compress {

namespace {

using member::crc32;
using member::get_le32;
using member::kHeaderSize;
using member::kTrailerSize;

// zlib's default ratio at about three times zlib's speed.
constexpr int kLevel = 6;

// DEFLATE cannot expand data more than 1032 times, so a size hint (ISIZE)
// above that is a lie and is not allowed to drive the first allocation.
constexpr std::size_t kMaxExpansion = 1032;
// The first output buffer when the hint is smaller, and the least growth.
constexpr std::size_t kMinOutput = 4096;
// How far a hint is believed without proof: 64 times the input, or 64 MiB.
constexpr std::size_t kTrustedExpansion = 64;
constexpr std::size_t kTrustedOutput = std::size_t{64} << 20;

std::string_view describe(libdeflate_result result) noexcept {
    switch (result) {
        case LIBDEFLATE_SUCCESS:
            return "success";
        case LIBDEFLATE_BAD_DATA:
            return "invalid or truncated deflate data";
        case LIBDEFLATE_SHORT_OUTPUT:
            return "deflate data shorter than expected";
        case LIBDEFLATE_INSUFFICIENT_SPACE:
            return "deflate data longer than the output buffer";
    }
    return "unknown libdeflate result";
}

// Puts `out` back to its former size when a failure (or an exception)
// leaves the function before commit().
class SizeGuard {
public:
    SizeGuard(Bytes& out, std::size_t size) noexcept : out_(out), size_(size) {}
    SizeGuard(const SizeGuard&) = delete;
    SizeGuard& operator=(const SizeGuard&) = delete;
    // Shrinking never allocates, so this resize cannot throw.
    ~SizeGuard() {  // NOLINT(bugprone-exception-escape)
        if (!committed_) out_.resize(size_);
    }
    void commit() noexcept { committed_ = true; }

private:
    Bytes& out_;
    std::size_t size_;
    bool committed_ = false;
};

// Reads the member header at the start of `data` and returns the offset of
// the DEFLATE stream, or the reason the header is unusable.
Result<std::size_t> read_header(ByteView data) {
    member::HeaderReader reader;
    reader.feed(data);
    if (reader.failed()) return fail(reader.error());
    if (!reader.done()) return fail(reader.truncated());
    return static_cast<std::size_t>(reader.size());
}

}  // namespace

Result<void> Gzip::compress(ByteView data, Bytes& out) const {
    // A large payload on every core; below, libdeflate's better ratio.
    if (data.size() >= kParallelFrom) {
        return parallel_gzip(data, out, level_ == 0 ? kDefaultLevel : level_);
    }
    const deflate::Owned<libdeflate_compressor> compressor(
        libdeflate_alloc_compressor(level_ == 0 ? kLevel : level_));
    if (!compressor) return fail(kGzipStartFailed, "cannot allocate the compressor");
    const std::size_t start = out.size();
    const std::size_t bound = libdeflate_deflate_compress_bound(compressor.get(), data.size());
    if (bound > out.max_size() - start - kHeaderSize - kTrailerSize) {
        return fail(kGzipStartFailed, "input too large");
    }
    // libdeflate wants room for the worst case, which for text is several
    // times what it writes. A vector would clear all of that room and so
    // touch every page of it; a bare array leaves the untouched part unmapped,
    // and only the compressed bytes are copied into `out`.
    const std::unique_ptr<std::uint8_t[]> deflated(new std::uint8_t[bound]);
    const std::size_t produced =
        libdeflate_deflate_compress(compressor.get(), data.data(), data.size(), deflated.get(), bound);
    if (produced == 0) return fail(kGzipCompressFailed, "deflate output did not fit its bound");

    reserve_bytes(out, start + kHeaderSize + produced + kTrailerSize);
    out.resize(start + kHeaderSize + produced + kTrailerSize);
    std::uint8_t* const header = out.data() + start;
    std::uint8_t head[kHeaderSize];
    member::write_header(head);
    std::copy_n(head, kHeaderSize, header);
    std::copy_n(deflated.get(), produced, header + kHeaderSize);
    std::uint8_t tail[kTrailerSize];
    member::write_trailer(tail, crc32(0, data), data.size());
    std::copy_n(tail, kTrailerSize, header + kHeaderSize + produced);
    return {};
}

namespace {

// What inflate_member() returns when the content goes past its `max_output`.
constexpr std::size_t kOverCap = std::numeric_limits<std::size_t>::max();

// Inflates the member at the start of `data`, CRC-32 checked, onto `out`;
// how many bytes of `data` it took, trailer included, or kOverCap (and `out`
// as it was) once the content would pass `max_output` bytes.
Result<std::size_t> inflate_member(ByteView data, Bytes& out,
                                   std::size_t max_output = std::numeric_limits<std::size_t>::max()) {
    const auto body = read_header(data);
    if (!body) return fail(kGzipStartFailed, body.error());
    const ByteView stream = data.subspan(*body);

    const deflate::Owned<libdeflate_decompressor> decompressor(libdeflate_alloc_decompressor());
    if (!decompressor) return fail(kGzipStartFailed, "cannot allocate the decompressor");

    // First guess: ISIZE, read where it would be if this were the only
    // member, within what DEFLATE can produce from this much input. ISIZE
    // comes from the file, so it is believed only up to a generous multiple
    // of the input: a forged one must not make a few MiB of input allocate
    // and clear GiBs. Past that the buffer grows as the stream proves it needs.
    const auto times = [&](std::size_t factor) {
        return stream.size() > std::numeric_limits<std::size_t>::max() / factor
                   ? std::numeric_limits<std::size_t>::max()
                   : stream.size() * factor;
    };
    const std::size_t ceiling = std::min(times(kMaxExpansion), std::max(times(kTrustedExpansion), kTrustedOutput));
    const std::size_t hint = stream.size() >= 4 ? get_le32(stream.data() + stream.size() - 4) : 0;
    const std::size_t start = out.size();
    const bool capped = max_output < out.max_size() - start;
    const std::size_t limit = capped ? max_output : out.max_size() - start;
    std::size_t capacity = std::min({std::max(hint, kMinOutput), ceiling, std::max(limit, std::size_t{1})});

    SizeGuard guard(out, start);
    std::size_t consumed = 0;
    std::size_t produced = 0;
    for (;;) {
        if (capacity > limit) return fail(kGzipDecompressFailed, "decompressed data too large");
        reserve_bytes(out, start + capacity);
        out.resize(start + capacity);
        const libdeflate_result result = libdeflate_deflate_decompress_ex(
            decompressor.get(), stream.data(), stream.size(), out.data() + start, capacity, &consumed,
            &produced);
        if (result == LIBDEFLATE_SUCCESS) break;
        if (result != LIBDEFLATE_INSUFFICIENT_SPACE) return fail(kGzipDecompressFailed, describe(result));
        if (capped && capacity >= limit) return kOverCap;  // `guard` puts `out` back
        // A hint that was too small: double, never past what size_t can count.
        if (capacity > limit / 2) {
            if (capped) {
                capacity = limit;
                continue;
            }
            return fail(kGzipDecompressFailed, "decompressed data too large");
        }
        capacity = std::max(capacity * 2, kMinOutput);
    }

    if (consumed > stream.size() || stream.size() - consumed < kTrailerSize) {
        return fail(kGzipDecompressFailed, "truncated trailer");
    }
    // ISIZE (the trailer's second word) is deliberately not compared.
    const std::uint32_t stored_crc = get_le32(stream.data() + consumed);
    if (crc32(0, ByteView(out.data() + start, produced)) != stored_crc) {
        return fail(kGzipDecompressFailed, "CRC-32 mismatch");
    }
    out.resize(start + produced);
    guard.commit();
    return *body + consumed + kTrailerSize;
}

}  // namespace

Result<void> Gzip::decompress(ByteView data, Bytes& out) const {
    VESK_TRY(inflate_member(data, out));
    return {};
}

Result<bool> decompress_exact(ByteView data, Bytes& out, std::size_t max_output) {
    const std::size_t start = out.size();
    VESK_ASSIGN_OR_RETURN(const std::size_t taken, inflate_member(data, out, max_output));
    if (taken == kOverCap) return false;
    std::uint8_t trailer[kTrailerSize];
    std::copy_n(data.data() + taken - kTrailerSize, kTrailerSize, trailer);
    if (auto exact = member::check_exact(trailer, out.size() - start, taken != data.size()); !exact) {
        out.resize(start);
        return std::unexpected(exact.error());
    }
    return true;
}

namespace member {

Result<void> check_exact(const std::uint8_t (&trailer)[kTrailerSize], std::uint64_t content_size,
                         bool trailing) {
    if (trailing) return fail(kGzipDecompressFailed, "bytes after the member");
    if (get_le32(trailer + 4) != static_cast<std::uint32_t>(content_size)) {
        return fail(kGzipDecompressFailed, "ISIZE mismatch");
    }
    return {};
}

namespace {

constexpr std::uint8_t kId1 = 0x1F;
constexpr std::uint8_t kId2 = 0x8B;
constexpr std::uint8_t kMethodDeflate = 8;
constexpr std::uint8_t kOsUnix = 3;

// FLG bits; FTEXT (0x01) and the reserved bits mean nothing to a reader here.
constexpr std::uint8_t kFlagHeaderCrc = 0x02;
constexpr std::uint8_t kFlagExtra = 0x04;
constexpr std::uint8_t kFlagName = 0x08;
constexpr std::uint8_t kFlagComment = 0x10;

void put_le32(std::uint8_t* p, std::uint32_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Whole seconds since 1970 modulo 2^32; a clock set before 1970 gives 0.
std::uint32_t mtime_now() {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    if (seconds < 0) return 0;
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds) & 0xFFFFFFFFu);
}

}  // namespace

std::uint32_t get_le32(const std::uint8_t* p) noexcept {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

std::uint32_t crc32(std::uint32_t crc, ByteView data) noexcept {
    // libdeflate takes a null buffer as a request for the initial value.
    if (data.empty()) return crc;
    return libdeflate_crc32(crc, data.data(), data.size());
}

void write_header(std::uint8_t (&out)[kHeaderSize]) {
    out[0] = kId1;
    out[1] = kId2;
    out[2] = kMethodDeflate;
    out[3] = 0;  // FLG: no name, comment, extra field or header CRC
    put_le32(out + 4, mtime_now());
    out[8] = 0;  // XFL
    out[9] = kOsUnix;
}

void write_trailer(std::uint8_t (&out)[kTrailerSize], std::uint32_t crc, std::uint64_t size) {
    put_le32(out, crc);
    put_le32(out + 4, static_cast<std::uint32_t>(size & 0xFFFFFFFFu));  // ISIZE
}

std::string_view HeaderReader::truncated() const noexcept {
    switch (state_) {
        case State::Fixed:
            return "header too short";
        case State::ExtraLength:
        case State::Extra:
            return "truncated extra field";
        case State::Name:
            return "truncated file name";
        case State::Comment:
            return "truncated comment";
        case State::HeaderCrc:
            return "truncated header CRC";
        case State::Done:
            break;
    }
    return {};
}

// The optional fields come in this order, each when its flag is set.
void HeaderReader::after(State state) {
    held_size_ = 0;
    if (state < State::ExtraLength && (flags_ & kFlagExtra)) {
        state_ = State::ExtraLength;
    } else if (state < State::Name && (flags_ & kFlagName)) {
        state_ = State::Name;
    } else if (state < State::Comment && (flags_ & kFlagComment)) {
        state_ = State::Comment;
    } else if (state < State::HeaderCrc && (flags_ & kFlagHeaderCrc)) {
        state_ = State::HeaderCrc;
    } else {
        state_ = State::Done;
    }
}

std::size_t HeaderReader::feed(ByteView data) {
    std::size_t at = 0;
    // Takes up to `want` bytes into held_, counting them into the header CRC
    // unless they are that CRC itself.
    const auto hold = [&](std::size_t want, bool counted) {
        const std::size_t take = std::min(want - held_size_, data.size() - at);
        std::copy_n(data.data() + at, take, held_ + held_size_);
        if (counted) crc_ = crc32(crc_, data.subspan(at, take));
        held_size_ += take;
        at += take;
        return held_size_ == want;
    };
    while (at < data.size() && state_ != State::Done && error_.empty()) {
        switch (state_) {
            case State::Fixed:
                if (!hold(kHeaderSize, true)) break;
                if (held_[0] != kId1 || held_[1] != kId2) {
                    error_ = "not in gzip format";
                } else if (held_[2] != kMethodDeflate) {
                    error_ = "unknown compression method";
                } else {
                    // MTIME, XFL and OS are skipped unread.
                    flags_ = held_[3];
                    after(State::Fixed);
                }
                break;
            case State::ExtraLength:
                if (!hold(2, true)) break;
                extra_left_ = std::uint64_t{held_[0]} | (std::uint64_t{held_[1]} << 8);
                held_size_ = 0;
                state_ = State::Extra;
                break;
            case State::Extra: {
                // Skipped whole: its subfields are the writer's business, and
                // other readers (zlib, Python, Go) inflate members whose extra
                // field does not divide into well-formed ones.
                const auto take = static_cast<std::size_t>(
                    std::min<std::uint64_t>(extra_left_, data.size() - at));
                crc_ = crc32(crc_, data.subspan(at, take));
                at += take;
                extra_left_ -= take;
                break;
            }
            case State::Name:
            case State::Comment: {
                // Up to and with the terminating zero.
                const auto rest = data.subspan(at);
                const auto zero = std::find(rest.begin(), rest.end(), std::uint8_t{0});
                const bool ended = zero != rest.end();
                const auto take = static_cast<std::size_t>(zero - rest.begin()) + (ended ? 1 : 0);
                crc_ = crc32(crc_, rest.first(take));
                at += take;
                if (ended) after(state_);
                break;
            }
            case State::HeaderCrc:
                if (!hold(2, false)) break;
                if ((crc_ & 0xFFFFu) != (std::uint32_t{held_[0]} | (std::uint32_t{held_[1]} << 8))) {
                    error_ = "header CRC mismatch";
                } else {
                    state_ = State::Done;
                }
                break;
            case State::Done:
                break;
        }
        // An extra field ends once skipped, even when it ends the data.
        if (state_ == State::Extra && extra_left_ == 0) after(State::Extra);
    }
    taken_ += at;
    return at;
}

}  // namespace member

}  // namespace vesk::compress
