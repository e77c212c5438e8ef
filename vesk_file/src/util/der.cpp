#include "vesk_file/util/der.hpp"

#include <string>

namespace vesk::der {

std::unexpected<std::string> Reader::error(std::string_view what, std::size_t offset) const {
    std::string text(what);
    text += " at DER byte ";
    text += std::to_string(offset);
    return std::unexpected<std::string>(std::move(text));
}

Result<Reader::Element> Reader::parse_header() const {
    if (data_.empty()) return error("unexpected end of data", origin_);
    const std::uint8_t tag = data_[0];
    // Tag numbers above 30 take more octets; nothing read here uses them.
    if ((tag & 0x1F) == 0x1F) return error("unsupported tag", origin_);
    if (data_.size() < 2) return error("truncated element", origin_);
    const std::uint8_t first = data_[1];
    std::size_t length = first;
    std::size_t header = 2;
    if (first == 0x80) return error("indefinite length", origin_ + 1);
    if (first > 0x80) {
        const std::size_t octets = first & 0x7Fu;
        if (octets > 4) return error("length too large", origin_ + 1);
        if (data_.size() - 2 < octets) return error("truncated element", origin_);
        // DER: the shortest form, so no leading zero octet and no long form
        // for lengths below 128.
        if (data_[2] == 0) return error("non-minimal length", origin_ + 1);
        length = 0;
        for (std::size_t k = 0; k < octets; ++k) length = (length << 8) | data_[2 + k];
        if (length < 0x80) return error("non-minimal length", origin_ + 1);
        header += octets;
    }
    if (data_.size() - header < length) return error("truncated element", origin_);
    return Element{tag, header, length};
}

Result<Reader::Element> Reader::expect(std::uint8_t tag) const {
    auto element = parse_header();
    if (element && element->tag != tag) return error("unexpected tag", origin_);
    return element;
}

ByteView Reader::advance(const Element& element) noexcept {
    const ByteView contents = data_.subspan(element.header, element.length);
    const std::size_t total = element.header + element.length;
    data_ = data_.subspan(total);
    origin_ += total;
    return contents;
}

Result<Reader> Reader::get(std::uint8_t tag) {
    auto element = expect(tag);
    if (!element) return std::unexpected(std::move(element.error()));
    const std::size_t contents_origin = origin_ + element->header;
    return Reader(advance(*element), contents_origin);
}

Result<ByteView> Reader::get_element(std::uint8_t tag) {
    auto element = expect(tag);
    if (!element) return std::unexpected(std::move(element.error()));
    const ByteView whole = data_.first(element->header + element->length);
    advance(*element);
    return whole;
}

Result<ByteView> Reader::get_any() {
    auto element = parse_header();
    if (!element) return std::unexpected(std::move(element.error()));
    const ByteView whole = data_.first(element->header + element->length);
    advance(*element);
    return whole;
}

Result<ByteView> Reader::get_integer(std::uint8_t tag) {
    auto element = expect(tag);
    if (!element) return std::unexpected(std::move(element.error()));
    const ByteView c = data_.subspan(element->header, element->length);
    if (c.empty()) return error("empty INTEGER", origin_);
    // Nine leading equal bits would mean a redundant sign octet.
    if (c.size() > 1 && ((c[0] == 0x00 && c[1] < 0x80) || (c[0] == 0xFF && c[1] >= 0x80))) {
        return error("non-minimal INTEGER", origin_);
    }
    return advance(*element);
}

Result<void> Reader::get_null() {
    auto element = expect(kNull);
    if (!element) return std::unexpected(std::move(element.error()));
    if (element->length != 0) return error("invalid NULL", origin_);
    advance(*element);
    return {};
}

Result<ByteView> Reader::get_oid() {
    auto element = expect(kObjectIdentifier);
    if (!element) return std::unexpected(std::move(element.error()));
    const ByteView c = data_.subspan(element->header, element->length);
    // Base-128 arcs: the last octet ends an arc, and no arc starts with a
    // padding octet 0x80.
    bool ok = !c.empty() && (c.back() & 0x80) == 0;
    for (std::size_t k = 0; ok && k < c.size(); ++k) {
        const bool arc_start = k == 0 || (c[k - 1] & 0x80) == 0;
        if (arc_start && c[k] == 0x80) ok = false;
    }
    if (!ok) return error("invalid OBJECT IDENTIFIER", origin_);
    return advance(*element);
}

Result<ByteView> Reader::get_octet_string() {
    auto element = expect(kOctetString);
    if (!element) return std::unexpected(std::move(element.error()));
    return advance(*element);
}

Result<ByteView> Reader::get_bit_string() {
    auto element = expect(kBitString);
    if (!element) return std::unexpected(std::move(element.error()));
    if (element->length == 0 || data_[element->header] != 0) {
        return error("invalid BIT STRING", origin_);
    }
    return advance(*element).subspan(1);
}

Result<BitString> Reader::get_bits(std::uint8_t tag) {
    auto element = expect(tag);
    if (!element) return std::unexpected(std::move(element.error()));
    const ByteView c = data_.subspan(element->header, element->length);
    if (c.empty() || c[0] > 7 || (c.size() == 1 && c[0] != 0)) {
        return error("invalid BIT STRING", origin_);
    }
    const unsigned unused = c[0];
    // DER leaves the unused bits zero, so a string has one encoding.
    if ((c.back() & ((1u << unused) - 1u)) != 0) return error("non-zero unused bits", origin_);
    return BitString{advance(*element).subspan(1), unused};
}

Result<bool> Reader::get_boolean() {
    auto element = expect(kBoolean);
    if (!element) return std::unexpected(std::move(element.error()));
    const ByteView c = data_.subspan(element->header, element->length);
    if (c.size() != 1 || (c[0] != 0x00 && c[0] != 0xFF)) return error("invalid BOOLEAN", origin_);
    return advance(*element)[0] != 0;
}

Result<void> Reader::expect_end() const {
    if (!data_.empty()) return error("trailing data", origin_);
    return {};
}

}  // namespace vesk::der
