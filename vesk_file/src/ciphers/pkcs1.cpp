#include "ciphers/pkcs1.hpp"

#include <cstdint>

namespace vesk::ciphers::detail {
namespace {

// ---- constant-time helpers: all-ones masks for true, no branches on values ----

inline std::uint64_t value_barrier(std::uint64_t x) noexcept {
    __asm__("" : "+r"(x));
    return x;
}
inline std::uint64_t ct_msb(std::uint64_t x) noexcept { return 0 - (x >> 63); }
inline std::uint64_t ct_is_zero(std::uint64_t x) noexcept {
    return value_barrier(ct_msb(~x & (x - 1)));
}
inline std::uint64_t ct_eq(std::uint64_t a, std::uint64_t b) noexcept { return ct_is_zero(a ^ b); }
inline std::uint64_t ct_lt(std::uint64_t a, std::uint64_t b) noexcept {
    return ct_msb(a ^ ((a ^ b) | ((a - b) ^ b)));
}
inline std::uint64_t ct_select(std::uint64_t mask, std::uint64_t a, std::uint64_t b) noexcept {
    return (mask & a) | (~mask & b);
}
inline std::uint8_t ct_select_u8(std::uint64_t mask, std::uint8_t a, std::uint8_t b) noexcept {
    return static_cast<std::uint8_t>(ct_select(mask, a, b));
}

}  // namespace

std::size_t pkcs1_type2_separator(ByteView em) noexcept {
    std::uint64_t good = ct_is_zero(em[0]) & ct_eq(em[1], 2);
    std::uint64_t found = 0;
    std::uint64_t index = 0;
    for (std::size_t i = 2; i < em.size(); ++i) {
        const std::uint64_t is_zero = ct_is_zero(em[i]);
        index = ct_select(~found & is_zero, i, index);
        found |= is_zero;
    }
    good &= found & ~ct_lt(index, kMinPaddingEnd);
    return static_cast<std::size_t>(ct_select(good, index, 0));
}

void pkcs1_type2_take(std::span<std::uint8_t> em, ByteView fallback,
                      std::span<std::uint8_t> out) noexcept {
    const std::size_t k = em.size();
    const std::size_t want = out.size();
    const std::uint64_t separator = pkcs1_type2_separator(em);
    // The message, k - separator - 1 bytes, must hold `want`: separator <= k - want - 1.
    const std::uint64_t good = ~ct_is_zero(separator) & ~ct_lt(k - want - 1, separator);
    // Move the message to the front by shifting the block left by separator + 1,
    // one power of two at a time, each step applied or not by a mask: the
    // addresses are the same for every shift. Only the first `want` bytes
    // matter, and they come from inside the block whenever `good` holds.
    const std::uint64_t shift = ct_select(good, separator + 1, 0);
    for (std::size_t step = 1; step < k; step <<= 1) {
        const std::uint64_t apply = ~ct_is_zero(shift & step);
        for (std::size_t i = 0; i + step < k; ++i) {
            em[i] = ct_select_u8(apply, em[i + step], em[i]);
        }
    }
    for (std::size_t i = 0; i < want; ++i) out[i] = ct_select_u8(good, em[i], fallback[i]);
}

}  // namespace vesk::ciphers::detail
