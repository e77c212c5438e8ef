// The member made on every core, read back by zlib as the independent
// oracle, and the ISA-L reader held to the zlib reader's results.

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "compress/fast_inflate.hpp"
#include "compress/gzip_member.hpp"
#include "compress/parallel_gzip.hpp"
#include "compress/gzip_stream.hpp"
#include "vesk_file/compress.hpp"

namespace vesk::compress {
namespace {

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

std::uint32_t unix_now() {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// zlib's gunzip of one member, which checks the CRC-32 and ISIZE itself and
// stops at the member's end.
std::optional<Bytes> zlib_gunzip(ByteView data) {
    z_stream z{};
    if (inflateInit2(&z, 16 + 15) != Z_OK) return std::nullopt;
    Bytes out;
    std::vector<std::uint8_t> chunk(1 << 16);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = chunk.data();
        z.avail_out = static_cast<uInt>(chunk.size());
        status = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - z.avail_out));
    }
    const bool whole = status == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    if (!whole) return std::nullopt;
    return out;
}

// Text with long and short repeats, and a stretch of noise that ISA-L and
// zlib store rather than compress.
Bytes content(std::size_t size, unsigned seed) {
    static constexpr std::string_view kWords[] = {"extrato ", "saldo ",  "conceição ", "débito ", "crédito ",
                                                  "01/02 ",   "1.234,56 ", "pix ",      "tarifa ", "\n"};
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(size);
    while (out.size() < size) {
        if (rng() % 64 == 0) {
            for (int i = 0; i < 3000; ++i) out.push_back(static_cast<std::uint8_t>(rng()));
        } else {
            const auto w = kWords[rng() % std::size(kWords)];
            out.insert(out.end(), w.begin(), w.end());
        }
    }
    out.resize(size);
    return out;
}

// The member written by the streaming writer, fed `step` bytes at a time.
Result<Bytes> write_in_steps(ByteView data, int level, unsigned threads, std::size_t step) {
    auto writer = ParallelGzipWriter::start(level, threads);
    if (!writer) return std::unexpected(writer.error());
    Bytes out;
    for (std::size_t at = 0; at < data.size(); at += step) {
        const std::size_t take = std::min(step, data.size() - at);
        if (auto ok = writer->update(data.subspan(at, take), out); !ok) return std::unexpected(ok.error());
    }
    if (auto ok = writer->finish(out); !ok) return std::unexpected(ok.error());
    return out;
}

// The header every writer of this library puts down: no optional fields,
// MTIME now, no XFL, OS Unix; and the trailer of `data`.
void expect_frame(const Bytes& member, ByteView data) {
    ASSERT_GE(member.size(), 18u);
    const Bytes fixed = {0x1F, 0x8B, 8, 0};
    EXPECT_EQ(Bytes(member.begin(), member.begin() + 4), fixed);
    const std::uint32_t mtime = le32(member.data() + 4);
    EXPECT_LE(mtime, unix_now());
    EXPECT_GE(mtime + 60, unix_now());
    EXPECT_EQ(member[8], 0);
    EXPECT_EQ(member[9], 3);
    EXPECT_EQ(le32(member.data() + member.size() - 8),
              static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size()))));
    EXPECT_EQ(le32(member.data() + member.size() - 4), static_cast<std::uint32_t>(data.size()));
}

constexpr std::size_t kPiece = kParallelPiece;

TEST(ParallelGzip, EveryLevelMakesOneMemberThatZlibInflates) {
    // Empty, one byte, either side of each piece boundary, and several pieces
    // with a ragged end.
    const std::size_t sizes[] = {0, 1, kPiece - 1, kPiece, kPiece + 1, 2 * kPiece, 3 * kPiece + 12345};
    const Bytes all = content(3 * kPiece + 12345, 1);
    for (int level = kMinLevel; level <= kMaxLevel; ++level) {
        for (const std::size_t size : sizes) {
            SCOPED_TRACE("level " + std::to_string(level) + ", " + std::to_string(size) + " bytes");
            const ByteView data = ByteView(all).first(size);
            const auto streamed = write_in_steps(data, level, 0, 100000);
            ASSERT_TRUE(streamed) << streamed.error();
            expect_frame(*streamed, data);
            const auto inflated = zlib_gunzip(*streamed);
            ASSERT_TRUE(inflated);
            EXPECT_TRUE(*inflated == Bytes(data.begin(), data.end()));

            Bytes whole = {0xAA};  // appended after what `out` held
            ASSERT_TRUE(parallel_gzip(data, whole, level));
            EXPECT_EQ(whole[0], 0xAA);
            whole.erase(whole.begin());
            expect_frame(whole, data);
            const auto inflated_whole = zlib_gunzip(whole);
            ASSERT_TRUE(inflated_whole);
            EXPECT_TRUE(*inflated_whole == Bytes(data.begin(), data.end()));
        }
    }
}

TEST(ParallelGzip, TheSameMemberWhateverTheStepsAndThreads) {
    // The pieces are cut by content offset alone, so the compressed bytes are
    // the same for any feeding and any number of threads (MTIME aside).
    const Bytes data = content(5 * kPiece + 777, 2);
    for (const int level : {1, 2, 4, 9}) {
        SCOPED_TRACE(level);
        Bytes reference;
        ASSERT_TRUE(parallel_gzip(data, reference, level, 1));
        for (const auto& [threads, step] : std::vector<std::pair<unsigned, std::size_t>>{
                 {1, 1}, {2, 4096}, {4, kPiece}, {8, kPiece + 1}, {3, data.size()}}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, steps of " + std::to_string(step));
            if (step == 1 && level != 1) continue;  // a byte at a time once is enough
            const auto streamed = write_in_steps(data, level, threads, step);
            ASSERT_TRUE(streamed) << streamed.error();
            ASSERT_EQ(streamed->size(), reference.size());
            EXPECT_TRUE(std::equal(streamed->begin() + 8, streamed->end(), reference.begin() + 8));
        }
    }
}

TEST(ParallelGzip, SmallPiecesMakeTheSameMemberInEveryForm) {
    // With pieces of a few bytes (the test hook) small contents go through
    // many pieces, their joins and the threads: fed by copy, made in place
    // past the cut (filling()), or whole, the bytes are the same and zlib
    // reads them. Pieces shorter than the window are primed from several
    // pieces before them.
    struct Case {
        std::size_t piece;
        std::size_t size;
    };
    for (const auto& [piece, size] : {Case{1, 3000}, Case{7, 20000}, Case{4096, 100000}, Case{40000, 300001}}) {
        for (const int level : {1, 4}) {
            SCOPED_TRACE(std::to_string(piece) + "-byte pieces, " + std::to_string(size) + " bytes, level " +
                         std::to_string(level));
            const Bytes data = content(size, 7);
            Bytes whole;
            ASSERT_TRUE(parallel_gzip(data, whole, level, 2, piece));
            expect_frame(whole, data);
            EXPECT_TRUE(zlib_gunzip(whole) == data);

            auto copied = ParallelGzipWriter::start(level, 3, piece);
            auto made = ParallelGzipWriter::start(level, 2, piece);
            ASSERT_TRUE(copied && made);
            Bytes by_copy, in_place;
            // Steps of ragged sizes, some far past a piece.
            std::size_t step = 1;
            for (std::size_t at = 0; at < data.size(); at += step, step = step * 7 % 65521 + 1) {
                const ByteView next = ByteView(data).subspan(at, std::min(step, data.size() - at));
                ASSERT_TRUE(copied->update(next, by_copy));
                Bytes& into = made->filling();
                into.insert(into.end(), next.begin(), next.end());
                ASSERT_TRUE(made->filled(in_place));
            }
            ASSERT_TRUE(copied->finish(by_copy));
            ASSERT_TRUE(made->finish(in_place));
            for (const Bytes* member : {&by_copy, &in_place}) {
                ASSERT_EQ(member->size(), whole.size());
                EXPECT_TRUE(std::equal(member->begin() + 8, member->end(), whole.begin() + 8));
            }
        }
    }
}

TEST(ParallelGzip, PrimingKeepsTheRatioOfOneStream) {
    // Repeats that straddle every cut are found through the window: the
    // member is within a few bytes per piece of zlib's one stream.
    const Bytes data = content(8 * kPiece, 3);
    Bytes parallel;
    ASSERT_TRUE(parallel_gzip(data, parallel, 4));
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 4, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes one(deflateBound(&z, static_cast<uLong>(data.size())));
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = one.data();
    z.avail_out = static_cast<uInt>(one.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    const auto single = z.total_out + 18;
    deflateEnd(&z);
    EXPECT_LE(parallel.size(), single + 8 * 64);
}

TEST(ParallelGzip, RefusesLevelsOutsideOneToNine) {
    for (const int level : {0, 10, -1}) {
        const auto writer = ParallelGzipWriter::start(level);
        ASSERT_FALSE(writer);
        EXPECT_EQ(writer.error(), std::string(kGzipStartFailed) + "invalid compression level");
        Bytes out = {1, 2};
        ASSERT_FALSE(parallel_gzip(ByteView(), out, level));
        EXPECT_EQ(out, (Bytes{1, 2}));
    }
}

TEST(ParallelGzip, TheModuleCompressesLargePayloadsOnEveryCore) {
    // Above the threshold the whole-buffer compressor hands over; both sides
    // of it read back through every reader of the library.
    const Gzip gzip;
    for (const std::size_t size : {kParallelFrom - 1, kParallelFrom + 3}) {
        SCOPED_TRACE(size);
        const Bytes data = content(size, 4);
        const auto member = gzip.compress(data);
        ASSERT_TRUE(member);
        expect_frame(*member, data);
        EXPECT_TRUE(zlib_gunzip(*member) == data);
        const auto back = gzip.decompress(*member);
        ASSERT_TRUE(back);
        EXPECT_TRUE(*back == data);
    }
}

TEST(ParallelGzip, AnAbandonedWriterStopsItsThreads) {
    // Destroyed with pieces in flight and no finish(): nothing hangs or leaks.
    const Bytes data = content(6 * kPiece, 5);
    auto writer = ParallelGzipWriter::start(9, 4);
    ASSERT_TRUE(writer);
    Bytes out;
    ASSERT_TRUE(writer->update(data, out));
    ParallelGzipWriter moved = std::move(*writer);
    ASSERT_TRUE(moved.update(ByteView(data).first(10), out));
}

// Reads `data` in pieces of `piece` bytes through a reader of GzipReader's shape.
template <typename Reader>
Result<Bytes> read_in_pieces(ByteView data, std::size_t piece) {
    auto reader = Reader::start();
    if (!reader) return std::unexpected(reader.error());
    Bytes out;
    const typename Reader::Emit emit = [&](ByteView bytes) -> Result<void> {
        out.insert(out.end(), bytes.begin(), bytes.end());
        return {};
    };
    for (std::size_t at = 0; at < data.size(); at += piece) {
        if (auto ok = reader->update(data.subspan(at, std::min(piece, data.size() - at)), emit); !ok) {
            return std::unexpected(ok.error());
        }
    }
    if (auto ok = reader->finish(); !ok) return std::unexpected(ok.error());
    return out;
}

Bytes concat(Bytes a, ByteView b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(FastGzipReader, AgreesWithTheZlibReader) {
    const Bytes data = content(3 * kPiece + 99, 6);
    Bytes good;
    ASSERT_TRUE(parallel_gzip(data, good, 4));
    Bytes stored;  // level 1 stores the noise in stored blocks
    ASSERT_TRUE(parallel_gzip(ByteView(data).first(70000), stored, 1));
    // A member with every optional header field, written by zlib.
    Bytes fields;
    {
        z_stream z{};
        ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
        gz_header header{};
        std::uint8_t extra[] = {'A', 'B', 2, 0, 9, 9};
        char name[] = "nome";
        char comment[] = "comentário";
        header.extra = extra;
        header.extra_len = sizeof extra;
        header.name = reinterpret_cast<Bytef*>(name);
        header.comment = reinterpret_cast<Bytef*>(comment);
        header.hcrc = 1;
        ASSERT_EQ(deflateSetHeader(&z, &header), Z_OK);
        fields.resize(deflateBound(&z, 20000) + 64);
        z.next_in = const_cast<Bytef*>(data.data());
        z.avail_in = 20000;
        z.next_out = fields.data();
        z.avail_out = static_cast<uInt>(fields.size());
        ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        fields.resize(z.total_out);
        deflateEnd(&z);
    }
    std::vector<std::pair<std::string, Bytes>> inputs = {
        {"parallel member", good},
        {"stored blocks", stored},
        {"every header field", fields},
        {"trailing bytes", concat(good, Bytes{'m', 'a', 'i', 's'})},
        {"not gzip", Bytes{'t', 'e', 'x', 't', 'o'}},
        {"empty", {}},
    };
    Bytes wrong_isize = good;
    wrong_isize[good.size() - 1] ^= 0x40;
    inputs.emplace_back("ISIZE altered", wrong_isize);
    Bytes bad_crc = good;
    bad_crc[good.size() - 8] ^= 1;
    inputs.emplace_back("CRC-32 altered", bad_crc);
    for (const std::size_t cut : {1u, 4u, 8u, 9u, 100u}) {
        inputs.emplace_back("cut by " + std::to_string(cut), Bytes(good.begin(), good.end() - static_cast<std::ptrdiff_t>(cut)));
    }
    for (const std::size_t size : {0u, 9u, 10u, 11u, 30u}) {
        inputs.emplace_back("cut at " + std::to_string(size), Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size)));
    }
    // Damage anywhere: the two readers must accept and reject alike.
    std::mt19937 rng(7);
    for (int i = 0; i < 60; ++i) {
        for (const Bytes* base : {&good, &stored}) {
            Bytes damaged = *base;
            const std::size_t at = 10 + rng() % (damaged.size() - 10);
            damaged[at] ^= static_cast<std::uint8_t>(1 + rng() % 255);
            inputs.emplace_back("damaged at " + std::to_string(at), std::move(damaged));
        }
    }
    for (const auto& [name, input] : inputs) {
        SCOPED_TRACE(name);
        const auto reference = read_in_pieces<GzipReader>(input, 1 << 20);
        for (const std::size_t piece : {1u, 7u, 4096u, 1u << 20}) {
            SCOPED_TRACE(piece);
            if (piece == 1 && input.size() > 100000) continue;  // a byte at a time: the small ones
            const auto fast = read_in_pieces<FastGzipReader>(input, piece);
            ASSERT_EQ(fast.has_value(), reference.has_value()) << (fast ? reference.error() : fast.error());
            if (reference) {
                EXPECT_TRUE(*fast == *reference);
            } else if (!name.starts_with("damaged")) {
                // Where the fault is found inside a damaged stream differs between
                // the two; the frame's faults read the same.
                EXPECT_EQ(fast.error(), reference.error());
            }
        }
    }
}

TEST(FastGzipReader, PassesOnTheFailureOfItsSink) {
    Bytes member;
    ASSERT_TRUE(parallel_gzip(content(kPiece, 8), member, 2));
    auto reader = FastGzipReader::start();
    ASSERT_TRUE(reader);
    const FastGzipReader::Emit emit = [](ByteView) -> Result<void> { return fail("disco cheio"); };
    const auto ok = reader->update(member, emit);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error(), "disco cheio");
}

// Over 4 GiB of content, so ISIZE wraps: the member is streamed, as it is
// made, through both of the library's streaming readers (ISA-L's and zlib's,
// which check the CRC-32), neither of which may stop at 4 GiB; the trailer's
// ISIZE is the size modulo 2^32. The content repeats within DEFLATE's
// window, so that the codec and the inflaters run near memory speed.
TEST(ParallelGzip, ContentOverFourGibRoundTrips) {
    constexpr std::uint64_t kSize = (std::uint64_t{4} << 30) + 3 * kPiece + 5;
    const Bytes line = content(12345, 9);  // a period that divides no piece
    Bytes block;
    while (block.size() < (std::size_t{1} << 20)) block.insert(block.end(), line.begin(), line.end());
    auto writer = ParallelGzipWriter::start(1);
    ASSERT_TRUE(writer);

    // What a reader gave back: its size and CRC-32.
    struct Read {
        std::uint64_t size = 0;
        std::uint32_t crc = 0;
        Result<void> emit(ByteView bytes) {
            crc = member::crc32(crc, bytes);
            size += bytes.size();
            return {};
        }
    };
    Read by_fast, by_stream;
    auto fast = FastGzipReader::start();
    ASSERT_TRUE(fast);
    auto stream = GzipReader::start();
    ASSERT_TRUE(stream);
    const FastGzipReader::Emit fast_emit = [&](ByteView b) { return by_fast.emit(b); };
    const GzipReader::Emit stream_emit = [&](ByteView b) { return by_stream.emit(b); };
    Bytes out;
    const auto drain = [&] {
        ASSERT_TRUE(fast->update(out, fast_emit));
        ASSERT_TRUE(stream->update(out, stream_emit));
        out.clear();
    };
    std::uint32_t crc = 0;
    for (std::uint64_t at = 0; at < kSize;) {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), kSize - at));
        ASSERT_TRUE(writer->update(ByteView(block).first(take), out));
        crc = static_cast<std::uint32_t>(crc32_combine(crc, member::crc32(0, ByteView(block).first(take)),
                                                       static_cast<z_off_t>(take)));
        at += take;
        drain();
    }
    ASSERT_TRUE(writer->finish(out));
    const std::uint32_t isize = le32(out.data() + out.size() - 4);
    EXPECT_EQ(isize, static_cast<std::uint32_t>(kSize & 0xFFFFFFFFu));
    drain();
    EXPECT_TRUE(fast->finish());
    EXPECT_TRUE(stream->finish());
    for (const Read* read : {&by_fast, &by_stream}) {
        EXPECT_EQ(read->size, kSize);
        EXPECT_EQ(read->crc, crc);
    }
}

}  // namespace
}  // namespace vesk::compress
