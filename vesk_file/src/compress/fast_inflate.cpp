#include "compress/fast_inflate.hpp"

#include <algorithm>
#include <span>
#include <string_view>
#include <new>

#include "vesk_file/compress.hpp"

#ifdef VESK_WITH_ISAL
#include <isa-l/igzip_lib.h>
#else
#include "compress/gzip_stream.hpp"
#endif

namespace vesk::compress {

namespace {

// A caller's room that ran out: it stopped the reading.
constexpr std::string_view kNoRoom = "no room for the content";

}  // namespace

#ifndef VESK_WITH_ISAL

// A build without ISA-L (a source build where libisal is not installed)
// reads with zlib: the same results, at zlib's speed.
struct IsalInflate {
    explicit IsalInflate(GzipReader r) : reader(std::move(r)) {}
    GzipReader reader;
};

void IsalInflateDeleter::operator()(IsalInflate* p) const noexcept { delete p; }

Result<FastGzipReader> FastGzipReader::start() {
    VESK_ASSIGN_OR_RETURN(GzipReader reader, GzipReader::start());
    return FastGzipReader(std::unique_ptr<IsalInflate, IsalInflateDeleter>(new IsalInflate(std::move(reader))));
}

bool FastGzipReader::native() noexcept { return false; }

Result<void> FastGzipReader::update(ByteView data, const Emit& emit) { return state_->reader.update(data, emit); }

Result<void> FastGzipReader::update(ByteView data, const Room& room, const Emit& emit) {
    // zlib fills a buffer of its own: the content is copied into the room.
    return state_->reader.update(data, [&](ByteView bytes) -> Result<void> {
        while (!bytes.empty()) {
            const std::span<std::uint8_t> into = room();
            if (into.empty()) return fail(kGzipDecompressFailed, kNoRoom);
            const std::size_t n = std::min(into.size(), bytes.size());
            std::copy_n(bytes.data(), n, into.data());
            VESK_TRY(emit(ByteView(into.first(n))));
            bytes = bytes.subspan(n);
        }
        return {};
    });
}

Result<void> FastGzipReader::finish() { return state_->reader.finish(); }

Result<void> FastGzipReader::finish_exact() { return state_->reader.finish_exact(); }

#else

struct IsalInflate {
    inflate_state s{};
};

void IsalInflateDeleter::operator()(IsalInflate* p) const noexcept { delete p; }

namespace {

// The decompressed content goes out in pieces of this size.
constexpr std::size_t kOutputPiece = std::size_t{256} * 1024;
// ISA-L counts in 32 bits; pieces are cut below that.
constexpr std::size_t kMaxRun = std::size_t{1} << 30;

// The same texts as the zlib reader's for the same faults.
constexpr std::string_view kInvalid = "invalid or truncated deflate data";

}  // namespace

bool FastGzipReader::native() noexcept { return true; }

Result<FastGzipReader> FastGzipReader::start() {
    std::unique_ptr<IsalInflate, IsalInflateDeleter> state(new (std::nothrow) IsalInflate);
    if (!state) return fail(kGzipStartFailed, "cannot allocate the decompressor");
    isal_inflate_init(&state->s);
    // A raw DEFLATE stream whose content's CRC-32 ISA-L keeps as it goes;
    // the trailer is read here, by the rules of every reader of this library.
    state->s.crc_flag = ISAL_GZIP_NO_HDR;
    return FastGzipReader(std::move(state));
}

Result<void> FastGzipReader::failed(std::string_view prefix, std::string_view reason) {
    error_prefix_ = prefix;
    error_ = reason;
    return fail(error_prefix_, error_);
}

Result<void> FastGzipReader::update(ByteView data, const Emit& emit) {
    if (buffer_.empty()) buffer_.resize(kOutputPiece);
    return inflate(data, [this] { return std::span<std::uint8_t>(buffer_); }, emit);
}

Result<void> FastGzipReader::update(ByteView data, const Room& room, const Emit& emit) {
    return inflate(data, room, emit);
}

Result<void> FastGzipReader::inflate(ByteView data, const Room& room, const Emit& emit) {
    if (!error_.empty()) return fail(error_prefix_, error_);
    if (!header_.done()) {
        const std::size_t taken = header_.feed(data);
        if (header_.failed()) return failed(kGzipStartFailed, header_.error());
        data = data.subspan(taken);
    }
    inflate_state& s = state_->s;
    while (!data.empty() && !stream_ended_) {
        const std::size_t take = std::min(kMaxRun, data.size());
        s.next_in = const_cast<std::uint8_t*>(data.data());  // ISA-L never writes through it
        s.avail_in = static_cast<std::uint32_t>(take);
        // Until this input is used up or the stream ends, a bounded piece of
        // output at a time.
        for (;;) {
            const std::span<std::uint8_t> into = room();
            if (into.empty()) return fail(kGzipDecompressFailed, kNoRoom);
            const std::size_t size = std::min(into.size(), kMaxRun);
            s.next_out = into.data();
            s.avail_out = static_cast<std::uint32_t>(size);
            if (isal_inflate(&s) < 0) return failed(kGzipDecompressFailed, kInvalid);
            const ByteView produced(into.data(), size - s.avail_out);
            produced_ += produced.size();
            if (!produced.empty()) {
                if (auto ok = emit(produced); !ok) return ok;
            }
            if (s.block_state == ISAL_BLOCK_FINISH) {
                stream_ended_ = true;
                break;
            }
            if (s.avail_in == 0 && s.avail_out > 0) break;
        }
        data = data.subspan(take - s.avail_in);
    }
    if (stream_ended_ && trailer_size_ < member::kTrailerSize) {
        // ISA-L may hold the first bytes after the stream in its bit buffer:
        // past the padding of the last byte of the stream, whole bytes.
        const auto skip = static_cast<unsigned>(s.read_in_length % 8);
        std::uint64_t held = s.read_in >> skip;
        int bits = s.read_in_length - static_cast<int>(skip);
        for (; bits >= 8 && trailer_size_ < member::kTrailerSize; bits -= 8) {
            trailer_[trailer_size_++] = static_cast<std::uint8_t>(held);
            held >>= 8;
        }
        if (bits >= 8) trailing_ = true;
        s.read_in = 0;
        s.read_in_length = 0;
        const std::size_t take = std::min(member::kTrailerSize - trailer_size_, data.size());
        std::copy_n(data.data(), take, trailer_ + trailer_size_);
        trailer_size_ += take;
        data = data.subspan(take);
    }
    if (stream_ended_ && !data.empty()) trailing_ = true;
    return {};
}

Result<void> FastGzipReader::finish() {
    if (!error_.empty()) return fail(error_prefix_, error_);
    if (!header_.done()) return fail(kGzipStartFailed, header_.truncated());
    if (!stream_ended_) return fail(kGzipDecompressFailed, kInvalid);
    if (trailer_size_ < member::kTrailerSize) return fail(kGzipDecompressFailed, "truncated trailer");
    // ISIZE (the trailer's second word) is deliberately not compared.
    if (member::get_le32(trailer_) != state_->s.crc) return fail(kGzipDecompressFailed, "CRC-32 mismatch");
    return {};
}

Result<void> FastGzipReader::finish_exact() {
    VESK_TRY(finish());
    return member::check_exact(trailer_, produced_, trailing_);
}

#endif

}  // namespace vesk::compress
