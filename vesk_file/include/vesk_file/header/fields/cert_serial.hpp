#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace vesk::header {

// A certificate serial as the header records it (C11, C13): 32 bytes of
// ASCII text, upper-case hexadecimal digits left-padded with "0" when written
// by this system, but any 32 bytes when read from a file.
struct CertSerial {
    std::array<std::uint8_t, 32> bytes{};

    // The significant part of the serial: leading "0" characters and zero
    // bytes skipped, the rest required to be hexadecimal digits (either case).
    // Absent when nothing is left or a non-digit follows.
    std::optional<std::string> ascii_value() const;

    friend bool operator==(const CertSerial&, const CertSerial&) = default;
};

}  // namespace vesk::header
