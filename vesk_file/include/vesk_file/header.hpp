#pragma once
// The 588-byte security header in front of every protected file.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vesk_file/header/fields/buffer.hpp"
#include "vesk_file/header/fields/cert_serial.hpp"
#include "vesk_file/header/fields/coded.hpp"
#include "vesk_file/header/fields/nullable_buffer.hpp"
#include "vesk_file/input_cursor.hpp"
#include "vesk_file/util/result.hpp"

namespace vesk::header {

// Byte layout: offsets and widths of the fields, big-endian, no gaps.
namespace layout {
inline constexpr std::size_t kC01 = 0;    // 2 bytes, header length
inline constexpr std::size_t kC02 = 2;    // C02 .. C10: one byte each
inline constexpr std::size_t kC03 = 3;
inline constexpr std::size_t kC04 = 4;
inline constexpr std::size_t kC05 = 5;
inline constexpr std::size_t kC06 = 6;
inline constexpr std::size_t kC07 = 7;
inline constexpr std::size_t kC08 = 8;
inline constexpr std::size_t kC09 = 9;
inline constexpr std::size_t kC10 = 10;
inline constexpr std::size_t kC11 = 11;   // 32 bytes, destination serial
inline constexpr std::size_t kC12 = 43;   // 1 byte, origin authority
inline constexpr std::size_t kC13 = 44;   // 32 bytes, origin serial
inline constexpr std::size_t kC14 = 76;   // 256 bytes, wrapped key
inline constexpr std::size_t kC15 = 332;  // 256 bytes, signature
inline constexpr std::size_t kSize = 588;
}  // namespace layout

inline constexpr std::uint16_t kStandardHeaderLength = layout::kSize;

// C01: the standard value 588 or any other value, held as read.
struct HeaderLength {
    std::uint16_t value = kStandardHeaderLength;
    bool is_standard() const noexcept { return value == kStandardHeaderLength; }
    friend bool operator==(HeaderLength, HeaderLength) = default;
};

// The display text of the end-of-input error of read_from_file.
inline constexpr std::string_view kFailedToFillWholeBuffer = "failed to fill whole buffer";

struct Header {
    HeaderLength c01_header_length;
    C02Code c02 = C02Code::Code03;
    ErrorCode c03_error_code = ErrorCode::Code00;
    SpecialTreatment c04_special_treatment = SpecialTreatment::Normal;
    std::optional<std::uint8_t> c05_reserved;  // absent for 0x00
    AsymmetricKeyAlgo c06_destination_key_algo = AsymmetricKeyAlgo::Rsa2048;
    C07Code c07 = C07Code::Code02;
    AsymmetricKeyAlgo c08_origin_key_algo = AsymmetricKeyAlgo::Rsa2048;
    C09Code c09 = C09Code::Code03;
    CertIssuer c10_destination_ca = CertIssuer::from_byte(0);
    CertSerial c11_destination_serial;
    CertIssuer c12_origin_ca = CertIssuer::from_byte(0);
    CertSerial c13_origin_serial;
    NullableBuffer c14_encrypted_key;
    Buffer c15_signature;

    // Reads the 588 bytes at the cursor's position. Fails only when too few
    // bytes remain for a field, with kFailedToFillWholeBuffer; the position is
    // then set to the end of the data. Field values never make it fail.
    static Result<Header> read_from_file(InputCursor& cursor);

    // The 588-byte form. Never fails.
    Bytes to_bytes() const;
    // Writes the 588-byte form into `out`.
    void write_to(std::span<std::uint8_t, layout::kSize> out) const noexcept;

    // Checks every field. Fails when any is unacceptable, with the texts
    // "Cnn inválido" of every failing field in field order, joined with ", ".
    Result<void> validate() const;

    friend bool operator==(const Header&, const Header&) = default;
};

}  // namespace vesk::header
