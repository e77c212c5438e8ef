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
// decoder could not accept as the start of a well-formed sequence).
std::string describe_fault(ByteView data, std::size_t index);

// Decodes `data` as UTF-8 (RFC 3629) and hands every character to `sink`:
//   sink.ascii(p, k)  the k ASCII characters at p (1 <= k <= kAsciiBlock);
//                     all kAsciiBlock bytes at p are readable, so the sink
//                     may convert the whole block and keep only k;
//   sink.scalar(c)    any one character, U+0000..U+10FFFF.
// Stops at the first fault with describe_fault's text; the sink has then seen
// every character before the fault.
template <class Sink>
[[gnu::always_inline]] inline Result<void> decode(ByteView data, Sink& sink) {
    const std::uint8_t* const p = data.data();
    const std::size_t n = data.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint32_t b0 = p[i];
        if (b0 < 0x80) {
            if (n - i >= kAsciiBlock) {
                // Whole ASCII blocks, then the ASCII bytes at the start of the
                // block that ends the run.
                do {
                    const unsigned mask = non_ascii_mask(p + i);
                    if (mask != 0) {
                        const auto k = static_cast<std::size_t>(std::countr_zero(mask));
                        if (k != 0) sink.ascii(p + i, k);
                        i += k;
                        break;
                    }
                    sink.ascii(p + i, kAsciiBlock);
                    i += kAsciiBlock;
                } while (n - i >= kAsciiBlock);
            } else {
                sink.scalar(b0);
                ++i;
            }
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
    if (i == n) return {};
    return fail(describe_fault(data, i));
}

}  // namespace vesk::utf8::detail
