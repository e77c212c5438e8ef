#include "compress/parallel_gzip.hpp"

#include <zlib.h>

#ifdef VESK_WITH_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "compress/gzip_member.hpp"
#include "vesk_file/compress.hpp"

namespace vesk::compress {

namespace {

// DEFLATE's window: what a piece is primed with.
constexpr std::size_t kWindow = std::size_t{32} * 1024;
constexpr std::size_t kPiece = kParallelPiece;
// Pieces in flight per thread: one being compressed, one waiting to be.
constexpr std::size_t kPiecesPerThread = 2;
// What one thread may hold (its pieces' input and output, its codec) is
// about 2.5 MiB; eight of them stay well within a file's 64 MiB.
constexpr unsigned kMaxThreads = 8;
// zlib's own settings for a raw stream with the full window.
constexpr int kRawWindowBits = -15;
constexpr int kMemLevel = 8;
// The least room added to a piece's output at each call.
constexpr std::size_t kMinRoom = std::size_t{64} * 1024;

// Compresses pieces of one member, one at a time, on one thread.
class Codec {
public:
    virtual ~Codec() = default;
    Codec() = default;
    Codec(const Codec&) = delete;
    Codec& operator=(const Codec&) = delete;
    // Replaces `out` with the DEFLATE blocks of `data` as they follow
    // `window` (the content before it, at most 32 KiB): non-final blocks
    // ending on a byte boundary, or the final ones when `last`. The failure's
    // reason is a fixed text.
    virtual std::string_view deflate(ByteView window, ByteView data, bool last, Bytes& out) = 0;
};

// Room for at least `least` more bytes at the end of `out`; returns where they start.
std::uint8_t* grow(Bytes& out, std::size_t used, std::size_t least) {
    const std::size_t room = std::max(least, kMinRoom);
    out.resize(used + room);
    return out.data() + used;
}

#ifdef VESK_WITH_ISAL
class IsalCodec final : public Codec {
public:
    explicit IsalCodec(int level)
        : level_(level), level_buffer_size_(level == 1 ? ISAL_DEF_LVL1_DEFAULT : ISAL_DEF_LVL2_DEFAULT),
          level_buffer_(new std::uint8_t[level_buffer_size_]) {}

    std::string_view deflate(ByteView window, ByteView data, bool last, Bytes& out) override {
        isal_zstream& s = stream_;
        isal_deflate_init(&s);
        s.level = static_cast<std::uint32_t>(level_);
        s.level_buf = level_buffer_.get();
        s.level_buf_size = level_buffer_size_;
        s.gzip_flag = IGZIP_DEFLATE;
        s.end_of_stream = last ? 1 : 0;
        s.flush = last ? NO_FLUSH : SYNC_FLUSH;
        if (!window.empty() &&
            isal_deflate_set_dict(&s, const_cast<std::uint8_t*>(window.data()),  // ISA-L only reads it
                                  static_cast<std::uint32_t>(window.size())) != COMP_OK) {
            return "cannot prime the compressor";
        }
        s.next_in = const_cast<std::uint8_t*>(data.data());  // ISA-L never writes through it
        s.avail_in = static_cast<std::uint32_t>(data.size());
        std::size_t used = 0;
        for (;;) {
            s.next_out = grow(out, used, data.size() / 2);
            const std::size_t room = out.size() - used;
            s.avail_out = static_cast<std::uint32_t>(room);
            if (isal_deflate(&s) != COMP_OK) return "deflate failed";
            used += room - s.avail_out;
            // Done once the input is used up and the stream ended or flushed
            // with room to spare.
            const auto state = s.internal_state.state;
            if (s.avail_in == 0 && s.avail_out > 0 && (last ? state == ZSTATE_END : state == ZSTATE_NEW_HDR)) break;
        }
        out.resize(used);
        return {};
    }

private:
    int level_;
    std::uint32_t level_buffer_size_;
    std::unique_ptr<std::uint8_t[]> level_buffer_;
    isal_zstream stream_{};
};
#endif

class ZlibCodec final : public Codec {
public:
    explicit ZlibCodec(int level) {
        ok_ = deflateInit2(&z_, level, Z_DEFLATED, kRawWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ZlibCodec(const ZlibCodec&) = delete;
    ZlibCodec& operator=(const ZlibCodec&) = delete;
    ~ZlibCodec() override {
        if (ok_) deflateEnd(&z_);
    }

    std::string_view deflate(ByteView window, ByteView data, bool last, Bytes& out) override {
        if (!ok_) return "cannot allocate the compressor";
        if (deflateReset(&z_) != Z_OK) return "deflate failed";
        if (!window.empty() &&
            deflateSetDictionary(&z_, window.data(), static_cast<uInt>(window.size())) != Z_OK) {
            return "cannot prime the compressor";
        }
        z_.next_in = const_cast<Bytef*>(data.data());  // zlib never writes through it
        z_.avail_in = static_cast<uInt>(data.size());
        const int mode = last ? Z_FINISH : Z_SYNC_FLUSH;
        std::size_t used = 0;
        for (;;) {
            z_.next_out = grow(out, used, deflateBound(&z_, z_.avail_in));
            const std::size_t room = out.size() - used;
            z_.avail_out = static_cast<uInt>(room);
            const int code = ::deflate(&z_, mode);
            used += room - z_.avail_out;
            if (code == Z_STREAM_ERROR) return "deflate failed";
            // A flush is whole once it left room unused; the end, once zlib says so.
            if (last ? code == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out > 0)) break;
        }
        out.resize(used);
        return {};
    }

private:
    z_stream z_{};
    bool ok_ = false;
};

std::unique_ptr<Codec> make_codec(int level) {
#ifdef VESK_WITH_ISAL
    if (level <= 2) return std::make_unique<IsalCodec>(level);
#endif
    return std::make_unique<ZlibCodec>(level);
}

unsigned thread_count(unsigned wanted) {
    if (wanted == 0) wanted = std::max(1u, std::thread::hardware_concurrency());
    return std::min(wanted, kMaxThreads);
}

// One piece of the content: views of its window and data, over the caller's
// buffer or this piece's own copy; then its DEFLATE blocks and CRC-32.
struct Piece {
    Bytes storage;  // the window followed by the data, when copied
    ByteView window;
    ByteView data;
    bool last = false;
    Bytes output;
    std::uint32_t crc = 0;
    bool done = false;
    std::string_view error;
};

}  // namespace

struct ParallelGzipWriter::State {
    State(int level_, unsigned threads_) : level(level_), threads(threads_) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { stop(); }

    int level;
    unsigned threads;

    std::mutex mutex;
    std::condition_variable work;  // a piece was queued, or stop
    std::condition_variable done;  // a piece was compressed
    std::deque<Piece*> queue;      // pieces no thread has taken yet
    bool stopping = false;
    std::vector<std::thread> workers;

    std::deque<std::unique_ptr<Piece>> flight;  // submitted, in content order
    std::vector<std::unique_ptr<Piece>> spare;  // recycled buffers
    std::unique_ptr<Piece> filling;             // the piece being filled (streaming)
    bool header_written = false;
    bool finished = false;
    std::string_view error;  // once failed, for good
    std::uint32_t crc = 0;
    std::uint64_t size = 0;

    void stop() {
        {
            const std::lock_guard lock(mutex);
            stopping = true;
        }
        work.notify_all();
        for (auto& t : workers) t.join();
        workers.clear();
    }

    void run_worker() {
        std::unique_ptr<Codec> codec;
        for (;;) {
            Piece* piece = nullptr;
            {
                std::unique_lock lock(mutex);
                work.wait(lock, [&] { return stopping || !queue.empty(); });
                if (queue.empty()) return;
                piece = queue.front();
                queue.pop_front();
            }
            compress_piece(codec, *piece);
            {
                const std::lock_guard lock(mutex);
                piece->done = true;
            }
            done.notify_all();
        }
    }

    void compress_piece(std::unique_ptr<Codec>& codec, Piece& piece) const {
        try {
            if (!codec) codec = make_codec(level);
            piece.error = codec->deflate(piece.window, piece.data, piece.last, piece.output);
        } catch (const std::bad_alloc&) {
            piece.error = "out of memory";
        }
        piece.crc = member::crc32(0, piece.data);
    }

    std::unique_ptr<Piece> take_spare() {
        if (spare.empty()) return std::make_unique<Piece>();
        auto piece = std::move(spare.back());
        spare.pop_back();
        piece->done = false;
        piece->last = false;
        piece->error = {};
        piece->window = {};
        piece->data = {};
        return piece;
    }

    void write_header(Bytes& out) {
        if (header_written) return;
        std::uint8_t header[member::kHeaderSize];
        member::write_header(header);
        out.insert(out.end(), header, header + member::kHeaderSize);
        header_written = true;
    }

    // Appends a compressed piece and folds its CRC-32 into the member's.
    Result<void> append(Piece& piece, Bytes& out) {
        if (!piece.error.empty()) {
            error = piece.error;
            return fail(kGzipCompressFailed, error);
        }
        out.insert(out.end(), piece.output.begin(), piece.output.end());
        crc = static_cast<std::uint32_t>(
            crc32_combine(crc, piece.crc, static_cast<z_off_t>(piece.data.size())));
        size += piece.data.size();
        return {};
    }

    // Hands a piece to the threads, then writes out the finished ones in
    // order, waiting while more than a few are in flight (or, with `all`,
    // until none is).
    Result<void> submit(std::unique_ptr<Piece> piece, Bytes& out, bool all) {
        if (workers.empty()) {
            for (unsigned i = 0; i < threads; ++i) workers.emplace_back([this] { run_worker(); });
        }
        {
            const std::lock_guard lock(mutex);
            queue.push_back(piece.get());
            flight.push_back(std::move(piece));
        }
        work.notify_one();
        const std::size_t most = all ? 0 : std::size_t{threads} * kPiecesPerThread - 1;
        for (;;) {
            std::unique_ptr<Piece> front;
            {
                std::unique_lock lock(mutex);
                if (flight.empty()) break;
                if (flight.size() > most) {
                    done.wait(lock, [&] { return flight.front()->done; });
                } else if (!flight.front()->done) {
                    break;
                }
                front = std::move(flight.front());
                flight.pop_front();
            }
            if (auto ok = append(*front, out); !ok) return ok;
            if (spare.size() < std::size_t{threads} * kPiecesPerThread) spare.push_back(std::move(front));
        }
        return {};
    }

    void write_trailer(Bytes& out) const {
        std::uint8_t trailer[member::kTrailerSize];
        member::write_trailer(trailer, crc, size);
        out.insert(out.end(), trailer, trailer + member::kTrailerSize);
    }
};

ParallelGzipWriter::ParallelGzipWriter(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
ParallelGzipWriter::ParallelGzipWriter(ParallelGzipWriter&&) noexcept = default;
ParallelGzipWriter& ParallelGzipWriter::operator=(ParallelGzipWriter&&) noexcept = default;
ParallelGzipWriter::~ParallelGzipWriter() = default;

Result<ParallelGzipWriter> ParallelGzipWriter::start(int level, unsigned threads) {
    if (level < kMinLevel || level > kMaxLevel) return fail(kGzipStartFailed, "invalid compression level");
    return ParallelGzipWriter(std::make_unique<State>(level, thread_count(threads)));
}

std::size_t ParallelGzipWriter::memory_bound(unsigned threads) {
    // Each piece in flight holds its window and data, and its output, which
    // exceeds the data by a little on incompressible content; each thread
    // its codec (ISA-L's level buffer or zlib's state, under 1 MiB).
    const std::size_t pieces = std::size_t{thread_count(threads)} * kPiecesPerThread + 1;
    const std::size_t piece = kWindow + kPiece + (kPiece + kPiece / 8 + kMinRoom);
    return pieces * piece + std::size_t{thread_count(threads)} * (std::size_t{1} << 20);
}

Result<void> ParallelGzipWriter::update(ByteView data, Bytes& out) {
    State& s = *state_;
    if (!s.error.empty()) return fail(kGzipCompressFailed, s.error);
    s.write_header(out);
    while (!data.empty()) {
        if (!s.filling) {
            s.filling = s.take_spare();
            s.filling->storage.clear();
            s.filling->storage.reserve(kWindow + kPiece);
        }
        Piece& piece = *s.filling;
        const std::size_t window = piece.window.size();
        const std::size_t take = std::min(kPiece - (piece.storage.size() - window), data.size());
        piece.storage.insert(piece.storage.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
        piece.window = ByteView(piece.storage).first(window);
        piece.data = ByteView(piece.storage).subspan(window);
        data = data.subspan(take);
        if (piece.data.size() < kPiece) break;
        // The next piece starts with the end of this one as its window.
        auto next = s.take_spare();
        next->storage.reserve(kWindow + kPiece);
        next->storage.assign(piece.data.end() - static_cast<std::ptrdiff_t>(kWindow), piece.data.end());
        next->window = ByteView(next->storage);
        next->data = {};
        auto full = std::move(s.filling);
        s.filling = std::move(next);
        if (auto ok = s.submit(std::move(full), out, false); !ok) return ok;
    }
    return {};
}

Result<void> ParallelGzipWriter::finish(Bytes& out) {
    State& s = *state_;
    if (!s.error.empty()) return fail(kGzipCompressFailed, s.error);
    if (s.finished) return fail(kGzipCompressFailed, "the member is already finished");
    s.write_header(out);
    auto last = s.filling ? std::move(s.filling) : std::make_unique<Piece>();
    last->last = true;
    if (s.workers.empty()) {
        // The whole content is one piece: no thread is worth starting.
        std::unique_ptr<Codec> codec;
        s.compress_piece(codec, *last);
        if (auto ok = s.append(*last, out); !ok) return ok;
    } else if (auto ok = s.submit(std::move(last), out, true); !ok) {
        return ok;
    }
    s.write_trailer(out);
    s.finished = true;
    s.stop();
    return {};
}

Result<void> parallel_gzip(ByteView data, Bytes& out, int level, unsigned threads) {
    auto writer = ParallelGzipWriter::start(level, threads);
    if (!writer) return std::unexpected(std::move(writer.error()));
    ParallelGzipWriter::State& s = *writer->state_;
    const std::size_t start = out.size();
    // Room for about what text compresses to at the default level; the rest
    // comes as it is needed.
    reserve_bytes(out, start + data.size() / 4 + member::kHeaderSize + member::kTrailerSize);
    s.write_header(out);
    std::size_t at = 0;
    Result<void> ok;
    do {
        auto piece = s.take_spare();
        const std::size_t take = std::min(kPiece, data.size() - at);
        piece->window = data.subspan(at - std::min(at, kWindow), std::min(at, kWindow));
        piece->data = data.subspan(at, take);
        at += take;
        const bool last = at == data.size();
        piece->last = last;
        ok = s.submit(std::move(piece), out, last);
    } while (ok && at < data.size());
    if (!ok) {
        s.stop();
        out.resize(start);
        return ok;
    }
    s.write_trailer(out);
    return {};
}

}  // namespace vesk::compress
