/*
 * Writes and reads a gzip member in pieces with zlib, keeping the frame and the CRC-32 outside
 * zlib, which sees only raw DEFLATE. The writer appends to the caller's buffer: the header before
 * the first content, compressed bytes from run(), and the trailer in finish(). The reader passes
 * input through the header parser, then inflate, then the trailer bytes, and hands content to a
 * callback. Its update() may split the payload anywhere, since every stage keeps its progress
 * between calls. The CRC-32 is compared only in finish(), so content has already been emitted by
 * then.
 */
#include "compress/gzip_stream.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "vesk_file/compress.hpp"

namespace vesk::compress {

// Held on the heap because zlib's internal state points back at its z_stream: moving the owner
// must not change the stream's address.
struct ZlibDeflate {
    z_stream z{};
};
struct ZlibInflate {
    z_stream z{};
};

// deflateEnd frees what zlib allocated behind the stream, so it has to run before the struct goes.
void ZlibDeleter::operator()(ZlibDeflate* p) const noexcept {
    deflateEnd(&p->z);
    delete p;
}
void ZlibDeleter::operator()(ZlibInflate* p) const noexcept {
    inflateEnd(&p->z);
    delete p;
}

namespace {

// zlib's first level with lazy matching: on text, within a tenth of the
// whole-buffer codec's ratio and faster than it (bench/stream_bench.cpp).
constexpr int kLevel = 4;
// A raw DEFLATE stream (no zlib wrapper) with the full 32 KiB window.
constexpr int kRawWindowBits = -15;
constexpr int kMemLevel = 8;
// zlib counts in uInt; pieces are cut below that.
constexpr std::size_t kMaxRun = std::size_t{1} << 30;
// The least room added to the output before each compression call.
constexpr std::size_t kMinRoom = std::size_t{64} * 1024;
// The decompressed content goes out in pieces of this size.
constexpr std::size_t kOutputPiece = std::size_t{256} * 1024;

// The texts are literals, so a view of one stays valid however long a reader keeps it.
std::string_view describe(int code) {
    switch (code) {
        case Z_DATA_ERROR:
            return "invalid or truncated deflate data";
        case Z_MEM_ERROR:
            return "out of memory";
        default:
            return "internal error";
    }
}

}  // namespace

Result<GzipWriter> GzipWriter::start() {
    std::unique_ptr<ZlibDeflate, ZlibDeleter> z;
    // Stays a raw pointer until deflateInit2 succeeds, because the deleter would call deflateEnd
    // on a stream that was never set up.
    auto* raw = new ZlibDeflate;
    if (deflateInit2(&raw->z, kLevel, Z_DEFLATED, kRawWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
        delete raw;
        return fail(kGzipStartFailed, "cannot allocate the compressor");
    }
    z.reset(raw);
    return GzipWriter(std::move(z));
}

Result<void> GzipWriter::run(ByteView data, int flush, Bytes& out) {
    z_stream& z = z_->z;
    std::size_t at = 0;
    for (;;) {
        const std::size_t take = std::min(kMaxRun, data.size() - at);
        const bool all = at + take == data.size();
        z.next_in = const_cast<Bytef*>(data.data() + at);  // zlib never writes through it
        z.avail_in = static_cast<uInt>(take);
        // The caller's flush applies to the last run only: 2.5 GiB goes in as 1, 1 and 0.5 GiB,
        // the first two with Z_NO_FLUSH.
        const int mode = all ? flush : Z_NO_FLUSH;
        int code = Z_OK;
        do {
            const std::size_t start = out.size();
            // The upper cap keeps the room within uInt; the lower one leaves space to write even
            // when the input is empty.
            const std::size_t room = std::max(kMinRoom, std::min<std::size_t>(kMaxRun, deflateBound(&z, z.avail_in)));
            reserve_bytes(out, start + room);
            out.resize(start + room);
            z.next_out = out.data() + start;
            z.avail_out = static_cast<uInt>(room);
            code = deflate(&z, mode);
            // Cuts the unused room off again before any return: with 65536 bytes of room and 65000
            // left, 536 stay.
            out.resize(start + (room - z.avail_out));
            // Z_BUF_ERROR is let through: it only says that this call had nothing to do, as can
            // happen with empty input.
            if (code == Z_STREAM_ERROR) return fail(kGzipCompressFailed, describe(code));
        } while (z.avail_out == 0 || (mode == Z_FINISH && code != Z_STREAM_END));
        // A full output buffer may hide pending output, so the loop above ends only with room to
        // spare, when zlib has taken the whole run.
        at += take;
        if (all) return {};
    }
}

Result<void> GzipWriter::update(ByteView data, Bytes& out) {
    if (!header_written_) {
        std::uint8_t header[member::kHeaderSize];
        member::write_header(header);
        out.insert(out.end(), header, header + member::kHeaderSize);
        header_written_ = true;
    }
    crc_ = member::crc32(crc_, data);
    size_ += data.size();
    return run(data, Z_NO_FLUSH, out);
}

Result<void> GzipWriter::finish(Bytes& out) {
    // The empty update writes the header if no content ever came, so empty content still makes a
    // complete member.
    VESK_TRY(update({}, out));
    VESK_TRY(run({}, Z_FINISH, out));
    std::uint8_t trailer[member::kTrailerSize];
    member::write_trailer(trailer, crc_, size_);
    out.insert(out.end(), trailer, trailer + member::kTrailerSize);
    return {};
}

Result<GzipReader> GzipReader::start() {
    std::unique_ptr<ZlibInflate, ZlibDeleter> z;
    auto* raw = new ZlibInflate;
    if (inflateInit2(&raw->z, kRawWindowBits) != Z_OK) {
        delete raw;
        return fail(kGzipStartFailed, "cannot allocate the decompressor");
    }
    z.reset(raw);
    return GzipReader(std::move(z));
}

Result<void> GzipReader::update(ByteView data, const Emit& emit) {
    if (!error_.empty()) return fail(error_prefix_, error_);
    if (!header_.done()) {
        // If the header is still incomplete, it has taken all of the data and the inflate loop
        // below is skipped.
        const std::size_t taken = header_.feed(data);
        if (header_.failed()) {
            error_prefix_ = kGzipStartFailed;
            error_ = header_.error();
            return fail(error_prefix_, error_);
        }
        data = data.subspan(taken);
    }
    if (buffer_.empty()) buffer_.resize(kOutputPiece);
    z_stream& z = z_->z;
    while (!data.empty() && !stream_ended_) {
        const std::size_t take = std::min(kMaxRun, data.size());
        z.next_in = const_cast<Bytef*>(data.data());  // zlib never writes through it
        z.avail_in = static_cast<uInt>(take);
        int code = Z_OK;
        // Until this input is used up or the stream ends, a bounded piece of
        // output at a time.
        do {
            // The same buffer is refilled on each pass, so a view given to emit holds its content
            // only during that call.
            z.next_out = buffer_.data();
            z.avail_out = static_cast<uInt>(buffer_.size());
            code = inflate(&z, Z_NO_FLUSH);
            // Z_BUF_ERROR is no fault here: when the output fills up just as the input runs out,
            // the extra call finds nothing to do.
            if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR) {
                error_prefix_ = kGzipDecompressFailed;
                error_ = describe(code);
                return fail(error_prefix_, error_);
            }
            const ByteView produced(buffer_.data(), buffer_.size() - z.avail_out);
            crc_ = member::crc32(crc_, produced);
            produced_ += produced.size();
            if (!produced.empty()) {
                VESK_TRY(emit(produced));
            }
        } while (code == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
        // What inflate left unread follows the stream: if it ends 90 bytes into the last 100, 10
        // remain, 8 for the trailer and 2 that set trailing_.
        data = data.subspan(take - z.avail_in);
        if (code == Z_STREAM_END) stream_ended_ = true;
        if (code == Z_BUF_ERROR) break;  // no progress: nothing more can come of it
    }
    // The trailer may be split between calls: after 3 bytes in one, the next takes the other 5.
    if (stream_ended_ && trailer_size_ < member::kTrailerSize) {
        const std::size_t take = std::min(member::kTrailerSize - trailer_size_, data.size());
        std::copy_n(data.data(), take, trailer_ + trailer_size_);
        trailer_size_ += take;
        data = data.subspan(take);
    }
    if (stream_ended_ && !data.empty()) trailing_ = true;
    return {};
}

Result<void> GzipReader::finish() {
    if (!error_.empty()) return fail(error_prefix_, error_);
    // The checks follow the order of the member, so the earliest missing part is named; an empty
    // payload gives "header too short".
    if (!header_.done()) return fail(kGzipStartFailed, header_.truncated());
    if (!stream_ended_) return fail(kGzipDecompressFailed, describe(Z_DATA_ERROR));
    if (trailer_size_ < member::kTrailerSize) return fail(kGzipDecompressFailed, "truncated trailer");
    // ISIZE (the trailer's second word) is deliberately not compared.
    if (member::get_le32(trailer_) != crc_) return fail(kGzipDecompressFailed, "CRC-32 mismatch");
    return {};
}

Result<void> GzipReader::finish_exact() {
    VESK_TRY(finish());
    return member::check_exact(trailer_, produced_, trailing_);
}

}  // namespace vesk::compress
