#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding) decoding, strict about
// the alphabet, the padding and the unused bits of the last quantum.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "vesk_file/util/bytes.hpp"
#include "vesk_file/util/result.hpp"

namespace vesk::base64 {

inline constexpr std::string_view kInvalidEncoding = "invalid Base64 encoding";
inline constexpr std::string_view kInvalidLength = "invalid Base64 length";

// Room that the decoding of `encoded_chars` characters can need.
constexpr std::size_t max_decoded_size(std::size_t encoded_chars) noexcept {
    return encoded_chars / 4 * 3 + 3;
}

// Decodes a text that may arrive in pieces (the lines of a PEM body, say) into
// a caller-owned buffer with room for max_decoded_size of the whole text.
// Nothing is allocated, so decoded secrets exist only in that buffer.
class Decoder {
public:
    explicit Decoder(std::span<std::uint8_t> out) noexcept : out_(out) {}
    // The unfinished group may hold up to two bytes of a secret.
    ~Decoder() { secure_wipe(&group_, sizeof group_); }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Takes the next characters. Fails with kInvalidEncoding on a character
    // outside the alphabet, misplaced padding, non-zero unused bits, or
    // anything after the padding.
    Result<void> update(std::string_view chunk);

    // Ends the text and returns the number of bytes written. Fails with
    // kInvalidLength when the characters do not make whole 4-character groups.
    Result<std::size_t> finish() const;

private:
    std::span<std::uint8_t> out_;
    std::size_t written_ = 0;
    std::uint32_t group_ = 0;  // the sextets of the unfinished group
    unsigned filled_ = 0;      // characters in the unfinished group, padding included
    unsigned padding_ = 0;     // "=" characters seen
};

}  // namespace vesk::base64
