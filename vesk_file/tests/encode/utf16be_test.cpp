/*
 * Checks the conversion between UTF-8 and UTF-16BE, first against byte tables written by hand and
 * then against a small second encoder built here from the bit layouts. For random and mixed texts
 * the input and its expected form are built side by side, one character at a time, so the codec is
 * not judged by its own output. The table and random tests send each input through the calls that
 * append to a growing buffer and through those that fill a buffer of the announced size, and both
 * must agree on bytes and messages. The tests share only constants and helpers, so their order
 * does not matter.
 */
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "util/payload.hpp"
#include "vesk_file/encode.hpp"
#include "vesk_file/util/output_sink.hpp"

namespace vesk::encode {
namespace {

// "D8 3D DE 00" -> the four bytes.
Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i < text.size();) {
        // Spaces only separate the pairs for the reader. Each byte needs two digits, because the
        // step below moves two characters whatever stoul() consumed.
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The message for a sequence that no further bytes could repair: `n` is how many bytes of it were
// read as one faulty unit, and `i` is where it starts, not where the fault shows. E2 82 41 gives n
// = 2 and i = 0, although the letter at index 2 is what breaks it.
std::string invalid(int n, std::size_t i) {
    return std::string(kUtf8ReadFailed) + "invalid utf-8 sequence of " + std::to_string(n) +
           " bytes from index " + std::to_string(i);
}

// The message for input that ends inside a sequence which is well formed so far; it carries no
// length, only the index of the lead byte.
std::string incomplete(std::size_t i) {
    return std::string(kUtf8ReadFailed) + "incomplete utf-8 byte sequence from index " + std::to_string(i);
}

// The message for every lone surrogate, high or low. It holds no index, so tests that expect it do
// not check where the fault was found.
const std::string kLone = std::string(kUtf16ReadFailed) + std::string(kLoneSurrogate);

// UTF-8 of `c`, written out from the bit layout.
void put_utf8(Bytes& out, char32_t c) {
    // The branches give the shortest form, as UTF-8 requires. Surrogates are not refused here and
    // would come out as ill-formed three-byte sequences, so callers must keep them away.
    if (c < 0x80) {
        out.push_back(static_cast<std::uint8_t>(c));
    } else if (c < 0x800) {
        // U+00E9, for example: 0xE9 >> 6 is 3, giving C3, and the low six bits are 0x29, giving
        // A9.
        out.push_back(static_cast<std::uint8_t>(0xC0 | (c >> 6)));
        out.push_back(static_cast<std::uint8_t>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<std::uint8_t>(0xE0 | (c >> 12)));
        out.push_back(static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<std::uint8_t>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<std::uint8_t>(0xF0 | (c >> 18)));
        out.push_back(static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<std::uint8_t>(0x80 | (c & 0x3F)));
    }
}

// UTF-16BE of `c`: the unit itself, or a surrogate pair.
void put_utf16be(Bytes& out, char32_t c) {
    std::u16string units;
    if (c < 0x10000) {
        units.push_back(static_cast<char16_t>(c));
    } else {
        // A pair carries the 20 bits left after taking off 0x10000, ten in each half. For U+1F600
        // the rest is 0xF600: the top bits are 0x3D, giving D83D, and the low ten are 0x200,
        // giving DE00.
        units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
        units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
    for (char16_t u : units) {
        // High byte first, which is what makes the result big-endian whatever the machine's own
        // order.
        out.push_back(static_cast<std::uint8_t>(u >> 8));
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    }
}

// decode_into() through a buffer of exactly decoded_size() bytes, which
// AddressSanitizer guards: the result, or the message.
Result<Bytes> decode_exact(const Utf16be& codec, ByteView utf16be) {
    const auto size = Utf16be::decoded_size(utf16be);
    // With no size to be had the buffer is empty, and decode_into() is called all the same: the
    // rejection tests need its message to name the fault in the input, not the size of the buffer.
    Bytes out(size.value_or(0));
    if (auto ok = codec.decode_into(utf16be, out); !ok) return std::unexpected(ok.error());
    return out;
}

// encode_into() through a buffer of exactly encoded_size() bytes.
Result<Bytes> encode_exact(const Utf16be& codec, ByteView utf8) {
    const auto size = Utf16be{}.encoded_size(utf8);
    Bytes out(size.value_or(0));
    if (auto ok = codec.encode_into(utf8, out); !ok) return std::unexpected(ok.error());
    return out;
}

struct Conversion {
    const char* name;
    Bytes utf8;
    Bytes utf16be;
};

TEST(Utf16be, ConvertsBothWays) {
    // The row of edges holds the first and last character of each UTF-8 length and both neighbours
    // of the surrogate range, D7FF and E000. Its last two characters, U+10000 and U+10FFFF, use
    // the extreme pairs D800 DC00 and DBFF DFFF.
    const std::vector<Conversion> cases = {
        {"empty", {}, {}},
        {"letter A", hex("41"), hex("00 41")},
        {"e acute", hex("C3 A9"), hex("00 E9")},
        {"emoji as a surrogate pair", hex("F0 9F 98 80"), hex("D8 3D DE 00")},
        {"U+FEFF is a character, not a byte-order mark", hex("EF BB BF 41"), hex("FE FF 00 41")},
        {"NUL", hex("00"), hex("00 00")},
        {"edges of each length", hex("7F C2 80 DF BF E0 A0 80 ED 9F BF EE 80 80 EF BF BF F0 90 80 80 F4 8F BF BF"),
         hex("00 7F 00 80 07 FF 08 00 D7 FF E0 00 FF FF D8 00 DC 00 DB FF DF FF")},
        // Long enough to take the ASCII block path, with the other forms in between.
        {"blocks", concat(text("0123456789abcdefghij"), hex("C3 A9 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66")),
         concat(hex("00 30 00 31 00 32 00 33 00 34 00 35 00 36 00 37 00 38 00 39 00 61 00 62 00 63 00 64 00 65 00 66"
                    " 00 67 00 68 00 69 00 6A 00 E9"),
                hex("00 30 00 31 00 32 00 33 00 34 00 35 00 36 00 37 00 38 00 39 00 61 00 62 00 63 00 64 00 65 00 66"))},
    };
    const Utf16be codec;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing a Result with plain bytes also fails when the Result holds an error, so
        // success needs no check of its own.
        EXPECT_EQ(codec.encode(c.utf8), c.utf16be);
        EXPECT_EQ(codec.decode(c.utf16be), c.utf8);
        EXPECT_EQ(decode_exact(codec, c.utf16be), c.utf8);
        EXPECT_EQ(encode_exact(codec, c.utf8), c.utf16be);
    }
}

// One ill-formed input and the whole message it must give, prefix included. The input is UTF-8 in
// the encoding test and UTF-16BE in the decoding test.
struct Rejection {
    const char* name;
    Bytes input;
    std::string message;
};

TEST(Utf16be, EncodeRejectsIllFormedUtf8) {
    // Running out of input counts as incomplete only if more bytes could have finished the
    // sequence. E2 82 at the end is incomplete, whereas C1 is invalid even as the last byte, since
    // no well-formed sequence starts with it.
    const std::vector<Rejection> cases = {
        {"encoded surrogate", hex("ED A0 80"), invalid(1, 0)},
        {"overlong NUL", hex("C0 80"), invalid(1, 0)},
        {"overlong three-byte form", hex("E0 80 80"), invalid(1, 0)},
        {"overlong four-byte form", hex("F0 8F BF BF"), invalid(1, 0)},
        {"above U+10FFFF", hex("F4 90 80 80"), invalid(1, 0)},
        {"lead byte F5", hex("F5 80 80 80"), invalid(1, 0)},
        {"lone continuation byte", hex("41 80"), invalid(1, 1)},
        {"byte FF after a letter", hex("61 FF"), invalid(1, 1)},
        {"three-byte sequence cut by a letter", hex("E2 82 41"), invalid(2, 0)},
        {"four-byte sequence cut by a letter", hex("F0 9F 98 41"), invalid(3, 0)},
        {"two-byte lead then a letter", hex("C3 41"), invalid(1, 0)},
        {"three-byte sequence cut by the end", hex("61 E2 82"), incomplete(1)},
        {"four-byte sequence cut by the end", hex("F0 9F 98"), incomplete(0)},
        {"lead byte alone at the end", hex("41 C3"), incomplete(1)},
        {"ED alone at the end", hex("ED"), incomplete(0)},
        {"invalid lead at the end is not incomplete", hex("C1"), invalid(1, 0)},
        // The index counts bytes of the whole input, also after ASCII blocks
        // and multi-byte characters.
        {"after ASCII blocks", concat(text("abcdefghijklmnopqrstuvwxyz0123456789"), hex("FF")), invalid(1, 36)},
        {"after an emoji in a block's reach", concat(hex("F0 9F 98 80"), concat(text("0123456789abcdefghij"), hex("E2 82"))),
         incomplete(24)},
        {"first fault wins", hex("C3 A9 80 FF"), invalid(1, 2)},
    };
    const Utf16be codec;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two bytes already in the output show whether a failed call leaves behind part of what it
        // converted before the fault.
        Bytes out = hex("AA BB");
        const auto done = codec.encode(c.input, out);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), c.message);
        EXPECT_EQ(out, hex("AA BB")) << "output must keep its former contents";
        EXPECT_EQ(encode_exact(codec, c.input), std::unexpected(c.message));
    }
}

TEST(Utf16be, DecodeRejectsOddLengthAndLoneSurrogates) {
    const std::string odd(kOddUtf16Length);
    // The length is judged before the units: the single byte D8 could begin a high surrogate, yet
    // it must be reported as an odd length.
    const std::vector<Rejection> cases = {
        {"odd length", hex("00 41 00"), odd},
        {"one byte", hex("D8"), odd},
        {"high surrogate at the end", hex("D8 3D"), kLone},
        {"low surrogate alone", hex("DC 00"), kLone},
        {"high surrogate before a letter", hex("D8 3D 00 41"), kLone},
        {"two high surrogates", hex("D8 3D D8 3D DE 00"), kLone},
        {"low before high", hex("DE 00 D8 3D"), kLone},
        {"after ASCII blocks", concat(hex("00 41 00 42 00 43 00 44 00 45 00 46 00 47 00 48 00 49"), hex("DF FF")), kLone},
    };
    const Utf16be codec;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out = hex("AA BB");
        const auto done = codec.decode(c.input, out);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), c.message);
        EXPECT_EQ(out, hex("AA BB")) << "output must keep its former contents";
        EXPECT_EQ(decode_exact(codec, c.input), std::unexpected(c.message));
    }
}

// Unlike decode(), which appends, decode_into() must be given exactly the decoded size. One byte
// too many is already an error, so the caller is not left with an unwritten tail.
TEST(Utf16be, DecodeIntoRefusesABufferOfAnotherSize) {
    const Utf16be codec;
    Bytes out(4);  // "Aé" takes three bytes
    const auto done = codec.decode_into(hex("00 41 00 E9"), out);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), std::string(kUtf16ReadFailed) + std::string(kOutputSizeMismatch));
}

TEST(Utf16be, AppendsToExistingOutput) {
    const Utf16be codec;
    Bytes out = hex("AA");
    ASSERT_TRUE(codec.encode(hex("C3 A9"), out));
    ASSERT_TRUE(codec.decode(hex("00 41"), out));
    EXPECT_EQ(out, hex("AA 00 E9 41"));
}

// Random text: runs of ASCII of every length (to cross block boundaries)
// mixed with characters of every UTF-8 length, the range edges included.
char32_t random_char(std::mt19937& rng) {
    static constexpr char32_t kEdges[] = {0x00,   0x7F,   0x80,    0x7FF,   0x800,    0xD7FF,
                                          0xE000, 0xFFFD, 0xFEFF, 0xFFFF, 0x10000, 0x10FFFF};
    // Six draws in ten fall to printable ASCII, which makes the runs; the edges and the three
    // longer forms get one in ten each.
    switch (std::uniform_int_distribution<int>(0, 9)(rng)) {
        case 0:
            return kEdges[std::uniform_int_distribution<std::size_t>(0, std::size(kEdges) - 1)(rng)];
        case 1:
            return std::uniform_int_distribution<char32_t>(0x80, 0x7FF)(rng);
        case 2: {
            // The range is drawn 0x800 short and the upper part moved up, so the surrogates are
            // stepped over without drawing again: 0xD800 becomes 0xE000 and 0xF7FF becomes 0xFFFF.
            char32_t c = std::uniform_int_distribution<char32_t>(0x800, 0xFFFF - 0x800)(rng);
            return c >= 0xD800 ? c + 0x800 : c;  // skip the surrogates
        }
        case 3:
            return std::uniform_int_distribution<char32_t>(0x10000, 0x10FFFF)(rng);
        default:
            return std::uniform_int_distribution<char32_t>(0x20, 0x7E)(rng);
    }
}

TEST(Utf16be, RoundTripsRandomText) {
    // A fixed seed repeats the same texts on each run with the same standard library, so the round
    // number in the trace is enough to find a failure again.
    std::mt19937 rng(20240611);
    const Utf16be codec;
    for (int round = 0; round < 300; ++round) {
        Bytes utf8;
        Bytes utf16be;
        // Zero is in the range, so empty text is tried as well.
        const int chars = std::uniform_int_distribution<int>(0, 200)(rng);
        for (int k = 0; k < chars; ++k) {
            const char32_t c = random_char(rng);
            put_utf8(utf8, c);
            put_utf16be(utf16be, c);
        }
        SCOPED_TRACE(round);
        const auto encoded = codec.encode(utf8);
        ASSERT_TRUE(encoded) << encoded.error();
        EXPECT_EQ(*encoded, utf16be);
        const auto decoded = codec.decode(*encoded);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(*decoded, utf8);
        EXPECT_EQ(Utf16be::decoded_size(*encoded), utf8.size());
        EXPECT_EQ(Utf16be{}.encoded_size(utf8), utf16be.size());
        EXPECT_EQ(encode_exact(codec, utf8), utf16be);
        EXPECT_EQ(decode_exact(codec, *encoded), utf8);
    }
}

// Any even-length input either fails with the lone-surrogate message or
// decodes to text that encodes back to exactly the same units.
TEST(Utf16be, DecodeOfArbitraryUnitsIsExactOrRejected) {
    std::mt19937 rng(7);
    // A third of these units are surrogates, from both ends of the high and low ranges; the others
    // sit at the borders of the UTF-8 lengths and next to the surrogates.
    static constexpr std::uint16_t kUnits[] = {0x0041, 0x00E9, 0x07FF, 0x0800, 0xD7FF, 0xD800,
                                               0xDBFF, 0xDC00, 0xDFFF, 0xE000, 0xFFFF, 0x0000};
    const Utf16be codec;
    int accepted = 0;
    for (int round = 0; round < 2000; ++round) {
        Bytes input;
        const int units = std::uniform_int_distribution<int>(0, 12)(rng);
        for (int k = 0; k < units; ++k) {
            const std::uint16_t u = kUnits[std::uniform_int_distribution<std::size_t>(0, std::size(kUnits) - 1)(rng)];
            input.push_back(static_cast<std::uint8_t>(u >> 8));
            input.push_back(static_cast<std::uint8_t>(u & 0xFF));
        }
        SCOPED_TRACE(round);
        const auto decoded = codec.decode(input);
        // Compares two Results, so both calls must give the same bytes or fail with the same
        // message.
        EXPECT_EQ(decode_exact(codec, input), decoded);
        if (!decoded) {
            // Units are pushed as two bytes each, so the length is even and a lone surrogate is
            // the only fault possible.
            EXPECT_EQ(decoded.error(), kLone);
            continue;
        }
        ++accepted;
        EXPECT_EQ(codec.encode(*decoded), input);
    }
    // Without this count the test would pass even if decode() refused every input.
    EXPECT_GT(accepted, 100);
}

// Blocks of one- and two-byte characters in every order, the edges of the
// two-byte range among them, each starting at a two-byte character (where
// the decoder takes eight units at once) and followed by ASCII.
TEST(Utf16be, DecodesEveryMixOfOneAndTwoByteCharacters) {
    static constexpr char32_t kTwoByte[] = {0x80, 0xE9, 0x3A9, 0x7FF};
    const Utf16be codec;
    // Each bit of the mask picks one of eight positions: set for an ASCII letter, clear for a
    // two-byte character. Mask 5 puts 'a' and 'c' at positions 0 and 2 and two-byte characters at
    // the other six.
    for (std::size_t mask = 0; mask < 256; ++mask) {
        Bytes utf8;
        Bytes utf16be;
        // The shift moves the two-byte characters along, so a position meets different ones:
        // position 0 gets 0x80, then 0xE9, then 0x3A9.
        for (std::size_t shift = 0; shift < 3; ++shift) {
            put_utf8(utf8, 0xE7);
            put_utf16be(utf16be, 0xE7);
            for (std::size_t k = 0; k < 8; ++k) {
                const char32_t c = ((mask >> k) & 1) != 0 ? U'a' + static_cast<char32_t>(k) : kTwoByte[(k + shift) % 4];
                put_utf8(utf8, c);
                put_utf16be(utf16be, c);
            }
        }
        for (int k = 0; k < 9; ++k) {
            put_utf8(utf8, U'z');
            put_utf16be(utf16be, U'z');
        }
        SCOPED_TRACE(mask);
        EXPECT_EQ(codec.decode(utf16be), utf8);
        EXPECT_EQ(decode_exact(codec, utf16be), utf8);
    }
}

// A text large enough that decode_to shares it between two cores: the same
// output and the same message as the decoder of one piece, with a pair
// across the middle and faults on either side of it and at it.
TEST(Utf16be, DecodeToInTwoHalvesMatchesTheWholeDecode) {
    // "A😀é" an odd number of times: the middle unit is a pair's low half.
    const Bytes pattern = hex("00 41 D8 3D DE 00 00 E9");
    // An odd count puts the middle inside a pattern: 1,048,653 patterns of four units make
    // 4,194,612 units, and half of that, 2,097,306, leaves 2 when divided by 4, which is the unit
    // DE00. Changing the pattern or the count can move the pair away from the middle.
    constexpr std::size_t kRepeats = (std::size_t{1} << 20) + 77;
    Bytes base;
    base.reserve(pattern.size() * kRepeats + 1);
    for (std::size_t k = 0; k < kRepeats; ++k) base.insert(base.end(), pattern.begin(), pattern.end());
    const std::size_t middle = base.size() / 4;  // in units
    // Returns a changed copy, so each case carries a single altered unit and `base` stays whole
    // for the next one.
    auto with_unit = [&](std::size_t unit, std::uint16_t value) {
        Bytes changed = base;
        changed[2 * unit] = static_cast<std::uint8_t>(value >> 8);
        changed[2 * unit + 1] = static_cast<std::uint8_t>(value);
        return changed;
    };
    Bytes odd = base;
    odd.push_back(0x41);
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"pair across the middle", base},
        {"its high half gone", with_unit(middle - 1, 0x0042)},
        {"two high halves at the middle", with_unit(middle, 0xD83D)},
        {"fault early", with_unit(2, 0x0041)},
        {"fault late", with_unit(base.size() / 2 - 2, 0x0041)},
        {"odd length", odd},
    };
    const Utf16be codec;
    for (const auto& [name, input] : cases) {
        SCOPED_TRACE(name);
        const auto whole = codec.decode(input);
        BytesSink sink;
        const auto done = codec.decode_to(Payload::borrowed(input), sink);
        ASSERT_EQ(done.has_value(), whole.has_value());
        if (whole) {
            // The sink is committed before its bytes are taken, and only after a decode that
            // succeeded.
            sink.commit();
            EXPECT_EQ(sink.take(), *whole);
        } else {
            EXPECT_EQ(done.error(), whole.error());
        }
    }
}

TEST(Plain, PassesAnyBytesUnchanged) {
    // The second and third inputs would be refused by the other codec, as ill-formed UTF-8 and as
    // UTF-16 of odd length; here they must pass both ways.
    const Bytes cases[] = {{}, hex("FF FE 00 C0 80 ED A0 80"), hex("D8 3D 41"), text("plain text")};
    const Plain codec;
    for (const auto& bytes : cases) {
        EXPECT_EQ(codec.encode(bytes), bytes);
        EXPECT_EQ(codec.decode(bytes), bytes);
    }
    Bytes out = hex("01");
    ASSERT_TRUE(codec.encode(hex("02 03"), out));
    ASSERT_TRUE(codec.decode(hex("04"), out));
    EXPECT_EQ(out, hex("01 02 03 04"));
}

TEST(Encoders, InitBuildsTheNamedEncoder) {
    const auto plain = init(Encoders::Plain);
    const auto utf16be = init(Encoders::Utf16be);
    // dynamic_cast gives null for an object of another class, and for an empty pointer too, so
    // this checks both that something was built and that it is of the right type.
    EXPECT_NE(dynamic_cast<const Plain*>(plain.get()), nullptr);
    EXPECT_NE(dynamic_cast<const Utf16be*>(utf16be.get()), nullptr);
}

}  // namespace
}  // namespace vesk::encode
