#include "vesk_file/util/utf8.hpp"

#include <string>

#include "utf8_decoder.hpp"

namespace vesk::utf8 {

namespace detail {

// Spelled out from the table of well-formed byte sequences in the Unicode
// Standard (lead byte, allowed range of the second byte, sequence length),
// independently of the decoder's arithmetic, so the reason can name the
// maximal subpart: the longest prefix of a well-formed sequence at `index`.
std::string describe_fault(ByteView data, std::size_t index) {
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
            return "incomplete utf-8 byte sequence from index " + std::to_string(index);
        }
        const std::uint8_t byte = data[index + valid];
        if (byte < low || byte > high) break;
        low = 0x80;
        high = 0xBF;
        ++valid;
    }
    return "invalid utf-8 sequence of " + std::to_string(valid) + " bytes from index " +
           std::to_string(index);
}

}  // namespace detail

namespace {

// Keeps nothing: validation alone.
struct Discard {
    void ascii(const std::uint8_t*, std::size_t) noexcept {}
    void scalar(std::uint32_t) noexcept {}
};

}  // namespace

Result<void> validate(ByteView data) {
    Discard sink;
    return detail::decode(data, sink);
}

}  // namespace vesk::utf8
