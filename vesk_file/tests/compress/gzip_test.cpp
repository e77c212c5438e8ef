/*
 * Tests the gzip codec, its streaming reader and writer, the pass-through codec, the factory that
 * picks between them, and try_decompress, which hands back its input when decoding fails. Input
 * comes from seeded generators and from a small gzip writer built on zlib, so the decoder is
 * judged on bytes its own encoder did not produce. The compressor's output goes the other way,
 * through zlib's inflater as well as the project's own. The failure tests compare exact messages
 * or prefixes and check that output is left alone. The streaming tests use the whole-buffer
 * decoder as their reference.
 */
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "compress/gzip_stream.hpp"
#include "vesk_file/compress.hpp"

namespace vesk::compress {
namespace {

// Each char is converted to a byte modulo 256, so "\xBB" becomes 0xBB even where char is signed.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Takes the first operand by value, so a caller can move a buffer in and have it extended instead
// of copied.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each byte is widened before its shift; a plain uint8_t would be promoted to int, and a top byte
// of 0x80 or more shifted by 24 would not fit. The caller must supply four readable bytes.
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

// Appends the low byte first, whatever the host's byte order: 0x12345678 goes out as 78 56 34 12.
void put_le32(Bytes& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Starts from zlib's initial value 0. The length is narrowed to uInt, so the data must stay below
// 4 GiB.
std::uint32_t zlib_crc(ByteView data) {
    return static_cast<std::uint32_t>(::crc32(0L, data.data(), static_cast<uInt>(data.size())));
}

// Whole seconds, rounded down, in the 32 bits that the gzip MTIME field has, so the two can be
// compared directly.
std::uint32_t unix_now() {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// A raw DEFLATE stream made by zlib, so members built here owe nothing to
// the code under test.
Bytes zlib_deflate(ByteView data) {
    // Zeroing the struct leaves the allocator hooks null, which makes zlib use its own defaults.
    z_stream z{};
    // The negative window size asks zlib for raw DEFLATE with no header or trailer, since member()
    // writes those itself. EXPECT is used because ASSERT returns without a value and cannot
    // compile in a function that returns Bytes.
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives the worst-case size, which is what lets the single Z_FINISH call below
    // end the stream without a loop.
    Bytes out(deflateBound(&z, static_cast<uLong>(data.size())));
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // Cuts the worst-case buffer down to the bytes written; any slack left here would sit between
    // the stream and the trailer in member().
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// zlib's gunzip of one member, which checks the CRC-32 and ISIZE itself.
std::optional<Bytes> zlib_gunzip(ByteView data) {
    z_stream z{};
    // Adding 16 to the window size makes zlib accept the gzip wrapper and nothing else, so raw or
    // zlib-wrapped data fails.
    if (inflateInit2(&z, 16 + 15) != Z_OK) return std::nullopt;
    Bytes out;
    std::uint8_t chunk[65536];
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    int status = Z_OK;
    // Truncated input cannot loop forever: once inflate can make no more progress it returns
    // Z_BUF_ERROR, which ends the loop just as Z_STREAM_END or a data error does.
    while (status == Z_OK) {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        status = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
    }
    inflateEnd(&z);
    // Content inflated before a fault is dropped, so a caller sees either the complete member or
    // nullopt.
    if (status != Z_STREAM_END) return std::nullopt;
    return out;
}

// A tiny gzip writer for members with the optional header fields.
struct Fields {
    std::uint8_t extra_flags = 0;  // FTEXT and reserved bits to set besides
    std::optional<Bytes> extra;    // the FEXTRA payload (subfields), XLEN added here
    // For the optional fields, present but empty differs from absent: an empty name still sets its
    // flag and writes its terminating zero.
    std::optional<std::string> name;
    std::optional<std::string> comment;
    bool header_crc = false;

    // The setters return the object itself so that a test can chain them on a temporary within one
    // table entry.
    Fields& flags(std::uint8_t bits) { extra_flags = bits; return *this; }
    Fields& with_extra(Bytes subfields) { extra = std::move(subfields); return *this; }
    Fields& with_name(std::string text) { name = std::move(text); return *this; }
    Fields& with_comment(std::string text) { comment = std::move(text); return *this; }
    Fields& with_header_crc() { header_crc = true; return *this; }
};

// Builds header, optional fields, raw stream, CRC-32 and ISIZE in that order. The extra payload
// must be at most 65535 bytes, because its length is written in two bytes.
Bytes member(ByteView content, const Fields& f = {}) {
    // The caller's bits are merged with those implied by the fields: 0xE1 with all four fields
    // present gives 0xE1 | 0x1E = 0xFF.
    std::uint8_t flags = f.extra_flags;
    if (f.header_crc) flags |= 0x02;
    if (f.extra) flags |= 0x04;
    if (f.name) flags |= 0x08;
    if (f.comment) flags |= 0x10;
    // The fixed ten bytes: magic, method 8 for DEFLATE, flags, MTIME 0x12345678 low byte first, no
    // extra compression flags, and 255 for an unknown operating system.
    Bytes out = {0x1F, 0x8B, 0x08, flags, 0x78, 0x56, 0x34, 0x12, 0x00, 0xFF};
    if (f.extra) {
        out.push_back(static_cast<std::uint8_t>(f.extra->size() & 0xFF));
        out.push_back(static_cast<std::uint8_t>(f.extra->size() >> 8));
        out.insert(out.end(), f.extra->begin(), f.extra->end());
    }
    // The format fixes the order as extra field, name, comment, header CRC. A reader finds each
    // field by walking past the one before, so swapping them would mislabel the bytes.
    for (const auto* field : {&f.name, &f.comment}) {
        if (!*field) continue;
        out.insert(out.end(), (*field)->begin(), (*field)->end());
        out.push_back(0);
    }
    if (f.header_crc) {
        // The header CRC is the low 16 bits of the CRC-32 over everything written so far, so it
        // must be computed before its own bytes are appended.
        const std::uint32_t crc = zlib_crc(out);
        out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
        out.push_back(static_cast<std::uint8_t>((crc >> 8) & 0xFF));
    }
    out = concat(std::move(out), zlib_deflate(content));
    put_le32(out, zlib_crc(content));
    // ISIZE is the content length modulo 2^32, which the narrowing cast produces.
    put_le32(out, static_cast<std::uint32_t>(content.size()));
    return out;
}

// Text that compresses like text: words drawn at random from a small list.
Bytes words(std::size_t size, unsigned seed) {
    static constexpr std::string_view kWords[] = {"gzip ",  "member ", "header ", "deflate ", "block ",
                                                  "stream ", "trailer ", "crc ",   "window ", "match\n"};
    std::mt19937 rng(seed);
    Bytes out;
    // The loop can overshoot by part of a word; the resize afterwards trims to the exact length,
    // so the last word may be cut.
    while (out.size() < size) {
        const auto w = kWords[std::uniform_int_distribution<std::size_t>(0, std::size(kWords) - 1)(rng)];
        out.insert(out.end(), w.begin(), w.end());
    }
    out.resize(size);
    return out;
}

// Takes the low byte of each generator output. With a fixed seed the bytes repeat from run to run,
// and they have no pattern for DEFLATE to exploit.
Bytes noise(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes out(size);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// These two build the full expected message: the prefix says whether the header or the stream and
// trailer failed, the reason says why.
std::string start_failed(std::string_view reason) { return std::string(kGzipStartFailed) + std::string(reason); }
std::string stream_failed(std::string_view reason) {
    return std::string(kGzipDecompressFailed) + std::string(reason);
}

TEST(Gzip, RoundTripsAndWritesTheFixedHeader) {
    const struct {
        const char* name;
        Bytes data;
    } cases[] = {
        {"empty", {}},
        {"small", text("hello, hello, hello")},
        {"text over 1 MiB", words(1536 * 1024 + 7, 1)},
        {"incompressible", noise(300 * 1024, 2)},
    };
    const Gzip gzip;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The clock is read on both sides of the call because the second may tick over during
        // compression; MTIME must lie between the two readings, ends included.
        const std::uint32_t before = unix_now();
        const auto packed = gzip.compress(c.data);
        const std::uint32_t after = unix_now();
        ASSERT_TRUE(packed) << packed.error();
        const Bytes& z = *packed;
        // A header of 10 bytes and a trailer of 8 is the least a member can have. Stopping here
        // keeps the fixed offsets below inside the buffer.
        ASSERT_GE(z.size(), 18u);
        EXPECT_EQ(Bytes(z.begin(), z.begin() + 4), (Bytes{0x1F, 0x8B, 0x08, 0x00}));
        // Byte 8 is the extra-flags field and byte 9 the operating system, where 3 means Unix.
        EXPECT_EQ(Bytes(z.begin() + 8, z.begin() + 10), (Bytes{0x00, 0x03}));
        EXPECT_GE(le32(&z[4]), before);
        EXPECT_LE(le32(&z[4]), after);
        // The trailer is addressed from the end, since the stream's length varies: CRC-32 at size
        // - 8, ISIZE at size - 4.
        EXPECT_EQ(le32(&z[z.size() - 8]), zlib_crc(c.data));
        EXPECT_EQ(le32(&z[z.size() - 4]), c.data.size());

        // Comparing the result with plain bytes also demands success, as a result holding an error
        // equals no value.
        EXPECT_EQ(gzip.decompress(z), c.data);
        EXPECT_EQ(zlib_gunzip(z), c.data) << "an independent inflater must accept the member";
    }
}

TEST(Gzip, AppendsToExistingOutput) {
    const Gzip gzip;
    Bytes out = {0xAA};
    ASSERT_TRUE(gzip.compress(text("abc"), out));
    // Skips the one byte that was there before the call, so decoding succeeds only if the member
    // was appended right behind it.
    const Bytes member_bytes(out.begin() + 1, out.end());
    Bytes plain = {0xBB};
    ASSERT_TRUE(gzip.decompress(member_bytes, plain));
    // The literal is split because a hex escape takes every hex digit that follows; unsplit, a, b
    // and c would be read as part of \xBB.
    EXPECT_EQ(plain, text("\xBB" "abc"));
}

TEST(Gzip, AcceptsOptionalHeaderFields) {
    const Bytes content = words(5000, 3);
    // Two subfields: "AP" with 3 bytes, "xy" with none.
    const Bytes subfields = {'A', 'P', 3, 0, 1, 2, 3, 'x', 'y', 0, 0};
    // Read as subfields, "foo bar" would have id "fo" and length 0x206F, or 8303, with three bytes
    // left. Such entries fail in a decoder that parses the payload instead of stepping over its
    // declared length.
    const struct {
        const char* name;
        Fields fields;
    } cases[] = {
        {"file name", Fields().with_name("report.txt")},
        {"comment", Fields().with_comment("made by hand")},
        {"extra field with subfields", Fields().with_extra(subfields)},
        {"empty extra field", Fields().with_extra({})},
        // The extra field is skipped whole, whatever its bytes look like.
        {"extra field of free text", Fields().with_extra(text("foo bar"))},
        {"extra field shorter than a subfield header", Fields().with_extra(text("AB"))},
        {"subfield longer than the extra field", Fields().with_extra({'A', 'B', 3, 0, 1, 2})},
        {"header CRC", Fields().with_header_crc()},
        {"everything, FTEXT and reserved bits", Fields().flags(0xE1).with_extra(subfields).with_name("a").with_comment("").with_header_crc()},
    };
    const Gzip gzip;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes z = member(content, c.fields);
        // zlib refuses the reserved flag bits, which a reader is free to ignore.
        if ((c.fields.extra_flags & 0xE0) == 0) {
            ASSERT_EQ(zlib_gunzip(z), content) << "the test's own member must be valid";
        }
        EXPECT_EQ(gzip.decompress(z), content);
        // try_decompress returns its input on failure, so getting the content back shows that the
        // header was accepted.
        EXPECT_EQ(try_decompress(z), content);
    }
}

// Every fault of a member, in the header (the start) or in the stream and
// trailer: the codec's reason after the prefix of its place, the output as
// it was, and try_decompress's copy of the input.
TEST(Gzip, RejectsDamagedMembers) {
    const Bytes short_member = member(text("content"));
    // short_member has no optional fields, so its header is exactly ten bytes and the stream
    // starts at offset 10. with_header can then put any other header before a valid stream and
    // trailer.
    const Bytes stream(short_member.begin() + 10, short_member.end());
    const auto with_header = [&](Bytes header) { return concat(std::move(header), stream); };
    Bytes bad_header_crc = member(text("content"), Fields().with_name("n").with_header_crc());
    bad_header_crc[12] ^= 0x01;  // the first CRC byte, after "n\0"

    const Bytes content = words(20000, 4);
    const Bytes good = member(content);
    Bytes bad_crc = good;
    // The CRC's lowest byte is the first of the eight trailer bytes. The stream stays intact, so
    // the fault shows up after all the content has been inflated.
    bad_crc[good.size() - 8] ^= 0x80;
    // BFINAL set with the reserved block type 3.
    const Bytes reserved_block = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3, 0x07, 0, 0, 0, 0, 0, 0, 0, 0};
    // A stored block whose NLEN is not the complement of LEN.
    const Bytes bad_stored = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3, 0x01, 0x01, 0x00, 0xFF, 0xFF, 'x', 0, 0, 0, 0, 0, 0, 0, 0};

    // Each entry passes the checks before the one it targets. Flags 0x18 announce a name and a
    // comment: "a" with its zero satisfies the name, and the lone 'b' then fails as an
    // unterminated comment. Similarly, an extra length of 5 with three bytes behind it gets past
    // the length check and fails on the payload.
    const struct {
        const char* name;
        Bytes input;
        std::string message;
    } cases[] = {
        // The header.
        {"nine bytes", Bytes(short_member.begin(), short_member.begin() + 9), start_failed("header too short")},
        {"wrong magic", with_header({0x1F, 0x8C, 8, 0, 0, 0, 0, 0, 0, 3}), start_failed("not in gzip format")},
        {"method 7", with_header({0x1F, 0x8B, 7, 0, 0, 0, 0, 0, 0, 3}), start_failed("unknown compression method")},
        {"extra length cut", {0x1F, 0x8B, 8, 0x04, 0, 0, 0, 0, 0, 3, 0x05}, start_failed("truncated extra field")},
        {"extra field past the end", {0x1F, 0x8B, 8, 0x04, 0, 0, 0, 0, 0, 3, 0x05, 0, 'A', 'B', 1},
         start_failed("truncated extra field")},
        {"name without its zero", {0x1F, 0x8B, 8, 0x08, 0, 0, 0, 0, 0, 3, 'a', 'b'}, start_failed("truncated file name")},
        {"comment without its zero", {0x1F, 0x8B, 8, 0x18, 0, 0, 0, 0, 0, 3, 'a', 0, 'b'}, start_failed("truncated comment")},
        {"header CRC cut", {0x1F, 0x8B, 8, 0x02, 0, 0, 0, 0, 0, 3, 0x12}, start_failed("truncated header CRC")},
        {"header CRC wrong", bad_header_crc, start_failed("header CRC mismatch")},
        // The stream and the trailer.
        {"CRC-32 altered", bad_crc, stream_failed("CRC-32 mismatch")},
        {"trailer cut by one byte", Bytes(good.begin(), good.end() - 1), stream_failed("truncated trailer")},
        {"no trailer", Bytes(good.begin(), good.end() - 8), stream_failed("truncated trailer")},
        {"stream cut short", Bytes(good.begin(), good.begin() + 40), stream_failed("invalid or truncated deflate data")},
        {"reserved block type", reserved_block, stream_failed("invalid or truncated deflate data")},
        {"stored block LEN/NLEN mismatch", bad_stored, stream_failed("invalid or truncated deflate data")},
        {"header only", Bytes(good.begin(), good.begin() + 10), stream_failed("invalid or truncated deflate data")},
    };
    const Gzip gzip;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The marker byte shows whether a failed call touched the caller's buffer. This matters
        // most for the trailer faults, which are found after content has been produced.
        Bytes out = {0xAA};
        const auto done = gzip.decompress(c.input, out);
        // Must stop the test on unexpected success, because error() may be read only from a failed
        // result.
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), c.message);
        EXPECT_EQ(out, Bytes{0xAA});
        EXPECT_EQ(try_decompress(c.input), c.input);
    }
}

TEST(Gzip, IgnoresIsizeAndWhatFollowsTheMember) {
    const Bytes content = words(100000, 5);
    const Bytes good = member(content);
    // Replaces the last four bytes and leaves the CRC-32 alone, so the content check still passes
    // and ISIZE is the sole difference.
    const auto with_isize = [&](std::uint32_t isize) {
        Bytes z(good.begin(), good.end() - 4);
        put_le32(z, isize);
        return z;
    };
    Bytes last_byte = good;
    last_byte.back() ^= 0x5A;
    const Bytes zeros(8 << 20, 0);

    // The size claims err both ways: 1 for 8388608 bytes of zeros, and 0xFFFFFFFF for a stream
    // made from 100000 bytes. DEFLATE expands at most about 1032 to 1, so the latter could not
    // reach 4 GiB. For the second-member entry, decoding stops after the first and "second" does
    // not appear.
    const struct {
        const char* name;
        Bytes input;
        Bytes content;
    } cases[] = {
        {"last ISIZE byte altered", last_byte, content},
        {"ISIZE zero: the buffer grows", with_isize(0), content},
        {"ISIZE one on 8 MiB of zeros", [&] {
             Bytes z = member(zeros);
             z.resize(z.size() - 4);
             put_le32(z, 1);
             return z;
         }(), zeros},
        {"ISIZE far above what the stream can hold", with_isize(0xFFFFFFFF), content},
        {"trailing bytes", concat(good, text("trailing garbage")), content},
        {"second member", concat(good, member(text("second"))), content},
    };
    const Gzip gzip;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gzip.decompress(c.input), c.content);
        EXPECT_EQ(try_decompress(c.input), c.content);
    }
}

TEST(Gzip, EveryTruncationComesBackUnchanged) {
    const Bytes good = member(words(3000, 6), Fields().with_name("name").with_header_crc());
    const Gzip gzip;
    // Runs from the empty input to one byte short of the whole. That last cut loses just one ISIZE
    // byte and must still fail: the value of ISIZE is ignored, but its presence is required.
    for (std::size_t size = 0; size < good.size(); ++size) {
        SCOPED_TRACE(size);
        const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
        const auto done = gzip.decompress(cut);
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().starts_with(kGzipStartFailed) || done.error().starts_with(kGzipDecompressFailed))
            << done.error();
        EXPECT_EQ(try_decompress(cut), cut);
    }
}

// Damaged members must give a result or a message, never a crash or a read
// outside the input (the sanitizer build watches for that).
TEST(Gzip, SurvivesRandomDamage) {
    const Bytes content = words(4000, 7);
    const Bytes good = member(content, Fields().with_extra({'A', 'B', 2, 0, 9, 9}).with_name("n").with_header_crc());
    // A fixed seed gives the same sequence of damage on each run with the same standard library,
    // so a failing round can be reproduced.
    std::mt19937 rng(8);
    const Gzip gzip;
    for (int round = 0; round < 3000; ++round) {
        Bytes z = good;
        const int edits = std::uniform_int_distribution<int>(1, 4)(rng);
        // Edits may hit the same place twice or write the value already there, so a round can
        // leave the member intact; success is therefore a legal outcome below.
        for (int k = 0; k < edits; ++k) {
            z[std::uniform_int_distribution<std::size_t>(0, z.size() - 1)(rng)] = static_cast<std::uint8_t>(rng());
        }
        // One round in three also cuts the member, to any length from zero to full. The cut
        // follows the edits because they index up to z.size() - 1, which would wrap around on an
        // empty buffer.
        if (round % 3 == 0) z.resize(std::uniform_int_distribution<std::size_t>(0, z.size())(rng));
        const auto done = gzip.decompress(z);
        if (done) {
            // Damage the checks let through (MTIME, the name, ISIZE) must not
            // change the content.
            EXPECT_EQ(*done, content);
            continue;
        }
        EXPECT_TRUE(done.error().starts_with(kGzipStartFailed) || done.error().starts_with(kGzipDecompressFailed))
            << done.error();
        EXPECT_EQ(try_decompress(z), z);
    }
}

// A forged ISIZE must not drive the allocation: 4 MiB of input claiming
// 4 GiB of output inflates under a 1 GiB address-space limit. (Sanitizers
// reserve far more address space than that, so they skip it.)
#if !defined(__SANITIZE_ADDRESS__)
TEST(GzipDeathTest, ForgedSizeHintDoesNotDriveTheAllocation) {
    // Noise hardly compresses, so the member stays near 4 MiB. At about 1032 to 1, 4194304 bytes
    // could expand to 4328521728, just above the claimed 4294967295, so a cap from that ratio
    // alone would not rule the claim out.
    const Bytes content = noise(4u << 20, 5);
    Bytes forged = member(content);
    forged[forged.size() - 4] = 0xFF;  // ISIZE = 0xFFFFFFFF
    forged[forged.size() - 3] = 0xFF;
    forged[forged.size() - 2] = 0xFF;
    forged[forged.size() - 1] = 0xFF;
    // EXPECT_EXIT runs this in a child process, so lowering the limit does not affect the other
    // tests.
    const auto inflate_with_1_gib = [&] {
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = rlim_t{1} << 30;
        // Soft and hard limits are set together, after the input exists, so the cap bears on the
        // decoding and the comparison that follow.
        setrlimit(RLIMIT_AS, &limit);
        auto out = Gzip{}.decompress(forged);
        // Leaves at once, without destructors or exit handlers, and reports through the exit code.
        // An error result or wrong content gives 1.
        std::_Exit(out.has_value() && *out == content ? 0 : 1);
    };
    EXPECT_EXIT(inflate_with_1_gib(), testing::ExitedWithCode(0), "");
}
#endif

// The streaming reader, fed in pieces of every small size, against the
// whole-buffer one: the same content or the same message, for valid members
// with every optional field, damaged ones and every truncation.
Result<Bytes> read_in_pieces(ByteView input, std::size_t piece) {
    auto reader = GzipReader::start();
    if (!reader) return std::unexpected(reader.error());
    Bytes out;
    // Returning an empty Result tells the reader to carry on; the callback copies the bytes
    // because it is handed just a view.
    const GzipReader::Emit keep = [&](ByteView bytes) -> Result<void> {
        out.insert(out.end(), bytes.begin(), bytes.end());
        return {};
    };
    // piece must not be zero, or the loop would not advance. Empty input skips the loop altogether
    // and leaves the verdict to finish().
    for (std::size_t at = 0; at < input.size(); at += piece) {
        if (auto ok = reader->update(input.subspan(at, std::min(piece, input.size() - at)), keep); !ok) {
            return std::unexpected(ok.error());
        }
    }
    // Input that merely stops early need not upset any update call; finish() is where the reader
    // learns that no more is coming.
    if (auto ok = reader->finish(); !ok) return std::unexpected(ok.error());
    return out;
}

TEST(GzipStream, ReadsInPiecesAsTheWholeBufferReaderDoes) {
    const Bytes content = words(20000, 8);
    const Bytes good = member(content, Fields().with_extra({'A', 'B', 2, 0, 9, 9}).with_name("n").with_comment("c").with_header_crc());
    std::vector<std::pair<std::string, Bytes>> inputs = {
        {"plain member", member(content)},
        {"every field", good},
        {"empty extra field", member(content, Fields().with_extra({}))},
        {"trailing bytes", concat(member(content), text("more"))},
        {"not gzip", text("plain text, not gzip at all")},
        {"empty", {}},
    };
    // In this member the extra length is at 10, its payload at 12, the name at 18, the comment at
    // 20, the header CRC at 22 and the stream at 24. The cuts thus fall inside or at the edge of
    // these parts: 11 splits the extra length, 21 leaves the comment without its zero, and 40 is
    // 16 bytes into the stream.
    for (std::size_t size : {0u, 5u, 10u, 11u, 13u, 16u, 18u, 20u, 21u, 40u}) {
        inputs.emplace_back("cut at " + std::to_string(size), Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size)));
    }
    // Cuts 1 to 8 remove part or all of the trailer; 9 also takes the last byte of the stream,
    // where the expected reason changes.
    for (std::size_t cut = 1; cut <= 9; ++cut) {
        inputs.emplace_back("trailer cut by " + std::to_string(cut), Bytes(good.begin(), good.end() - static_cast<std::ptrdiff_t>(cut)));
    }
    // The flips hit the flags, the extra payload, the comment, the header CRC and, at 30 and 200,
    // the compressed data.
    for (std::size_t at : {3u, 12u, 20u, 22u, 30u, 200u}) {
        Bytes damaged = good;
        damaged[at] ^= 0x20;
        inputs.emplace_back("flipped at " + std::to_string(at), damaged);
    }
    Bytes bad_crc = good;
    bad_crc[good.size() - 8] ^= 1;
    inputs.emplace_back("CRC-32 altered", bad_crc);
    const Gzip gzip;
    for (const auto& [name, input] : inputs) {
        SCOPED_TRACE(name);
        const auto whole = gzip.decompress(input);
        // Single bytes split every multi-byte field across calls, while 1 MiB hands over each of
        // these inputs in one call.
        for (std::size_t piece : {1u, 2u, 3u, 7u, 64u, 1u << 20}) {
            SCOPED_TRACE(piece);
            const auto streamed = read_in_pieces(input, piece);
            ASSERT_EQ(streamed.has_value(), whole.has_value()) << (streamed ? "" : streamed.error());
            if (whole) {
                EXPECT_EQ(*streamed, *whole);
            } else {
                // The text must match too, so the streaming reader has to blame the same fault
                // however the input was split.
                EXPECT_EQ(streamed.error(), whole.error());
            }
        }
    }
}

TEST(GzipStream, WritesOneMemberFromPieces) {
    const Bytes content = words(100000, 9);
    for (std::size_t piece : {1u, 1000u, 1u << 20}) {
        SCOPED_TRACE(piece);
        auto writer = GzipWriter::start();
        ASSERT_TRUE(writer.has_value());
        Bytes out;
        for (std::size_t at = 0; at < content.size(); at += piece) {
            ASSERT_TRUE(writer->update(ByteView(content).subspan(at, std::min(piece, content.size() - at)), out));
        }
        // finish() has to come last: the member is not complete until the stream is closed and its
        // trailer appended to out.
        ASSERT_TRUE(writer->finish(out));
        // The fixed header, then what zlib and our own reader read back.
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0x1F, 0x8B, 8, 0}));
        EXPECT_EQ(out[9], 3);
        EXPECT_EQ(zlib_gunzip(out), content);
        EXPECT_EQ(Gzip{}.decompress(out), content);
        // Guards against a writer that flushes on each update: with one-byte pieces, 100000
        // flushes would push the output well past 50000 bytes.
        EXPECT_LT(out.size(), content.size() / 2);
    }
    // Nothing at all is still one whole member.
    auto writer = GzipWriter::start();
    Bytes out;
    // finish() without any update must still write the header, an empty stream and a trailer.
    ASSERT_TRUE(writer->finish(out));
    EXPECT_EQ(Gzip{}.decompress(out), Bytes{});
}

TEST(TryDecompress, ReturnsDataThatIsNotGzipUnchanged) {
    // The third entry has the gzip magic but method 7, and its 19 bytes exceed the 18-byte
    // minimum, so it cannot be turned away for its length.
    const Bytes cases[] = {{}, text("hello"), {0x1F, 0x8B, 0x07, 0, 0, 0, 0, 0, 0, 3, 1, 2, 3, 4, 5, 6, 7, 8, 9}, noise(5000, 9)};
    for (const auto& data : cases) EXPECT_EQ(try_decompress(data), data);
}

TEST(Plain, PassesAnyBytesUnchanged) {
    const Plain plain;
    const Bytes data = noise(1000, 10);
    EXPECT_EQ(plain.compress(data), data);
    EXPECT_EQ(plain.decompress(data), data);
    EXPECT_EQ(plain.compress(Bytes{}), Bytes{});
    // Both directions append to the same buffer: {1} gains 2 and 3 from compress, then 4 from
    // decompress.
    Bytes out = {1};
    ASSERT_TRUE(plain.compress(Bytes{2, 3}, out));
    ASSERT_TRUE(plain.decompress(Bytes{4}, out));
    EXPECT_EQ(out, (Bytes{1, 2, 3, 4}));
}

TEST(Compressors, InitBuildsTheNamedCompressor) {
    // dynamic_cast yields null for any other type, so this checks the concrete class behind the
    // returned pointer and not merely that there is one.
    EXPECT_NE(dynamic_cast<const Plain*>(init(Compressors::Plain).get()), nullptr);
    EXPECT_NE(dynamic_cast<const Gzip*>(init(Compressors::Gzip).get()), nullptr);
}

}  // namespace
}  // namespace vesk::compress
