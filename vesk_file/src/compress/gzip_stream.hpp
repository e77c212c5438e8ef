#pragma once
// The gzip member in pieces, for files that are never whole in memory:
// zlib's streaming DEFLATE inside the frame the whole-buffer codec writes
// and reads (gzip_member.hpp).

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "compress/gzip_member.hpp"
#include "vesk_file/util/bytes.hpp"
#include "vesk_file/util/result.hpp"

namespace vesk::compress {

struct ZlibDeflate;
struct ZlibInflate;

// One owner type per zlib stream; zlib's state points back at its z_stream,
// so each lives on the heap and never moves.
struct ZlibDeleter {
    void operator()(ZlibDeflate* p) const noexcept;
    void operator()(ZlibInflate* p) const noexcept;
};

// Compresses a content given in pieces into one gzip member.
class GzipWriter {
public:
    // The compressor, or kGzipStartFailed's message.
    static Result<GzipWriter> start();

    // Appends to `out` what the member holds so far past what was appended
    // before: its header first, then the compressed form of `data`.
    Result<void> update(ByteView data, Bytes& out);
    // Appends the rest of the member: the end of the stream and the trailer.
    Result<void> finish(Bytes& out);

private:
    explicit GzipWriter(std::unique_ptr<ZlibDeflate, ZlibDeleter> z) noexcept : z_(std::move(z)) {}
    Result<void> run(ByteView data, int flush, Bytes& out);
    std::unique_ptr<ZlibDeflate, ZlibDeleter> z_;
    bool header_written_ = false;
    std::uint32_t crc_ = 0;
    std::uint64_t size_ = 0;
};

// Reads the gzip member at the start of a payload given in pieces, with the
// whole-buffer reader's rules: the header, the DEFLATE stream, the CRC-32 of
// the trailer; ISIZE and anything after the trailer are not read.
class GzipReader {
public:
    // The reader, or kGzipStartFailed's message.
    static Result<GzipReader> start();

    GzipReader(GzipReader&&) noexcept = default;
    GzipReader& operator=(GzipReader&&) noexcept = default;
    GzipReader(const GzipReader&) = delete;
    GzipReader& operator=(const GzipReader&) = delete;
    ~GzipReader() = default;

    // Where the content goes, a bounded piece at a time, whatever the ratio.
    using Emit = std::function<Result<void>(ByteView)>;
    // Decompresses `data`, the next piece of the payload, handing the
    // content to `emit`. Fails, for good, once the payload is known not to be
    // a valid member; a failure of `emit` is passed on as it is.
    Result<void> update(ByteView data, const Emit& emit);
    // At the end of the payload: whether it held a whole, valid member.
    Result<void> finish();
    // The same, read strictly: the member alone and of its ISIZE (member::check_exact).
    Result<void> finish_exact();

private:
    explicit GzipReader(std::unique_ptr<ZlibInflate, ZlibDeleter> z) : z_(std::move(z)) {}
    std::unique_ptr<ZlibInflate, ZlibDeleter> z_;
    Bytes buffer_;
    member::HeaderReader header_;
    bool stream_ended_ = false;
    std::uint8_t trailer_[member::kTrailerSize] = {};
    std::size_t trailer_size_ = 0;
    std::uint32_t crc_ = 0;
    std::uint64_t produced_ = 0;
    bool trailing_ = false;  // bytes came after the trailer
    // The failure, once known: its prefix and reason (both fixed texts).
    std::string_view error_prefix_;
    std::string_view error_;
};

}  // namespace vesk::compress
