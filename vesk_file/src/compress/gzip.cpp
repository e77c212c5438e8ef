#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>

#include "internal/libdeflate.hpp"
#include "vesk_file/compress.hpp"

namespace vesk::compress {

namespace {

// Member layout (RFC 1952).
constexpr std::uint8_t kId1 = 0x1F;
constexpr std::uint8_t kId2 = 0x8B;
constexpr std::uint8_t kMethodDeflate = 8;
constexpr std::uint8_t kOsUnix = 3;
constexpr std::size_t kHeaderSize = 10;
constexpr std::size_t kTrailerSize = 8;  // CRC-32, ISIZE

// FLG bits; FTEXT (0x01) and the reserved bits mean nothing to a reader here.
constexpr std::uint8_t kFlagHeaderCrc = 0x02;
constexpr std::uint8_t kFlagExtra = 0x04;
constexpr std::uint8_t kFlagName = 0x08;
constexpr std::uint8_t kFlagComment = 0x10;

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

std::uint32_t get_le32(const std::uint8_t* p) noexcept {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

void put_le32(std::uint8_t* p, std::uint32_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t crc32(const std::uint8_t* p, std::size_t n) noexcept {
    return libdeflate_crc32(/*crc=*/0, p, n);
}

// Whole seconds since 1970 modulo 2^32; a clock set before 1970 gives 0.
std::uint32_t mtime_now() {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    if (seconds < 0) return 0;
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds) & 0xFFFFFFFFu);
}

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
    if (data.size() < kHeaderSize) return fail("header too short");
    if (data[0] != kId1 || data[1] != kId2) return fail("not in gzip format");
    if (data[2] != kMethodDeflate) return fail("unknown compression method");
    const std::uint8_t flags = data[3];
    std::size_t at = kHeaderSize;  // MTIME, XFL and OS are skipped unread

    if (flags & kFlagExtra) {
        if (data.size() - at < 2) return fail("truncated extra field");
        const std::size_t extra_length = std::size_t{data[at]} | (std::size_t{data[at + 1]} << 8);
        at += 2;
        if (data.size() - at < extra_length) return fail("truncated extra field");
        // Skipped whole: its subfields are the writer's business, and other
        // readers (zlib, Python, Go) inflate members whose extra field does
        // not divide into well-formed ones.
        at += extra_length;
    }
    for (const auto& [flag, what] : {std::pair{kFlagName, "truncated file name"},
                                     std::pair{kFlagComment, "truncated comment"}}) {
        if (!(flags & flag)) continue;
        const auto* begin = data.data() + at;
        const auto* end = data.data() + data.size();
        const auto* zero = std::find(begin, end, std::uint8_t{0});
        if (zero == end) return fail(what);
        at += static_cast<std::size_t>(zero - begin) + 1;
    }
    if (flags & kFlagHeaderCrc) {
        if (data.size() - at < 2) return fail("truncated header CRC");
        const std::uint32_t stored = std::uint32_t{data[at]} | (std::uint32_t{data[at + 1]} << 8);
        if ((crc32(data.data(), at) & 0xFFFFu) != stored) return fail("header CRC mismatch");
        at += 2;
    }
    return at;
}

}  // namespace

Result<void> Gzip::compress(ByteView data, Bytes& out) const {
    const deflate::Owned<libdeflate_compressor> compressor(libdeflate_alloc_compressor(kLevel));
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
    header[0] = kId1;
    header[1] = kId2;
    header[2] = kMethodDeflate;
    header[3] = 0;  // FLG: no name, comment, extra field or header CRC
    put_le32(header + 4, mtime_now());
    header[8] = 0;  // XFL
    header[9] = kOsUnix;
    std::copy_n(deflated.get(), produced, header + kHeaderSize);
    std::uint8_t* const trailer = header + kHeaderSize + produced;
    put_le32(trailer, crc32(data.data(), data.size()));
    put_le32(trailer + 4, static_cast<std::uint32_t>(data.size() & 0xFFFFFFFFu));  // ISIZE
    return {};
}

Result<void> Gzip::decompress(ByteView data, Bytes& out) const {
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
    std::size_t capacity = std::min(std::max(hint, kMinOutput), ceiling);
    const std::size_t start = out.size();
    const std::size_t limit = out.max_size() - start;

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
        // A hint that was too small: double, never past what size_t can count.
        if (capacity > limit / 2) return fail(kGzipDecompressFailed, "decompressed data too large");
        capacity = std::max(capacity * 2, kMinOutput);
    }

    if (consumed > stream.size() || stream.size() - consumed < kTrailerSize) {
        return fail(kGzipDecompressFailed, "truncated trailer");
    }
    // ISIZE (the trailer's second word) is deliberately not compared.
    const std::uint32_t stored_crc = get_le32(stream.data() + consumed);
    if (crc32(out.data() + start, produced) != stored_crc) {
        return fail(kGzipDecompressFailed, "CRC-32 mismatch");
    }
    out.resize(start + produced);
    guard.commit();
    return {};
}

}  // namespace vesk::compress
