#include "vesk_file/header.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace vesk::header {

namespace {

// How each type of field is held in its bytes and when it is acceptable.
// Every one-byte code is acceptable when known.

template <class T>
constexpr std::size_t kWidth = 1;
template <>
constexpr std::size_t kWidth<HeaderLength> = 2;
template <>
constexpr std::size_t kWidth<CertSerial> = 32;
template <>
constexpr std::size_t kWidth<NullableBuffer> = kRsaBlockSize;
template <>
constexpr std::size_t kWidth<Buffer> = kRsaBlockSize;

static_assert(std::ranges::all_of(kFields, [](const Field& field) {
    return std::visit([&]<class T>(T Header::*) { return kWidth<T> == field.size; }, field.member);
}));

template <class Traits>
void decode(ByteView bytes, Coded<Traits>& out) noexcept {
    out = Coded<Traits>::from_byte(bytes[0]);
}
void decode(ByteView bytes, HeaderLength& out) noexcept {
    out.value = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}
// C05: zero is the field left empty.
void decode(ByteView bytes, std::optional<std::uint8_t>& out) noexcept {
    out = bytes[0] == 0 ? std::nullopt : std::optional<std::uint8_t>(bytes[0]);
}
void decode(ByteView bytes, CertSerial& out) noexcept { std::ranges::copy(bytes, out.bytes.begin()); }
void decode(ByteView bytes, NullableBuffer& out) noexcept {
    Block block;
    std::ranges::copy(bytes, block.begin());
    out = NullableBuffer::from_block(block);
}
void decode(ByteView bytes, Buffer& out) noexcept { std::ranges::copy(bytes, out.bytes.begin()); }

template <class Traits>
void encode(Coded<Traits> value, std::span<std::uint8_t> out) noexcept {
    out[0] = value.to_byte();
}
void encode(HeaderLength value, std::span<std::uint8_t> out) noexcept {
    out[0] = static_cast<std::uint8_t>(value.value >> 8);
    out[1] = static_cast<std::uint8_t>(value.value & 0xFF);
}
void encode(const std::optional<std::uint8_t>& value, std::span<std::uint8_t> out) noexcept {
    out[0] = value.value_or(0);
}
void encode(const CertSerial& value, std::span<std::uint8_t> out) noexcept {
    std::ranges::copy(value.bytes, out.begin());
}
void encode(const NullableBuffer& value, std::span<std::uint8_t> out) noexcept {
    std::ranges::copy(value.to_block(), out.begin());
}
void encode(const Buffer& value, std::span<std::uint8_t> out) noexcept {
    std::ranges::copy(value.bytes, out.begin());
}

template <class Traits>
bool acceptable(Coded<Traits> value) noexcept {
    return !value.is_unknown();
}
bool acceptable(HeaderLength value) noexcept { return value.is_standard(); }
bool acceptable(const std::optional<std::uint8_t>& reserved) noexcept { return !reserved.has_value(); }
bool acceptable(const CertSerial& serial) { return serial.ascii_value().has_value(); }
// C14: absent and present are both acceptable.
bool acceptable(const NullableBuffer&) noexcept { return true; }
// C15: a block of zeros signs nothing.
bool acceptable(const Buffer& signature) noexcept {
    return std::ranges::any_of(signature.bytes, [](std::uint8_t b) { return b != 0; });
}

// Calls `f` with the member pointer `member` holds: std::visit without its
// exception for a variant left without a value, which a table never is.
template <class F, class... T>
void with_member(const std::variant<T Header::*...>& member, F&& f) {
    (
        [&] {
            if (const auto* held = std::get_if<T Header::*>(&member)) f(*held);
        }(),
        ...);
}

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
    std::array<std::uint8_t, layout::kSize> raw{};
    if (!take(cursor, raw)) return fail(kFailedToFillWholeBuffer);
    Header h;
    for (const Field& field : kFields) {
        const ByteView bytes = ByteView(raw).subspan(field.offset, field.size);
        with_member(field.member, [&](auto member) { decode(bytes, h.*member); });
    }
    return h;
}

void Header::write_to(std::span<std::uint8_t, layout::kSize> out) const noexcept {
    for (const Field& field : kFields) {
        const auto bytes = out.subspan(field.offset, field.size);
        with_member(field.member, [&](auto member) { encode(this->*member, bytes); });
    }
}

Bytes Header::to_bytes() const {
    Bytes out(layout::kSize);
    write_to(std::span<std::uint8_t, layout::kSize>(out.data(), layout::kSize));
    return out;
}

std::bitset<kFieldCount> Header::invalid_fields() const {
    std::bitset<kFieldCount> invalid;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        bool passes = false;
        with_member(kFields[i].member, [&](auto member) { passes = acceptable(this->*member); });
        invalid[i] = !passes;
    }
    return invalid;
}

Result<void> Header::validate() const {
    // Every field is checked, and every failing one named.
    const auto invalid = invalid_fields();
    if (invalid.none()) return {};
    std::string report;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        if (!invalid[i]) continue;
        if (!report.empty()) report += ", ";
        report.append(kFields[i].name).append(" inválido");
    }
    return fail(report);
}

}  // namespace vesk::header
