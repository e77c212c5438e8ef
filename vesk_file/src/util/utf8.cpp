#include "util/utf8.hpp"

#include <array>
#include <bit>
#include <string>

#include "util/utf8_decoder.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#define VESK_UTF8_BLOCKS 1
#endif

namespace vesk::utf8 {

namespace detail {

// Spelled out from the table of well-formed byte sequences in the Unicode
// Standard (lead byte, allowed range of the second byte, sequence length),
// independently of the decoder's arithmetic, so the reason can name the
// maximal subpart: the longest prefix of a well-formed sequence at `index`.
std::string describe_fault(ByteView data, std::size_t index, std::uint64_t offset) {
    const std::uint8_t lead = data[index];
    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // below would be overlong
        if (lead == 0xED) high = 0x9F;  // above would be a surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // below would be overlong
        if (lead == 0xF4) high = 0x8F;  // above would pass U+10FFFF
    }
    // Not a lead byte (ASCII never reaches here): a continuation byte, C0, C1 or F5..FF.
    std::size_t valid = 1;
    while (valid < length) {
        if (index + valid >= data.size()) {
            return "incomplete utf-8 byte sequence from index " + std::to_string(offset + index);
        }
        const std::uint8_t byte = data[index + valid];
        if (byte < low || byte > high) break;
        low = 0x80;
        high = 0xBF;
        ++valid;
    }
    return "invalid utf-8 sequence of " + std::to_string(valid) + " bytes from index " +
           std::to_string(offset + index);
}

#if defined(VESK_UTF8_BLOCKS)

namespace {

// For each pattern of character ends in the first 12 bytes of a block (bit j
// set when byte j ends a character), how to gather the leading characters
// into vector lanes with one byte shuffle: eight 16-bit lanes when they are
// all of one or two bytes, or four 32-bit lanes for one to three bytes,
// whichever takes more characters. Each lane holds its character's bytes
// last byte first, zero-padded (shuffle index 0x80 gives a zero byte).
struct Gather {
    std::array<std::uint8_t, 16> shuffle;
    std::uint8_t bytes;       // bytes the characters span; 0: neither form applies
    std::uint8_t characters;
    bool wide;                // 32-bit lanes
};

const std::array<Gather, 4096>& gathers() {
    static const auto table = [] {
        std::array<Gather, 4096> t{};
        for (unsigned ends = 0; ends < 4096; ++ends) {
            std::array<unsigned, 12> length{};
            unsigned count = 0;
            unsigned start = 0;
            for (unsigned j = 0; j < 12; ++j) {
                if (ends & (1u << j)) {
                    length[count++] = j + 1 - start;
                    start = j + 1;
                }
            }
            unsigned narrow = 0;
            while (narrow < 8 && narrow < count && length[narrow] <= 2) ++narrow;
            unsigned wide = 0;
            while (wide < 4 && wide < count && length[wide] <= 3) ++wide;
            Gather& g = t[ends];
            g.shuffle.fill(0x80);
            g.wide = wide > narrow;
            g.characters = static_cast<std::uint8_t>(g.wide ? wide : narrow);
            const unsigned lane = g.wide ? 4 : 2;
            unsigned first = 0;
            for (unsigned k = 0; k < g.characters; ++k) {
                const unsigned last = first + length[k] - 1;
                for (unsigned b = 0; b < length[k]; ++b) {
                    g.shuffle[lane * k + b] = static_cast<std::uint8_t>(last - b);
                }
                first = last + 1;
            }
            g.bytes = static_cast<std::uint8_t>(first);
        }
        return t;
    }();
    return table;
}

__m128i splat16(int v) { return _mm_set1_epi16(static_cast<std::int16_t>(v)); }
__m128i splat32(int v) { return _mm_set1_epi32(v); }

[[gnu::target("ssse3")]] std::size_t decode_block_ssse3(const std::uint8_t* p, std::uint16_t (&units)[8],
                                                         std::size_t& count) noexcept {
    const __m128i in = _mm_loadu_si128(static_cast<const __m128i*>(static_cast<const void*>(p)));
    // Continuation bytes are 0x80..0xBF, below 0xC0 as signed bytes.
    const auto continuation = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmplt_epi8(in, _mm_set1_epi8(static_cast<char>(0xC0)))));
    if (continuation & 1) return 0;  // not at the start of a character
    const Gather& g = gathers()[~(continuation >> 1) & 0xFFF];
    if (g.bytes == 0) return 0;
    const __m128i lanes = _mm_shuffle_epi8(
        in, _mm_loadu_si128(static_cast<const __m128i*>(static_cast<const void*>(g.shuffle.data()))));
    const __m128i zero = _mm_setzero_si128();
    // Lanes past the last character are zero and pass as ASCII. Every other
    // lane holds one lead byte and, through the way the ends were found,
    // only continuation bytes after it; what remains to check is that the
    // lead fits the length and the value is neither overlong nor a surrogate.
    __m128i value;
    __m128i valid;
    if (!g.wide) {
        // 00 0xxxxxxx, or 110yyyyy 10xxxxxx with yyyyy above 00001.
        const __m128i one = _mm_cmpeq_epi16(_mm_and_si128(lanes, splat16(0xFF80)), zero);
        const __m128i two = _mm_andnot_si128(_mm_cmpeq_epi16(_mm_and_si128(lanes, splat16(0x1E00)), zero),
                                             _mm_cmpeq_epi16(_mm_and_si128(lanes, splat16(0xE0C0)), splat16(0xC080)));
        valid = _mm_or_si128(one, two);
        value = _mm_or_si128(_mm_and_si128(lanes, splat16(0x7F)),
                             _mm_srli_epi16(_mm_and_si128(lanes, splat16(0x1F00)), 2));
    } else {
        const __m128i one = _mm_cmpeq_epi32(_mm_and_si128(lanes, splat32(static_cast<int>(0xFFFFFF80))), zero);
        const __m128i two = _mm_andnot_si128(_mm_cmpeq_epi32(_mm_and_si128(lanes, splat32(0x1E00)), zero),
                                             _mm_cmpeq_epi32(_mm_and_si128(lanes, splat32(static_cast<int>(0xFFFFE0C0))),
                                                             splat32(0xC080)));
        const __m128i wide_value = _mm_or_si128(
            _mm_or_si128(_mm_and_si128(lanes, splat32(0x7F)), _mm_srli_epi32(_mm_and_si128(lanes, splat32(0x3F00)), 2)),
            _mm_srli_epi32(_mm_and_si128(lanes, splat32(0x0F0000)), 4));
        // 1110zzzz 10yyyyyy 10xxxxxx from U+0800, outside U+D800..U+DFFF.
        const __m128i three = _mm_andnot_si128(
            _mm_cmpeq_epi32(_mm_and_si128(wide_value, splat32(0xF800)), splat32(0xD800)),
            _mm_and_si128(_mm_cmpeq_epi32(_mm_and_si128(lanes, splat32(static_cast<int>(0xFFF0C0C0))),
                                          splat32(0xE08080)),
                          _mm_cmpgt_epi32(wide_value, splat32(0x7FF))));
        valid = _mm_or_si128(_mm_or_si128(one, two), three);
        // Values below 0x10000: sign-extend from 16 bits so the signed pack keeps them exactly.
        const __m128i extended = _mm_srai_epi32(_mm_slli_epi32(wide_value, 16), 16);
        value = _mm_packs_epi32(extended, extended);
    }
    if (_mm_movemask_epi8(valid) != 0xFFFF) return 0;
    _mm_storeu_si128(static_cast<__m128i*>(static_cast<void*>(units)), value);
    count = g.characters;
    return g.bytes;
}

}  // namespace

std::size_t decode_block(const std::uint8_t* p, std::uint16_t (&units)[8], std::size_t& count) noexcept {
    static const bool usable = __builtin_cpu_supports("ssse3");
    return usable ? decode_block_ssse3(p, units, count) : 0;
}

#else

std::size_t decode_block(const std::uint8_t*, std::uint16_t (&)[8], std::size_t&) noexcept { return 0; }

#endif

}  // namespace detail

namespace {

// Keeps nothing: validation alone.
struct Discard {
    void ascii(const std::uint8_t*, std::size_t) noexcept {}
    void scalar(std::uint32_t) noexcept {}
    void units(const std::uint16_t*, std::size_t) noexcept {}
};

}  // namespace

Result<void> validate(ByteView data) {
    Discard sink;
    return detail::decode(data, sink);
}

}  // namespace vesk::utf8
