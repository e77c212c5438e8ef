#pragma once
// The 588-byte security header in front of every protected file.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "vesk_file/header/fields/buffer.hpp"
#include "vesk_file/header/fields/cert_serial.hpp"
#include "vesk_file/header/fields/coded.hpp"
#include "vesk_file/header/fields/nullable_buffer.hpp"
#include "vesk_file/input_cursor.hpp"
#include "vesk_file/util/result.hpp"

namespace vesk::header {

// The header's size; every field's offset and width are in kFields below.
namespace layout {
inline constexpr std::size_t kSize = 588;
}  // namespace layout

inline constexpr std::uint16_t kStandardHeaderLength = layout::kSize;
// The fields, C01 to C15.
inline constexpr std::size_t kFieldCount = 15;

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
    // C14 is acceptable absent or present.
    Result<void> validate() const;
    // The fields validate() finds unacceptable: bit i for kFields[i].
    std::bitset<kFieldCount> invalid_fields() const;

    friend bool operator==(const Header&, const Header&) = default;
};

// The member of Header that holds a field, whichever its type.
using FieldMember =
    std::variant<HeaderLength Header::*, C02Code Header::*, ErrorCode Header::*, SpecialTreatment Header::*,
                 std::optional<std::uint8_t> Header::*, AsymmetricKeyAlgo Header::*, C07Code Header::*,
                 C09Code Header::*, CertIssuer Header::*, CertSerial Header::*, NullableBuffer Header::*,
                 Buffer Header::*>;

// One field of the header: its name, where its bytes lie (big-endian), what
// people call it, and the member that holds it. A field's type decides how it
// is read, written, checked and shown.
struct Field {
    std::string_view name;   // "C01" .. "C15"
    std::size_t offset;
    std::size_t size;
    std::string_view label;  // for people: `vesk inspect`
    std::string_view key;    // the member's name, also the key of `vesk inspect --json`
    FieldMember member;
};

// Every field once, in the order of their bytes: reading, writing, checking
// and `vesk inspect` walk this table.
inline constexpr std::array<Field, kFieldCount> kFields{{
    {"C01", 0, 2, "header length", "c01_header_length", &Header::c01_header_length},
    {"C02", 2, 1, "code", "c02", &Header::c02},
    {"C03", 3, 1, "error code", "c03_error_code", &Header::c03_error_code},
    {"C04", 4, 1, "special treatment", "c04_special_treatment", &Header::c04_special_treatment},
    {"C05", 5, 1, "reserved", "c05_reserved", &Header::c05_reserved},
    {"C06", 6, 1, "destination key type", "c06_destination_key_algo", &Header::c06_destination_key_algo},
    {"C07", 7, 1, "code", "c07", &Header::c07},
    {"C08", 8, 1, "origin key type", "c08_origin_key_algo", &Header::c08_origin_key_algo},
    {"C09", 9, 1, "code", "c09", &Header::c09},
    {"C10", 10, 1, "destination authority", "c10_destination_ca", &Header::c10_destination_ca},
    {"C11", 11, 32, "destination serial", "c11_destination_serial", &Header::c11_destination_serial},
    {"C12", 43, 1, "origin authority", "c12_origin_ca", &Header::c12_origin_ca},
    {"C13", 44, 32, "origin serial", "c13_origin_serial", &Header::c13_origin_serial},
    {"C14", 76, kRsaBlockSize, "encrypted key", "c14_encrypted_key", &Header::c14_encrypted_key},
    {"C15", 332, kRsaBlockSize, "signature", "c15_signature", &Header::c15_signature},
}};

// The fields follow one another with no gap and fill the header.
static_assert([] {
    std::size_t next = 0;
    for (const Field& field : kFields) {
        if (field.offset != next) return false;
        next += field.size;
    }
    return next == layout::kSize;
}());

// Offsets by field, for code that looks at the raw bytes.
namespace layout {
inline constexpr std::size_t kC01 = kFields[0].offset;
inline constexpr std::size_t kC02 = kFields[1].offset;
inline constexpr std::size_t kC03 = kFields[2].offset;
inline constexpr std::size_t kC04 = kFields[3].offset;
inline constexpr std::size_t kC05 = kFields[4].offset;
inline constexpr std::size_t kC06 = kFields[5].offset;
inline constexpr std::size_t kC07 = kFields[6].offset;
inline constexpr std::size_t kC08 = kFields[7].offset;
inline constexpr std::size_t kC09 = kFields[8].offset;
inline constexpr std::size_t kC10 = kFields[9].offset;
inline constexpr std::size_t kC11 = kFields[10].offset;
inline constexpr std::size_t kC12 = kFields[11].offset;
inline constexpr std::size_t kC13 = kFields[12].offset;
inline constexpr std::size_t kC14 = kFields[13].offset;
inline constexpr std::size_t kC15 = kFields[14].offset;
}  // namespace layout

}  // namespace vesk::header
