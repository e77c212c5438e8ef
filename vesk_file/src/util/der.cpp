/*
 * Reads DER one element at a time through a cursor, `data_` for the bytes left and `origin_` for
 * their offset in fault messages. The typed getters check the tag and length with expect, which
 * relies on parse_header, then the contents, and only then call advance. A failed read therefore
 * leaves the cursor where it was. get_any_der applies the same checks to a whole tree by
 * recursion, with SetOrder following the children of each SET.
 */
#include "util/der.hpp"

#include <algorithm>
#include <string>

namespace vesk::der {
namespace {

// ANY values nest no deeper than this; real parameters use two or three levels.
constexpr unsigned kMaxDepth = 32;

constexpr std::string_view kConstructedString = "constructed string";
constexpr std::string_view kPrimitiveConstructed = "primitive form of a constructed type";

// Clears the constructed bit, so SEQUENCE 0x30 becomes 0x10, a tag byte that DER does not allow.
constexpr std::uint8_t primitive(std::uint8_t tag) noexcept {
    return static_cast<std::uint8_t>(tag & ~kConstructed);
}
constexpr std::uint8_t constructed(std::uint8_t tag) noexcept {
    return static_cast<std::uint8_t>(tag | kConstructed);
}

// In DER strings are primitive; the universal types that are constructed are
// SEQUENCE, SET, EXTERNAL, EMBEDDED PDV and CHARACTER STRING.
bool constructed_universal_type(std::uint8_t tag) noexcept {
    return tag == kSequence || tag == kSet || tag == constructed(kExternal) ||
           tag == constructed(kEmbeddedPdv) || tag == constructed(kCharacterString);
}

// Compares as if the shorter string were filled up with zero octets at its end, as DER orders the
// elements of a SET OF. 01 and 01 00 thus count as equal, and neither is less than the other.
bool less_padded(ByteView a, ByteView b) noexcept {
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint8_t x = k < a.size() ? a[k] : 0;
        const std::uint8_t y = k < b.size() ? b[k] : 0;
        if (x != y) return x < y;
    }
    return false;
}

}  // namespace

// The text reads like "trailing data at DER byte 12".
std::unexpected<std::string> fault(std::string_view what, std::size_t offset) {
    std::string text(what);
    text += " at DER byte ";
    text += std::to_string(offset);
    return std::unexpected<std::string>(std::move(text));
}

// Examines the element at the cursor without moving it. On success the header and the whole
// contents are known to lie within `data_`, which the getters rely on when they slice the contents
// without further checks.
Result<Reader::Header> Reader::parse_header() const {
    if (data_.empty()) return fault("unexpected end of data", origin_);
    const std::uint8_t tag = data_[0];
    // Tag numbers above 30 take more octets; nothing read here uses them.
    if ((tag & 0x1F) == 0x1F) return fault("unsupported tag", origin_);
    if (data_.size() < 2) return fault("truncated element", origin_);
    const std::uint8_t first = data_[1];
    std::size_t length = first;
    std::size_t size = 2;
    if (first == 0x80) return fault("indefinite length", origin_ + 1);
    if (first > 0x80) {
        const std::size_t octets = first & 0x7Fu;
        // Four octets fit a 32-bit length, so the shifts below cannot overflow.
        if (octets > 4) return fault("length too large", origin_ + 1);
        if (data_.size() - 2 < octets) return fault("truncated element", origin_);
        // DER: the shortest form, so no leading zero octet and no long form
        // for lengths below 128.
        if (data_[2] == 0) return fault("non-minimal length", origin_ + 1);
        // For example 82 01 00 gives length 256 and header size 4, while 81 7F gives 127 and is
        // refused, because one octet could have held it.
        length = 0;
        for (std::size_t k = 0; k < octets; ++k) length = (length << 8) | data_[2 + k];
        if (length < 0x80) return fault("non-minimal length", origin_ + 1);
        size += octets;
    }
    // Subtracting from the size already known to be present avoids the overflow that adding `size`
    // and a huge `length` could cause.
    if (data_.size() - size < length) return fault("truncated element", origin_);
    return Header{tag, size, length};
}

// With `wrong_type_` set, a differing tag is reported in those words, without an offset, before
// the length is even looked at. Without it, a malformed header is reported ahead of the wrong tag.
// Empty input gets parse_header's message either way.
Result<Reader::Header> Reader::expect(std::uint8_t tag) const {
    if (!wrong_type_.empty() && !data_.empty() && data_[0] != tag) {
        // BER's segmented form of a string type: a DER fault, not a wrong type.
        if ((tag & kConstructed) == 0 && data_[0] == constructed(tag)) {
            return fault(kConstructedString, origin_);
        }
        if ((tag & kConstructed) != 0 && data_[0] == primitive(tag)) {
            return fault(kPrimitiveConstructed, origin_);
        }
        return fail(wrong_type_);
    }
    auto header = parse_header();
    if (header && header->tag != tag) return fault("unexpected tag", origin_);
    return header;
}

// `header` must come from parse_header at the current position, since its sizes are not checked
// again here. The element takes its offset before `origin_` moves on.
Element Reader::advance(const Header& header) noexcept {
    const std::size_t total = header.size + header.length;
    const Element element{header.tag, data_.first(total), header.size, origin_};
    data_ = data_.subspan(total);
    origin_ += total;
    return element;
}

// Moves this cursor past the whole element at once, so leftover contents go unnoticed unless the
// caller ends the returned reader with expect_end.
Result<Reader> Reader::get(std::uint8_t tag) {
    VESK_ASSIGN_OR_RETURN(const Header header, expect(tag));
    return inside(advance(header));
}

Result<Element> Reader::get_element(std::uint8_t tag) {
    VESK_ASSIGN_OR_RETURN(const Header header, expect(tag));
    return advance(header);
}

Result<Element> Reader::get_any() {
    VESK_ASSIGN_OR_RETURN(const Header header, parse_header());
    return advance(header);
}

Result<Element> Reader::get_any_der() { return get_any_der(0); }

Result<Element> Reader::get_any_der(unsigned depth) {
    // The copy does the moving, and the cursor takes its position only after all checks have
    // passed.
    Reader probe = *this;
    VESK_ASSIGN_OR_RETURN(const Element element, probe.get_any());
    const std::uint8_t tag = element.tag;
    const std::size_t at = element.offset;
    const bool universal = (tag & kClassMask) == 0;
    if ((tag & kConstructed) != 0) {
        if (universal && !constructed_universal_type(tag)) return fault(kConstructedString, at);
        // Depth starts at 0, so 32 constructed levels may nest and a constructed element inside
        // the last of them fails; a primitive one there is still accepted.
        if (depth >= kMaxDepth) return fault("nesting too deep", at);
        Reader inner = inside(element);
        SetOrder order;
        while (!inner.empty()) {
            VESK_ASSIGN_OR_RETURN(const Element child, inner.get_any_der(depth + 1));
            if (tag == kSet) VESK_TRY(order.next(child));
        }
    } else if (universal) {
        // The types whose contents DER restricts go through their own
        // readers, on a copy of the cursor; strings and times are taken as
        // they stand.
        Reader check = *this;
        // The getters run for their checks only and their results are dropped. Primitive tags of
        // other classes do not get here, as their type is unknown without a schema.
        switch (tag) {
            case kEndOfContents:
                // This tag only closes an indefinite length, a form parse_header refuses.
                return fault("end-of-contents octets", at);
            case primitive(kSequence):
            case primitive(kSet):
                return fault(kPrimitiveConstructed, at);
            case kBoolean:
                VESK_TRY(check.get_boolean());
                break;
            case kInteger:
            case kEnumerated:
                // ENUMERATED follows the same content rules as INTEGER, hence the tag passed on.
                VESK_TRY(check.get_integer(tag));
                break;
            case kBitString:
                VESK_TRY(check.get_bits());
                break;
            case kNull:
                VESK_TRY(check.get_null());
                break;
            case kObjectIdentifier:
                VESK_TRY(check.get_oid());
                break;
            default:
                break;
        }
    }
    *this = probe;
    return element;
}

// Returns the two's complement octets as they stand, sign octet included: 128 comes back as 00 80,
// while 00 7F is refused because 7F alone says the same.
Result<ByteView> Reader::get_integer(std::uint8_t tag) {
    VESK_ASSIGN_OR_RETURN(const Header header, expect(tag));
    const ByteView c = data_.subspan(header.size, header.length);
    if (c.empty()) return fault("empty INTEGER", origin_);
    // Nine leading equal bits would mean a redundant sign octet.
    if (c.size() > 1 && ((c[0] == 0x00 && c[1] < 0x80) || (c[0] == 0xFF && c[1] >= 0x80))) {
        return fault("non-minimal INTEGER", origin_);
    }
    return advance(header).contents();
}

Result<void> Reader::get_null() {
    VESK_ASSIGN_OR_RETURN(const Header header, expect(kNull));
    if (header.length != 0) return fault("invalid NULL", origin_);
    advance(header);
    return {};
}

Result<ByteView> Reader::get_oid() {
    VESK_ASSIGN_OR_RETURN(const Header header, expect(kObjectIdentifier));
    const ByteView c = data_.subspan(header.size, header.length);
    // Base-128 arcs: the last octet ends an arc, and no arc starts with a
    // padding octet 0x80.
    bool ok = !c.empty() && (c.back() & 0x80) == 0;
    // 2A 86 48 passes, since 86 starts an arc that 48 ends; 2A 80 01 fails at the 80. An 80 in the
    // middle of an arc is valid and left alone.
    for (std::size_t k = 0; ok && k < c.size(); ++k) {
        const bool arc_start = k == 0 || (c[k - 1] & 0x80) == 0;
        if (arc_start && c[k] == 0x80) ok = false;
    }
    if (!ok) return fault("invalid OBJECT IDENTIFIER", origin_);
    return advance(header).contents();
}

Result<ByteView> Reader::get_octet_string() {
    VESK_ASSIGN_OR_RETURN(const Header header, expect(kOctetString));
    return advance(header).contents();
}

// Accepts only strings of whole octets, those whose leading count of unused bits is 0, and returns
// them without that count. get_bits takes the others.
Result<ByteView> Reader::get_bit_string() {
    VESK_ASSIGN_OR_RETURN(const Header header, expect(kBitString));
    if (header.length == 0 || data_[header.size] != 0) return fault("invalid BIT STRING", origin_);
    return advance(header).contents().subspan(1);
}

Result<BitString> Reader::get_bits(std::uint8_t tag) {
    VESK_ASSIGN_OR_RETURN(const Header header, expect(tag));
    const ByteView c = data_.subspan(header.size, header.length);
    // The count must be 0 to 7, and 0 when no bits follow it.
    if (c.empty() || c[0] > 7 || (c.size() == 1 && c[0] != 0)) {
        return fault("invalid BIT STRING", origin_);
    }
    const unsigned unused = c[0];
    // DER leaves the unused bits zero, so a string has one encoding.
    if ((c.back() & ((1u << unused) - 1u)) != 0) return fault("non-zero unused bits", origin_);
    return BitString{advance(header).contents().subspan(1), unused};
}

Result<bool> Reader::get_boolean() {
    VESK_ASSIGN_OR_RETURN(const Header header, expect(kBoolean));
    const ByteView c = data_.subspan(header.size, header.length);
    // BER takes any non-zero octet as true; DER allows FF alone.
    if (c.size() != 1 || (c[0] != 0x00 && c[0] != 0xFF)) return fault("invalid BOOLEAN", origin_);
    return advance(header).contents()[0] != 0;
}

Result<void> Reader::expect_end() const {
    if (!data_.empty()) return fault("trailing data", origin_);
    return {};
}

// Only a strictly smaller element fails, so equal neighbours pass. The previous element carries
// over between calls, so each SET needs a SetOrder of its own.
Result<void> SetOrder::next(const Element& element) {
    if (previous_ && less_padded(element.bytes, *previous_)) {
        return fault("SET elements out of DER order", element.offset);
    }
    previous_ = element.bytes;
    return {};
}

}  // namespace vesk::der
