#pragma once
// A small strict DER reader: a cursor over a byte span in the manner of a
// byte-string cursor. Each get_* reads one element at the cursor and advances
// past it only on success. Lengths must be definite and minimal, tags in the
// low-tag-number form. Failure texts name the fault and its position,
// "{what} at DER byte {offset}", offsets counted from the start of the
// outermost buffer.

#include <cstddef>
#include <cstdint>

#include "vesk_file/util/bytes.hpp"
#include "vesk_file/util/result.hpp"

namespace vesk::der {

inline constexpr std::uint8_t kBoolean = 0x01;
inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kEnumerated = 0x0A;
inline constexpr std::uint8_t kBitString = 0x03;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kNull = 0x05;
inline constexpr std::uint8_t kObjectIdentifier = 0x06;
inline constexpr std::uint8_t kSequence = 0x30;
inline constexpr std::uint8_t kSet = 0x31;

// Tag of a context-specific element [n].
constexpr std::uint8_t context_constructed(unsigned n) noexcept {
    return static_cast<std::uint8_t>(0xA0 | n);
}
constexpr std::uint8_t context_primitive(unsigned n) noexcept {
    return static_cast<std::uint8_t>(0x80 | n);
}

// A BIT STRING's octets and how many low bits of the last one are unused.
struct BitString {
    ByteView octets;
    unsigned unused_bits;
};

class Reader {
public:
    // `origin` is the offset of data[0] in the outermost buffer, for messages.
    explicit Reader(ByteView data, std::size_t origin = 0) noexcept
        : data_(data), origin_(origin) {}

    bool empty() const noexcept { return data_.empty(); }
    // Offset of the next unread byte in the outermost buffer.
    std::size_t position() const noexcept { return origin_; }

    // True when the next element's tag is `tag` (nothing is checked or read).
    bool peek(std::uint8_t tag) const noexcept { return !data_.empty() && data_[0] == tag; }

    // The next element, which must have tag `tag`: a reader over its contents.
    Result<Reader> get(std::uint8_t tag);
    // The next element with tag `tag`, tag and length included.
    Result<ByteView> get_element(std::uint8_t tag);
    // The next element whatever its tag, tag and length included.
    Result<ByteView> get_any();

    // INTEGER content octets: two's complement, non-empty and minimal.
    // `tag` kEnumerated reads an ENUMERATED, whose contents follow the same
    // rules.
    Result<ByteView> get_integer(std::uint8_t tag = kInteger);
    // NULL, with empty contents.
    Result<void> get_null();
    // OBJECT IDENTIFIER content octets, each arc minimally encoded.
    Result<ByteView> get_oid();
    // OCTET STRING contents (primitive form only, as DER requires).
    Result<ByteView> get_octet_string();
    // BIT STRING whose length is a whole number of octets: those octets.
    Result<ByteView> get_bit_string();
    // Any BIT STRING in DER, under tag `tag` (IMPLICIT tagging): at most 7
    // unused bits, none when there are no octets, and the unused bits zero.
    Result<BitString> get_bits(std::uint8_t tag = kBitString);
    // BOOLEAN in DER: one octet, 0x00 or 0xFF.
    Result<bool> get_boolean();

    // Fails with "trailing data at DER byte {n}" unless everything was read.
    Result<void> expect_end() const;

private:
    struct Element {
        std::uint8_t tag;
        std::size_t header;  // tag and length octets
        std::size_t length;  // content octets
    };
    // Parses the tag and length at the cursor without moving it.
    Result<Element> parse_header() const;
    Result<Element> expect(std::uint8_t tag) const;
    // Moves the cursor past `element`; returns its contents.
    ByteView advance(const Element& element) noexcept;
    std::unexpected<std::string> error(std::string_view what, std::size_t offset) const;

    ByteView data_;
    std::size_t origin_;
};

}  // namespace vesk::der
