#include "compress/parallel_gzip.hpp"

#include <zlib.h>

#ifdef VESK_WITH_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstring>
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
// Pieces in flight: one per thread being compressed, and this many more
// waiting, so that a thread finds work queued even when the feeder was kept
// off its core for a while (a loaded machine) and the feeder rarely waits
// for the oldest piece.
constexpr std::size_t kQueuedPieces = 4;
// Each piece in flight holds about 1.4 MiB (input, room for a fill past the
// cut, output) and each thread its codec: with eight threads the writer
// stays under 30 MiB (memory_bound), well within a file's 64 MiB.
constexpr unsigned kMaxThreads = 8;
// zlib's own settings for a raw stream with the full window.
constexpr int kRawWindowBits = -15;
constexpr int kMemLevel = 8;
// Level 3 is zlib's lazy matching (its level 4) with hash chains of 8 where
// level 4 follows 16. zlib's own level 3 matches greedily along chains of 32:
// on text it is slower than its level 4 and bigger, so it bought nothing.
// These chains cost 3.7% more bytes than level 4 on the UTF-16BE form of
// bank-statement text, for 14% less time (bench/text_bench.py).
constexpr int kLazyLevel = 4;
struct Tuning {
    int good_length, max_lazy, nice_length, max_chain;
};
constexpr Tuning kLevel3 = {.good_length = 4, .max_lazy = 4, .nice_length = 16, .max_chain = 8};
// The least room added to a piece's output at each call.
constexpr std::size_t kMinRoom = std::size_t{64} * 1024;

// A piece's compressed bytes. Unlike a vector, growing it never clears the
// new room, which the codec overwrites at once: the buffer is kept from
// piece to piece, and a vector would clear half a piece again each time.
class Output {
public:
    std::uint8_t* data() noexcept { return bytes_.get(); }
    ByteView view() const noexcept { return {bytes_.get(), size_}; }
    std::size_t size() const noexcept { return size_; }
    void clear() noexcept { size_ = 0; }
    // Room for at least `least` more bytes after the `size()` used, keeping
    // those; returns where the room starts. Throws std::bad_alloc.
    std::uint8_t* room(std::size_t least, std::size_t& room) {
        if (capacity_ - size_ < least) {
            const std::size_t capacity = std::max(size_ + least, 2 * capacity_);
            std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[capacity]);
            if (size_ > 0) std::memcpy(grown.get(), bytes_.get(), size_);
            bytes_ = std::move(grown);
            capacity_ = capacity;
        }
        room = capacity_ - size_;
        return bytes_.get() + size_;
    }
    void used(std::size_t n) noexcept { size_ += n; }

private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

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
    virtual std::string_view deflate(ByteView window, ByteView data, bool last, Output& out) = 0;
};

#ifdef VESK_WITH_ISAL
class IsalCodec final : public Codec {
public:
    explicit IsalCodec(int level)
        : level_(level), level_buffer_size_(level == 1 ? ISAL_DEF_LVL1_DEFAULT : ISAL_DEF_LVL2_DEFAULT),
          level_buffer_(new std::uint8_t[level_buffer_size_]) {}

    std::string_view deflate(ByteView window, ByteView data, bool last, Output& out) override {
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
        out.clear();
        for (;;) {
            std::size_t room = 0;
            s.next_out = out.room(std::max(data.size() / 2, kMinRoom), room);
            room = std::min<std::size_t>(room, UINT32_MAX);
            s.avail_out = static_cast<std::uint32_t>(room);
            if (isal_deflate(&s) != COMP_OK) return "deflate failed";
            out.used(room - s.avail_out);
            // Done once the input is used up and the stream ended or flushed
            // with room to spare.
            const auto state = s.internal_state.state;
            if (s.avail_in == 0 && s.avail_out > 0 && (last ? state == ZSTATE_END : state == ZSTATE_NEW_HDR)) break;
        }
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
    explicit ZlibCodec(int level) : tuned_(level == 3) {
        ok_ = deflateInit2(&z_, tuned_ ? kLazyLevel : level, Z_DEFLATED, kRawWindowBits, kMemLevel,
                           Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ZlibCodec(const ZlibCodec&) = delete;
    ZlibCodec& operator=(const ZlibCodec&) = delete;
    ~ZlibCodec() override {
        if (ok_) deflateEnd(&z_);
    }

    std::string_view deflate(ByteView window, ByteView data, bool last, Output& out) override {
        if (!ok_) return "cannot allocate the compressor";
        // A reset restores the level's own tuning, so level 3's is set again.
        if (deflateReset(&z_) != Z_OK) return "deflate failed";
        if (tuned_ && deflateTune(&z_, kLevel3.good_length, kLevel3.max_lazy, kLevel3.nice_length,
                                  kLevel3.max_chain) != Z_OK) {
            return "deflate failed";
        }
        if (!window.empty() &&
            deflateSetDictionary(&z_, window.data(), static_cast<uInt>(window.size())) != Z_OK) {
            return "cannot prime the compressor";
        }
        z_.next_in = const_cast<Bytef*>(data.data());  // zlib never writes through it
        z_.avail_in = static_cast<uInt>(data.size());
        const int mode = last ? Z_FINISH : Z_SYNC_FLUSH;
        out.clear();
        for (;;) {
            std::size_t room = 0;
            z_.next_out = out.room(std::max<std::size_t>(deflateBound(&z_, z_.avail_in), kMinRoom), room);
            room = std::min<std::size_t>(room, UINT32_MAX);
            z_.avail_out = static_cast<uInt>(room);
            const int code = ::deflate(&z_, mode);
            out.used(room - z_.avail_out);
            if (code == Z_STREAM_ERROR) return "deflate failed";
            // A flush is whole once it left room unused; the end, once zlib says so.
            if (last ? code == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out > 0)) break;
        }
        return {};
    }

private:
    z_stream z_{};
    bool tuned_;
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
    Bytes storage;            // the window followed by the data, when copied
    std::size_t window_size = 0;  // how much of `storage` is the window
    ByteView window;
    ByteView data;
    bool last = false;
    Output output;
    std::uint32_t crc = 0;
    bool done = false;
    std::string_view error;

    // The views over `storage`, once it is filled.
    void view_storage() noexcept {
        window = ByteView(storage).first(window_size);
        data = ByteView(storage).subspan(window_size);
    }
};

}  // namespace

struct ParallelGzipWriter::State {
    State(int level_, unsigned threads_, std::size_t piece_size_)
        : level(level_), threads(threads_), piece_size(piece_size_) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { stop(); }

    int level;
    unsigned threads;
    std::size_t piece_size;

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

    std::size_t most_in_flight() const noexcept { return std::size_t{threads} + kQueuedPieces; }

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
        piece->window_size = 0;
        piece->storage.clear();
        return piece;
    }

    // A piece to copy content into, with room for a piece and what a fill
    // may add past it.
    std::unique_ptr<Piece> take_storage() {
        auto piece = take_spare();
        piece->storage.reserve(kWindow + piece_size + piece_size / 2);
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
        const ByteView compressed = piece.output.view();
        out.insert(out.end(), compressed.begin(), compressed.end());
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
        const std::size_t most = all ? 0 : most_in_flight() - 1;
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
            if (spare.size() < most_in_flight()) spare.push_back(std::move(front));
        }
        return {};
    }

    // Hands over every whole piece the filling one holds; what lies past the
    // last cut starts the next piece, behind the window it needs. A piece
    // that ends the content so far waits unless `more` content follows, so
    // that the last piece is never empty (but for empty content) and the
    // member is the same as the whole-buffer form's, however it was fed.
    Result<void> cut_filled(Bytes& out, bool more) {
        while (filling && filling->storage.size() - filling->window_size >= piece_size + (more ? 0 : 1)) {
            Piece& full = *filling;
            const std::size_t end = full.window_size + piece_size;
            auto next = take_storage();
            // The next window is the end of this piece's window and data,
            // which is the content just before the cut.
            const std::size_t window = std::min(kWindow, end);
            next->storage.assign(full.storage.begin() + static_cast<std::ptrdiff_t>(end - window),
                                 full.storage.end());
            next->window_size = window;
            full.storage.resize(end);
            full.view_storage();
            auto piece = std::move(filling);
            filling = std::move(next);
            VESK_TRY(submit(std::move(piece), out, false));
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

Result<ParallelGzipWriter> ParallelGzipWriter::start(int level, unsigned threads, std::size_t piece) {
    if (level < kMinLevel || level > kMaxLevel) return fail(kGzipStartFailed, "invalid compression level");
    return ParallelGzipWriter(
        std::make_unique<State>(level, thread_count(threads), std::max<std::size_t>(piece, 1)));
}

std::size_t ParallelGzipWriter::memory_bound(unsigned threads) {
    // Each piece in flight, and the one being filled, holds its window and
    // data with room for a fill past the cut, and its output, which exceeds
    // the data by a little on incompressible content; each thread its codec
    // (ISA-L's level buffer or zlib's state, under 1 MiB).
    const std::size_t pieces = std::size_t{thread_count(threads)} + kQueuedPieces + 1;
    const std::size_t piece =
        kWindow + kParallelPiece + kParallelPiece / 2 + (kParallelPiece + kParallelPiece / 8 + kMinRoom);
    return pieces * piece + std::size_t{thread_count(threads)} * (std::size_t{1} << 20);
}

Result<void> ParallelGzipWriter::update(ByteView data, Bytes& out) {
    State& s = *state_;
    if (!s.error.empty()) return fail(kGzipCompressFailed, s.error);
    s.write_header(out);
    while (!data.empty()) {
        VESK_TRY(s.cut_filled(out, true));
        Bytes& into = filling();
        // Never past the cut: nothing is copied twice.
        const std::size_t take =
            std::min(s.piece_size - (into.size() - s.filling->window_size), data.size());
        into.insert(into.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
        data = data.subspan(take);
    }
    return {};
}

Bytes& ParallelGzipWriter::filling() {
    State& s = *state_;
    if (!s.filling) s.filling = s.take_storage();
    return s.filling->storage;
}

Result<void> ParallelGzipWriter::filled(Bytes& out) {
    State& s = *state_;
    if (!s.error.empty()) return fail(kGzipCompressFailed, s.error);
    s.write_header(out);
    return s.cut_filled(out, false);
}

Result<void> ParallelGzipWriter::finish(Bytes& out) {
    State& s = *state_;
    if (!s.error.empty()) return fail(kGzipCompressFailed, s.error);
    if (s.finished) return fail(kGzipCompressFailed, "the member is already finished");
    s.write_header(out);
    // Whatever a fill left past a cut is cut first.
    VESK_TRY(s.cut_filled(out, false));
    auto last = s.filling ? std::move(s.filling) : std::make_unique<Piece>();
    last->view_storage();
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

Result<void> parallel_gzip(ByteView data, Bytes& out, int level, unsigned threads, std::size_t piece_size) {
    auto writer = ParallelGzipWriter::start(level, threads, piece_size);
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
        const std::size_t take = std::min(s.piece_size, data.size() - at);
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
