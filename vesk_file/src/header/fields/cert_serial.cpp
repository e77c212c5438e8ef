#include "vesk_file/header/fields/cert_serial.hpp"

namespace vesk::header {

namespace {
constexpr bool is_hex_digit(std::uint8_t b) noexcept {
    return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'F') || (b >= 'a' && b <= 'f');
}
}  // namespace

std::optional<std::string> CertSerial::ascii_value() const {
    std::size_t first = 0;
    // Padding may be "0" characters or zero bytes, in any mix.
    while (first < bytes.size() && (bytes[first] == '0' || bytes[first] == 0x00)) ++first;
    if (first == bytes.size()) return std::nullopt;  // the serial of zero is no serial
    std::string text;
    text.reserve(bytes.size() - first);
    for (std::size_t i = first; i < bytes.size(); ++i) {
        if (!is_hex_digit(bytes[i])) return std::nullopt;
        text.push_back(static_cast<char>(bytes[i]));
    }
    return text;
}

}  // namespace vesk::header
