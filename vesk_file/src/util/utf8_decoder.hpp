#pragma once
// The one UTF-8 decoder of the library. utf8::validate runs it with a sink
// that keeps nothing; the UTF-16BE encoder runs it with a sink that writes
// code units, so text is checked and converted in a single pass.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vesk_file/util/bytes.hpp"
#include "vesk_file/util/result.hpp"

namespace vesk::utf8::detail {

inline constexpr std::size_t kAsciiBlock = 16;

// Bit k is set when byte k of the kAsciiBlock bytes at `p` is not ASCII.
inline unsigned non_ascii_mask(const std::uint8_t* p) noexcept {
#if defined(__SSE2__)
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_loadu_si128(static_cast<const __m128i*>(static_cast<const void*>(p)))));
#else
    unsigned mask = 0;
    for (std::size_t k = 0; k < kAsciiBlock; ++k) mask |= static_cast<unsigned>(p[k] >> 7) << k;
    return mask;
#endif
}

// The reason text for the ill-formed data that starts at `index` (a byte the
// decoder could not accept as the start of a well-formed sequence). The text
// names the index `offset + index`: `data` may be a piece of a longer text
// that starts `offset` bytes in. The reason depends on up to four bytes from
// `index`; with fewer left in `data`, it assumes the text ends there.
std::string describe_fault(ByteView data, std::size_t index, std::uint64_t offset = 0);

// Up to eight characters of one to three bytes at the start of the 16
// bytes at `p`, at once: when they are all well-formed, their UTF-16 code
// units go to `units` (count of them in `count`) and the bytes they span are
// returned. 0 means nothing was taken (a fault, a four-byte character, or a
// processor without the shuffles it needs); the caller then goes one
// character at a time, which also finds any fault and its reason.
std::size_t decode_block(const std::uint8_t* p, std::uint16_t (&units)[8], std::size_t& count) noexcept;

// Decodes `data` as UTF-8 (RFC 3629) and hands every character to `sink`:
//   sink.ascii(p, k)  the k ASCII characters at p (1 <= k <= kAsciiBlock);
//                     all kAsciiBlock bytes at p are readable, so the sink
//                     may convert the whole block and keep only k;
//   sink.units(u, k)  k characters (k <= 8) up to U+FFFF, as UTF-16 code
//                     units u[0..k); all 8 of u are readable;
//   sink.scalar(c)    any one character, U+0000..U+10FFFF.
// Returns the index of the first fault, or data.size() when there is none;
// the sink has then seen every character before that index.
template <class Sink>
[[gnu::always_inline]] inline std::size_t decode_prefix(ByteView data, Sink& sink) {
    const std::uint8_t* const p = data.data();
    const std::size_t n = data.size();
    std::size_t i = 0;
    while (i < n) {
        // Block by block while 16 bytes remain: whole ASCII blocks at once,
        // other blocks a few characters at once where decode_block can.
        if (n - i >= kAsciiBlock) {
            const unsigned mask = non_ascii_mask(p + i);
            if (mask == 0) {
                sink.ascii(p + i, kAsciiBlock);
                i += kAsciiBlock;
                continue;
            }
            std::uint16_t units[8];
            std::size_t count = 0;
            if (const std::size_t taken = decode_block(p + i, units, count); taken != 0) {
                sink.units(units, count);
                i += taken;
                continue;
            }
            if (const auto k = static_cast<std::size_t>(std::countr_zero(mask)); k != 0) {
                // The ASCII bytes before the block's first other byte.
                sink.ascii(p + i, k);
                i += k;
                continue;
            }
        }
        const std::uint32_t b0 = p[i];
        if (b0 < 0x80) {
            sink.scalar(b0);
            ++i;
            continue;
        }
        // One rule per length; anything else goes to describe_fault, which
        // says why.
        if (b0 < 0xE0) {
            // C2..DF 80..BF; C0 and C1 would be overlong.
            if (b0 < 0xC2 || n - i < 2) break;
            const std::uint32_t b1 = p[i + 1];
            if ((b1 & 0xC0) != 0x80) break;
            sink.scalar(((b0 & 0x1F) << 6) | (b1 & 0x3F));
            i += 2;
        } else if (b0 < 0xF0) {
            // E0..EF and two continuation bytes, not overlong (below U+0800)
            // and not a surrogate.
            if (n - i < 3) break;
            const std::uint32_t b1 = p[i + 1];
            const std::uint32_t b2 = p[i + 2];
            if (((b1 & 0xC0) != 0x80) || ((b2 & 0xC0) != 0x80)) break;
            const std::uint32_t c = ((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
            if (c < 0x800 || (c & 0xF800) == 0xD800) break;
            sink.scalar(c);
            i += 3;
        } else {
            // F0..F4 and three continuation bytes, from U+10000 to U+10FFFF.
            if (b0 > 0xF4 || n - i < 4) break;
            const std::uint32_t b1 = p[i + 1];
            const std::uint32_t b2 = p[i + 2];
            const std::uint32_t b3 = p[i + 3];
            if (((b1 & 0xC0) != 0x80) || ((b2 & 0xC0) != 0x80) || ((b3 & 0xC0) != 0x80)) break;
            const std::uint32_t c =
                ((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((b2 & 0x3F) << 6) | (b3 & 0x3F);
            if (c < 0x10000 || c > 0x10FFFF) break;
            sink.scalar(c);
            i += 4;
        }
    }
    return i;
}

// The same, stopping at the first fault with describe_fault's text.
template <class Sink>
[[gnu::always_inline]] inline Result<void> decode(ByteView data, Sink& sink) {
    const std::size_t i = decode_prefix(data, sink);
    if (i == data.size()) return {};
    return fail(describe_fault(data, i));
}

}  // namespace vesk::utf8::detail
