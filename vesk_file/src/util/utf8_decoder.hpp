#pragma once
// The one UTF-8 decoder of the library. utf8::validate runs it with a sink
// that keeps nothing; the UTF-16BE encoder runs it with a sink that writes
// code units, so text is checked and converted in a single pass.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "vesk_file/util/bytes.hpp"
#include "vesk_file/util/result.hpp"

namespace vesk::utf8::detail {

inline constexpr std::size_t kAsciiBlock = 16;

// True when the kAsciiBlock bytes at `p` are all below 0x80.
inline bool is_ascii_block(const std::uint8_t* p) noexcept {
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, p, sizeof a);
    std::memcpy(&b, p + sizeof a, sizeof b);
    return ((a | b) & 0x8080808080808080u) == 0;
}

// The reason text for the ill-formed data that starts at `index` (a byte the
// decoder could not accept as the start of a well-formed sequence).
std::string describe_fault(ByteView data, std::size_t index);

// Decodes `data` as UTF-8 (RFC 3629) and hands every character to `sink`:
//   sink.ascii_block(p)  kAsciiBlock ASCII bytes at p, as kAsciiBlock characters;
//   sink.bmp(c)          one character up to U+FFFF;
//   sink.supplementary(c) one character from U+10000 to U+10FFFF.
// Stops at the first fault with describe_fault's text; the sink has then seen
// every character before the fault.
template <class Sink>
Result<void> decode(ByteView data, Sink& sink) {
    const std::uint8_t* const p = data.data();
    const std::size_t n = data.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint32_t b0 = p[i];
        if (b0 < 0x80) {
            if (n - i >= kAsciiBlock && is_ascii_block(p + i)) {
                sink.ascii_block(p + i);
                i += kAsciiBlock;
            } else {
                sink.bmp(b0);
                ++i;
            }
            continue;
        }
        // Each branch accepts exactly the well-formed sequences of its length;
        // anything else goes to describe_fault, which says why.
        if (b0 < 0xE0) {
            // C2..DF 80..BF; C0 and C1 would be overlong.
            if (b0 < 0xC2 || n - i < 2) break;
            const std::uint32_t b1 = p[i + 1];
            if ((b1 & 0xC0) != 0x80) break;
            sink.bmp(((b0 & 0x1F) << 6) | (b1 & 0x3F));
            i += 2;
        } else if (b0 < 0xF0) {
            // E0..EF and two continuation bytes, not overlong (below U+0800)
            // and not a surrogate (U+D800..U+DFFF).
            if (n - i < 3) break;
            const std::uint32_t b1 = p[i + 1];
            const std::uint32_t b2 = p[i + 2];
            if (((b1 & 0xC0) != 0x80) || ((b2 & 0xC0) != 0x80)) break;
            const std::uint32_t c = ((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
            if (c < 0x800 || (c & 0xF800) == 0xD800) break;
            sink.bmp(c);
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
            sink.supplementary(c);
            i += 4;
        }
    }
    if (i == n) return {};
    return fail(describe_fault(data, i));
}

}  // namespace vesk::utf8::detail
