#pragma once
// One gzip member made on every core: the content is cut into pieces that
// are compressed at once on several threads and joined in order. Each piece
// is primed with the 32 KiB before it, so matches reach back across the cut,
// and each but the last ends on a byte boundary with an empty stored block
// (a sync flush), so the pieces' DEFLATE streams concatenate into one. The
// CRC-32s of the pieces are combined into the trailer's. Any inflater reads
// the result as one ordinary member; its header and trailer are those of
// every other member this library writes (internal/gzip_member.hpp).
//
// Levels have gzip's meaning, 1 fastest and 9 smallest:
//   1, 2   ISA-L's levels 1 and 2 (several times zlib's speed at level 1,
//          with the ratio of zlib's level 2); zlib's in a build without
//          ISA-L (a source build where libisal is not installed);
//   3      zlib's lazy matching (its level 4) along shorter hash chains:
//          between 2 and 4 in time and size (zlib's own level 3 is slower
//          and bigger than its 4 on text);
//   4..9   zlib's own level of that number.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "vesk_file/util/bytes.hpp"
#include "vesk_file/util/result.hpp"

namespace vesk::compress {

inline constexpr int kMinLevel = 1;
inline constexpr int kMaxLevel = 9;
// The library's default (the module's in-memory path): the ratio the
// one-core writer had, within a tenth of libdeflate's level 6 that small
// payloads get. vesk chooses its own (bench/text_bench.py measures every
// level).
inline constexpr int kDefaultLevel = 4;

// The content is cut into pieces of this size. Large enough that the sync
// flush (5 bytes) and the priming cost nothing next to a piece, small enough
// that a few per thread stay within a file's memory. Tests and fuzzers give
// a few bytes instead (the `piece` parameters below), so that small inputs
// go through many pieces and the threads.
inline constexpr std::size_t kParallelPiece = std::size_t{512} * 1024;

// Below this size a whole buffer goes to the one-core codec, whose better
// ratio costs less than starting the threads saves (bench/parallel_gzip_bench.cpp).
inline constexpr std::size_t kParallelFrom = std::size_t{4} << 20;

// Compresses a content given in pieces into one gzip member, with the shape
// of GzipWriter: the output is appended in order, a few pieces behind the
// input. Memory stays bounded whatever the content's size (kMemoryBound).
class ParallelGzipWriter {
public:
    // The writer at `level` (kMinLevel..kMaxLevel) on at most `threads`
    // threads (0: one per core), or kGzipStartFailed's message. Threads are
    // started only once the content is more than one piece.
    static Result<ParallelGzipWriter> start(int level = kDefaultLevel, unsigned threads = 0,
                                            std::size_t piece = kParallelPiece);

    ParallelGzipWriter(ParallelGzipWriter&&) noexcept;
    ParallelGzipWriter& operator=(ParallelGzipWriter&&) noexcept;
    ParallelGzipWriter(const ParallelGzipWriter&) = delete;
    ParallelGzipWriter& operator=(const ParallelGzipWriter&) = delete;
    // Stops and joins the threads, dropping what was not yet written out.
    ~ParallelGzipWriter();

    // Appends to `out` the member's header first, then the compressed form of
    // the pieces finished so far; waits only when too many are in flight.
    Result<void> update(ByteView data, Bytes& out);
    // The same without the copy, for content made on the spot (an
    // encoder's output): the caller appends the next content to the buffer
    // filling() returns, as much as it likes but never removing any, then
    // calls filled(), which does what update() does with it. The buffer is
    // valid until filled().
    Bytes& filling();
    Result<void> filled(Bytes& out);
    // Appends the rest of the member: the last pieces and the trailer.
    Result<void> finish(Bytes& out);

    // The most this writer holds at once, whatever the content's size.
    static std::size_t memory_bound(unsigned threads);

    struct State;

private:
    friend Result<void> parallel_gzip(ByteView data, Bytes& out, int level, unsigned threads,
                                      std::size_t piece);
    explicit ParallelGzipWriter(std::unique_ptr<State> state) noexcept;
    std::unique_ptr<State> state_;
};

// The whole-buffer form: appends the member of `data` to `out`, compressed at
// `level` on every core, without copying `data` into pieces. On failure `out`
// keeps its former size.
Result<void> parallel_gzip(ByteView data, Bytes& out, int level = kDefaultLevel, unsigned threads = 0,
                          std::size_t piece = kParallelPiece);

}  // namespace vesk::compress
