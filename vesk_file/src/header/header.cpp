#include "vesk_file/header.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace vesk::header {

namespace {

// Takes `out.size()` bytes at the cursor's position. When fewer remain, the
// position is set to the end of the data, as a byte stream left exhausted.
bool take(InputCursor& cursor, std::span<std::uint8_t> out) noexcept {
    if (cursor.remaining() < out.size()) {
        cursor.set_position(cursor.data().size());
        return false;
    }
    const auto start = cursor.data().begin() + static_cast<std::ptrdiff_t>(cursor.position());
    std::copy_n(start, out.size(), out.begin());
    cursor.set_position(cursor.position() + out.size());
    return true;
}

}  // namespace

Result<Header> Header::read_from_file(InputCursor& cursor) {
    // The raw fields, taken step by step as a stream reader would: the C01
    // length, the nine code bytes, then the serials and the two RSA blocks.
    std::array<std::uint8_t, 2> c01{};
    std::array<std::uint8_t, 9> codes{};  // C02 .. C10
    CertSerial c11;
    std::array<std::uint8_t, 1> c12{};
    CertSerial c13;
    Block c14{};
    Buffer c15;
    const bool complete = take(cursor, c01) && take(cursor, codes) && take(cursor, c11.bytes) &&
                          take(cursor, c12) && take(cursor, c13.bytes) && take(cursor, c14) &&
                          take(cursor, c15.bytes);
    if (!complete) return fail(kFailedToFillWholeBuffer);

    Header h;
    h.c01_header_length.value = static_cast<std::uint16_t>((c01[0] << 8) | c01[1]);
    h.c02 = C02Code::from_byte(codes[0]);
    h.c03_error_code = ErrorCode::from_byte(codes[1]);
    h.c04_special_treatment = SpecialTreatment::from_byte(codes[2]);
    h.c05_reserved = codes[3] == 0 ? std::nullopt : std::optional<std::uint8_t>(codes[3]);
    h.c06_destination_key_algo = AsymmetricKeyAlgo::from_byte(codes[4]);
    h.c07 = C07Code::from_byte(codes[5]);
    h.c08_origin_key_algo = AsymmetricKeyAlgo::from_byte(codes[6]);
    h.c09 = C09Code::from_byte(codes[7]);
    h.c10_destination_ca = CertIssuer::from_byte(codes[8]);
    h.c11_destination_serial = c11;
    h.c12_origin_ca = CertIssuer::from_byte(c12[0]);
    h.c13_origin_serial = c13;
    h.c14_encrypted_key = NullableBuffer::from_block(c14);
    h.c15_signature = c15;
    return h;
}

void Header::write_to(std::span<std::uint8_t, layout::kSize> out) const noexcept {
    auto* p = out.data();
    /* C01 */ *p++ = static_cast<std::uint8_t>(c01_header_length.value >> 8);
    /* C01 */ *p++ = static_cast<std::uint8_t>(c01_header_length.value & 0xFF);
    /* C02 */ *p++ = c02.to_byte();
    /* C03 */ *p++ = c03_error_code.to_byte();
    /* C04 */ *p++ = c04_special_treatment.to_byte();
    /* C05 */ *p++ = c05_reserved.value_or(0);
    /* C06 */ *p++ = c06_destination_key_algo.to_byte();
    /* C07 */ *p++ = c07.to_byte();
    /* C08 */ *p++ = c08_origin_key_algo.to_byte();
    /* C09 */ *p++ = c09.to_byte();
    /* C10 */ *p++ = c10_destination_ca.to_byte();
    /* C11 */ p = std::copy(c11_destination_serial.bytes.begin(), c11_destination_serial.bytes.end(), p);
    /* C12 */ *p++ = c12_origin_ca.to_byte();
    /* C13 */ p = std::copy(c13_origin_serial.bytes.begin(), c13_origin_serial.bytes.end(), p);
    const Block c14 = c14_encrypted_key.to_block();
    /* C14 */ p = std::copy(c14.begin(), c14.end(), p);
    /* C15 */ std::copy(c15_signature.bytes.begin(), c15_signature.bytes.end(), p);
}

Bytes Header::to_bytes() const {
    Bytes out(layout::kSize);
    write_to(std::span<std::uint8_t, layout::kSize>(out.data(), layout::kSize));
    return out;
}

Result<void> Header::validate() const {
    const auto is_rsa = [](AsymmetricKeyAlgo algo) { return !algo.is_unknown(); };
    const bool signed_block = std::any_of(c15_signature.bytes.begin(), c15_signature.bytes.end(),
                                          [](std::uint8_t b) { return b != 0; });
    // Every rule is evaluated; C14 is acceptable absent or present and has no rule.
    const std::pair<bool, std::string_view> rules[] = {
        {c01_header_length.is_standard(), "C01 inválido"},
        {!c02.is_unknown(), "C02 inválido"},
        {!c03_error_code.is_unknown(), "C03 inválido"},
        {!c04_special_treatment.is_unknown(), "C04 inválido"},
        {!c05_reserved.has_value(), "C05 inválido"},
        {is_rsa(c06_destination_key_algo), "C06 inválido"},
        {!c07.is_unknown(), "C07 inválido"},
        {is_rsa(c08_origin_key_algo), "C08 inválido"},
        {!c09.is_unknown(), "C09 inválido"},
        {!c10_destination_ca.is_unknown(), "C10 inválido"},
        {c11_destination_serial.ascii_value().has_value(), "C11 inválido"},
        {!c12_origin_ca.is_unknown(), "C12 inválido"},
        {c13_origin_serial.ascii_value().has_value(), "C13 inválido"},
        {signed_block, "C15 inválido"},
    };
    std::string report;
    for (const auto& [passes, message] : rules) {
        if (passes) continue;
        if (!report.empty()) report += ", ";
        report += message;
    }
    if (report.empty()) return {};
    return std::unexpected(std::move(report));
}

}  // namespace vesk::header
