#include "util/base64.hpp"

#include <array>

namespace vesk::base64 {
namespace {

constexpr std::uint8_t kBad = 0xFF;
constexpr std::uint8_t kPad = 0xFE;

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> table{};
    table.fill(kBad);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    table['='] = kPad;
    return table;
}

constexpr std::array<std::uint8_t, 256> kTable = make_table();

}  // namespace

Result<void> Decoder::update(std::string_view chunk) {
    for (const char ch : chunk) {
        const std::uint8_t value = kTable[static_cast<std::uint8_t>(ch)];
        if (value == kBad) return fail(kInvalidEncoding);
        if (padding_ > 0) {
            // Only the "=" that completes the padded group may follow; the
            // padded group is the last one.
            if (value != kPad || filled_ == 0) return fail(kInvalidEncoding);
        } else if (value == kPad) {
            // "=" may stand only for the third and fourth characters of a group.
            if (filled_ < 2) return fail(kInvalidEncoding);
        }
        if (value == kPad) {
            ++padding_;
        } else {
            group_ = (group_ << 6) | value;
        }
        if (++filled_ < 4) continue;

        // A whole group: 3 bytes, or 1 or 2 when padded, whose unused low bits
        // must be zero so that every byte string has one encoding only.
        const std::size_t count = 3 - padding_;
        std::uint32_t bits = group_;
        if (padding_ == 2) {
            if ((bits & 0x0F) != 0) return fail(kInvalidEncoding);
            bits <<= 12;  // 2 characters: 12 bits, one byte on top
        } else if (padding_ == 1) {
            if ((bits & 0x03) != 0) return fail(kInvalidEncoding);
            bits <<= 6;  // 3 characters: 18 bits, two bytes on top
        }
        if (out_.size() - written_ < count) return fail(kInvalidLength);
        for (std::size_t k = 0; k < count; ++k) {
            out_[written_++] = static_cast<std::uint8_t>(bits >> (16 - 8 * k));
        }
        group_ = 0;
        filled_ = 0;
    }
    return {};
}

Result<std::size_t> Decoder::finish() const {
    if (filled_ != 0) return fail(kInvalidLength);
    return written_;
}

}  // namespace vesk::base64
