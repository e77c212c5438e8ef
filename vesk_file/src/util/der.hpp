#pragma once
// A small strict DER reader: a cursor over a byte span in the manner of a
// byte-string cursor. Each get_* reads one element at the cursor and advances
// past it only on success. Lengths must be definite and minimal, tags in the
// low-tag-number form. Failure texts name the fault and its position,
// "{what} at DER byte {offset}", offsets counted from the start of the
// outermost buffer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vesk_file/util/bytes.hpp"
#include "vesk_file/util/result.hpp"

namespace vesk::der {

// Identifier octet: the class in the top two bits, then the constructed bit,
// then the tag number.
inline constexpr std::uint8_t kClassMask = 0xC0;
inline constexpr std::uint8_t kConstructed = 0x20;

// The universal tags, as their identifier octets. EXTERNAL, EMBEDDED PDV and
// CHARACTER STRING are given by number: DER sets their constructed bit.
inline constexpr std::uint8_t kEndOfContents = 0x00;
inline constexpr std::uint8_t kBoolean = 0x01;
inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kBitString = 0x03;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kNull = 0x05;
inline constexpr std::uint8_t kObjectIdentifier = 0x06;
inline constexpr std::uint8_t kObjectDescriptor = 0x07;
inline constexpr std::uint8_t kExternal = 0x08;
inline constexpr std::uint8_t kReal = 0x09;
inline constexpr std::uint8_t kEnumerated = 0x0A;
inline constexpr std::uint8_t kEmbeddedPdv = 0x0B;
inline constexpr std::uint8_t kUtf8String = 0x0C;
inline constexpr std::uint8_t kRelativeOid = 0x0D;
inline constexpr std::uint8_t kTime = 0x0E;
inline constexpr std::uint8_t kReservedTag15 = 0x0F;  // kept free for later editions of ASN.1
inline constexpr std::uint8_t kSequence = 0x30;
inline constexpr std::uint8_t kSet = 0x31;
inline constexpr std::uint8_t kNumericString = 0x12;
inline constexpr std::uint8_t kPrintableString = 0x13;
inline constexpr std::uint8_t kT61String = 0x14;
inline constexpr std::uint8_t kIa5String = 0x16;
inline constexpr std::uint8_t kUtcTime = 0x17;
inline constexpr std::uint8_t kGeneralizedTime = 0x18;
inline constexpr std::uint8_t kUniversalString = 0x1C;
inline constexpr std::uint8_t kCharacterString = 0x1D;
inline constexpr std::uint8_t kBmpString = 0x1E;

// Tag of a context-specific element [n].
constexpr std::uint8_t context_constructed(unsigned n) noexcept {
    return static_cast<std::uint8_t>(0xA0 | n);
}
constexpr std::uint8_t context_primitive(unsigned n) noexcept {
    return static_cast<std::uint8_t>(0x80 | n);
}

// The failure "{what} at DER byte {offset}": the one form of every DER fault,
// whether the cursor finds it or the structure read with it.
std::unexpected<std::string> fault(std::string_view what, std::size_t offset);

// A BIT STRING's octets and how many low bits of the last one are unused.
struct BitString {
    ByteView octets;
    unsigned unused_bits;
};

// One element as the cursor took it, with the length of its tag and length
// octets, as a byte-string cursor's "any element" getter gives it.
struct Element {
    std::uint8_t tag;
    ByteView bytes;             // tag, length and contents
    std::size_t header_length;  // tag and length octets
    std::size_t offset;         // of bytes[0] in the outermost buffer

    ByteView contents() const noexcept { return bytes.subspan(header_length); }
};

class Reader {
public:
    // `origin` is the offset of data[0] in the outermost buffer, for messages.
    explicit Reader(ByteView data, std::size_t origin = 0) noexcept
        : data_(data), origin_(origin) {}

    // This reader, and every reader it opens, answering a tag it was not
    // asked for in a structure's own terms: BER's forms of the asked type are
    // DER faults ("constructed string", "primitive form of a constructed
    // type" at their byte), and any other tag fails with `wrong_type` as it
    // stands, before its length is looked at. `wrong_type` must outlive the
    // readers. Without it a wrong tag is "unexpected tag at DER byte {n}".
    Reader typed(std::string_view wrong_type) const noexcept {
        Reader out = *this;
        out.wrong_type_ = wrong_type;
        return out;
    }

    bool empty() const noexcept { return data_.empty(); }
    // Offset of the next unread byte in the outermost buffer.
    std::size_t position() const noexcept { return origin_; }

    // True when the next element's tag is `tag` (nothing is checked or read).
    bool peek(std::uint8_t tag) const noexcept { return !data_.empty() && data_[0] == tag; }

    // The next element, which must have tag `tag`: a reader over its contents.
    Result<Reader> get(std::uint8_t tag);
    // The next element with tag `tag`, whole.
    Result<Element> get_element(std::uint8_t tag);
    // The next element whatever its tag, whole; only its tag and length are
    // checked.
    Result<Element> get_any();
    // An ANY value: the next element whatever its tag, walked to its leaves so
    // that it too is DER. Strings are primitive and taken as they stand; the
    // contents of BOOLEAN, INTEGER, ENUMERATED, BIT STRING, NULL and OBJECT
    // IDENTIFIER go through the readers below; a SET's elements come in DER's
    // order; nesting stops at a fixed depth.
    Result<Element> get_any_der();
    // A reader over the contents of `element`, which this reader gave.
    Reader inside(const Element& element) const noexcept {
        Reader out(element.contents(), element.offset + element.header_length);
        out.wrong_type_ = wrong_type_;
        return out;
    }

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
    struct Header {
        std::uint8_t tag;
        std::size_t size;    // tag and length octets
        std::size_t length;  // content octets
    };
    // Parses the tag and length at the cursor without moving it.
    Result<Header> parse_header() const;
    Result<Header> expect(std::uint8_t tag) const;
    // Moves the cursor past the element `header` starts; returns it.
    Element advance(const Header& header) noexcept;
    Result<Element> get_any_der(unsigned depth);

    ByteView data_;
    std::size_t origin_;
    std::string_view wrong_type_;
};

// The elements of one SET OF, fed in their order, checked to come in DER's:
// by their encodings, the shorter compared as if padded with zero octets.
class SetOrder {
public:
    // Fails with "SET elements out of DER order at DER byte {n}" when
    // `element` sorts before the one fed before it.
    Result<void> next(const Element& element);

private:
    std::optional<ByteView> previous_;
};

}  // namespace vesk::der
