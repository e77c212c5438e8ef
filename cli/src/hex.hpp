#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vesk::cli {

// `bytes` as lower-case hexadecimal digits, two a byte.
inline std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * bytes.size());
    for (const std::uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0F];
    }
    return text;
}

}  // namespace vesk::cli
