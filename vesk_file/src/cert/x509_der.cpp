#include "vesk_file/cert/x509_der.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "vesk_file/util/der.hpp"
#include "vesk_file/util/utf8.hpp"

namespace vesk::cert {
namespace {

// ANY values nest no deeper than this; real parameters use two or three levels.
constexpr unsigned kMaxDepth = 32;

constexpr std::uint8_t kVersionTag = der::context_constructed(0);
constexpr std::uint8_t kIssuerUniqueIdTag = der::context_primitive(1);
constexpr std::uint8_t kSubjectUniqueIdTag = der::context_primitive(2);
constexpr std::uint8_t kExtensionsTag = der::context_constructed(3);
constexpr std::uint8_t kUtf8String = 0x0C;
constexpr std::uint8_t kUniversalString = 0x1C;
constexpr std::uint8_t kBmpString = 0x1E;
constexpr std::uint8_t kUtcTime = 0x17;
constexpr std::uint8_t kGeneralizedTime = 0x18;
constexpr std::uint8_t kConstructed = 0x20;
constexpr std::uint8_t kClassMask = 0xC0;

constexpr std::string_view kPrimitiveConstructed = "primitive form of a constructed type";

std::unexpected<std::string> at_byte(std::string_view what, std::size_t offset) {
    std::string text(what);
    text += " at DER byte ";
    text += std::to_string(offset);
    return std::unexpected<std::string>(std::move(text));
}

// Tag and length octets of an element the cursor has already accepted:
// one tag octet, then one length octet or 0x8N and N more.
std::size_t header_size(ByteView element) noexcept {
    return element[1] < 0x80 ? 2 : 2 + (element[1] & 0x7Fu);
}

// DER orders the elements of a SET OF by their encodings, the shorter one
// compared as if padded with zero octets.
bool less_padded(ByteView a, ByteView b) noexcept {
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint8_t x = k < a.size() ? a[k] : 0;
        const std::uint8_t y = k < b.size() ? b[k] : 0;
        if (x != y) return x < y;
    }
    return false;
}

// The DER cursor over one structure of the certificate. An element whose
// tag the structure does not allow where it stands is kNotACertificate;
// whatever else the cursor refuses keeps the cursor's own text.
class Walker {
public:
    explicit Walker(der::Reader in) noexcept : in_(in) {}

    bool empty() const noexcept { return in_.empty(); }
    bool next_is(std::uint8_t tag) const noexcept { return in_.peek(tag); }
    std::size_t position() const noexcept { return in_.position(); }

    // A constructed element: a walker over its contents.
    Result<Walker> enter(std::uint8_t tag) {
        if (auto ok = want(tag); !ok) return std::unexpected(std::move(ok.error()));
        auto inner = in_.get(tag);
        if (!inner) return std::unexpected(std::move(inner.error()));
        return Walker(*inner);
    }
    // The whole element, tag and length included.
    Result<ByteView> element(std::uint8_t tag) {
        if (auto ok = want(tag); !ok) return std::unexpected(std::move(ok.error()));
        return in_.get_element(tag);
    }
    // A primitive element's content octets, read as they stand.
    Result<ByteView> contents(std::uint8_t tag) {
        auto whole = element(tag);
        if (!whole) return whole;
        return whole->subspan(header_size(*whole));
    }
    Result<ByteView> integer() {
        if (auto ok = want(der::kInteger); !ok) return std::unexpected(std::move(ok.error()));
        return in_.get_integer();
    }
    Result<ByteView> oid() {
        if (auto ok = want(der::kObjectIdentifier); !ok) return std::unexpected(std::move(ok.error()));
        return in_.get_oid();
    }
    Result<ByteView> octet_string() {
        if (auto ok = want(der::kOctetString); !ok) return std::unexpected(std::move(ok.error()));
        return in_.get_octet_string();
    }
    Result<bool> boolean() {
        if (auto ok = want(der::kBoolean); !ok) return std::unexpected(std::move(ok.error()));
        return in_.get_boolean();
    }
    Result<der::BitString> bits(std::uint8_t tag = der::kBitString) {
        if (auto ok = want(tag); !ok) return std::unexpected(std::move(ok.error()));
        return in_.get_bits(tag);
    }
    // An element of any type (an ANY value), walked to its leaves so that it
    // too is DER. Returns the whole element.
    Result<ByteView> any(unsigned depth = 0);

    Result<void> end() const { return in_.expect_end(); }

private:
    Result<void> want(std::uint8_t tag) const {
        if (in_.empty() || in_.peek(tag)) return {};
        // BER's segmented form of a string type: a DER fault, not a wrong type.
        if ((tag & kConstructed) == 0 && in_.peek(static_cast<std::uint8_t>(tag | kConstructed))) {
            return at_byte("constructed string", in_.position());
        }
        if ((tag & kConstructed) != 0 && in_.peek(static_cast<std::uint8_t>(tag & ~kConstructed))) {
            return at_byte(kPrimitiveConstructed, in_.position());
        }
        return fail(kNotACertificate);
    }

    der::Reader in_;
};

Result<ByteView> Walker::any(unsigned depth) {
    const std::size_t at = in_.position();
    der::Reader probe = in_;
    auto whole = probe.get_any();
    if (!whole) return whole;
    const std::uint8_t tag = (*whole)[0];
    const bool universal = (tag & kClassMask) == 0;
    if ((tag & kConstructed) != 0) {
        // In DER strings are primitive; the universal types that are
        // constructed are SEQUENCE, SET, EXTERNAL, EMBEDDED PDV and CHARACTER STRING.
        const std::uint8_t number = tag & 0x1F;
        if (universal && number != 0x10 && number != 0x11 && number != 0x08 && number != 0x0B &&
            number != 0x1D) {
            return at_byte("constructed string", at);
        }
        if (depth >= kMaxDepth) return at_byte("nesting too deep", at);
        const std::size_t header = header_size(*whole);
        Walker inner(der::Reader(whole->subspan(header), at + header));
        std::optional<ByteView> previous;
        while (!inner.empty()) {
            const std::size_t child_at = inner.position();
            auto child = inner.any(depth + 1);
            if (!child) return child;
            if (tag == der::kSet && previous && less_padded(*child, *previous)) {
                return at_byte("SET elements out of DER order", child_at);
            }
            previous = *child;
        }
    } else if (universal) {
        // The types whose contents DER restricts go through the cursor's own
        // readers; strings and times are taken as they stand.
        der::Reader check = in_;
        std::string error;
        switch (tag) {
            case 0x00:
                return at_byte("end-of-contents octets", at);
            case 0x10:  // SEQUENCE and SET without the constructed bit
            case 0x11:
                return at_byte(kPrimitiveConstructed, at);
            case der::kBoolean:
                if (auto v = check.get_boolean(); !v) error = std::move(v.error());
                break;
            case der::kInteger:
            case der::kEnumerated:
                if (auto v = check.get_integer(tag); !v) error = std::move(v.error());
                break;
            case der::kBitString:
                if (auto v = check.get_bits(); !v) error = std::move(v.error());
                break;
            case der::kNull:
                if (auto v = check.get_null(); !v) error = std::move(v.error());
                break;
            case der::kObjectIdentifier:
                if (auto v = check.get_oid(); !v) error = std::move(v.error());
                break;
            default:
                break;
        }
        if (!error.empty()) return std::unexpected(std::move(error));
    }
    in_ = probe;
    return whole;
}

// AlgorithmIdentifier ::= SEQUENCE { algorithm OBJECT IDENTIFIER, parameters ANY OPTIONAL }
Result<void> read_algorithm(Walker& in, ByteView* oid, std::optional<ByteView>* parameters) {
    auto identifier = in.enter(der::kSequence);
    if (!identifier) return std::unexpected(std::move(identifier.error()));
    auto algorithm = identifier->oid();
    if (!algorithm) return std::unexpected(std::move(algorithm.error()));
    std::optional<ByteView> params;
    if (!identifier->empty()) {
        auto any = identifier->any();
        if (!any) return std::unexpected(std::move(any.error()));
        params = *any;
    }
    if (auto end = identifier->end(); !end) return end;
    if (oid != nullptr) *oid = *algorithm;
    if (parameters != nullptr) *parameters = params;
    return {};
}

// A name's strings in the three Unicode encodings must hold characters:
// well-formed UTF-8, whole UCS-2 or UCS-4 units, no surrogates, nothing past
// U+10FFFF. The other string types are taken as they stand.
bool valid_string(std::uint8_t tag, ByteView text) {
    const auto character = [](std::uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); };
    switch (tag) {
        case kUtf8String:
            return utf8::validate(text).has_value();
        case kBmpString:
            if (text.size() % 2 != 0) return false;
            for (std::size_t k = 0; k < text.size(); k += 2) {
                if (!character(std::uint32_t{text[k]} << 8 | text[k + 1])) return false;
            }
            return true;
        case kUniversalString:
            if (text.size() % 4 != 0) return false;
            for (std::size_t k = 0; k < text.size(); k += 4) {
                const std::uint32_t c = std::uint32_t{text[k]} << 24 | std::uint32_t{text[k + 1]} << 16 |
                                        std::uint32_t{text[k + 2]} << 8 | text[k + 3];
                if (!character(c)) return false;
            }
            return true;
        default:
            return true;
    }
}

// The types a name's attribute value may take. X.509 allows any, but the
// decoders deployed beside this one (OpenSSL's among them) take only the
// universal string types and a few others here; a certificate they refuse
// is refused here too, so no peer loads what another cannot.
bool attribute_value_type(std::uint8_t tag) noexcept {
    switch (tag) {
        case 0x03:  // BIT STRING
        case 0x07: case 0x08: case 0x09: case 0x0B: case 0x0D: case 0x0E: case 0x0F:
        case 0x1D:  // types those decoders keep as unknown
        case 0x0C:  // UTF8String
        case 0x12:  // NumericString
        case 0x13:  // PrintableString
        case 0x14:  // T61String
        case 0x16:  // IA5String
        case 0x1C:  // UniversalString
        case 0x1E:  // BMPString
        case 0x30:  // SEQUENCE
            return true;
        default:
            return false;
    }
}

// Name ::= SEQUENCE OF RelativeDistinguishedName,
// RelativeDistinguishedName ::= SET OF AttributeTypeAndValue,
// AttributeTypeAndValue ::= SEQUENCE { type OBJECT IDENTIFIER, value ANY }.
Result<void> read_name(Walker& in, std::vector<NameAttribute>& attributes) {
    auto name = in.enter(der::kSequence);
    if (!name) return std::unexpected(std::move(name.error()));
    while (!name->empty()) {
        auto rdn = name->enter(der::kSet);
        if (!rdn) return std::unexpected(std::move(rdn.error()));
        std::optional<ByteView> previous;
        while (!rdn->empty()) {
            const std::size_t at = rdn->position();
            auto whole = rdn->element(der::kSequence);
            if (!whole) return std::unexpected(std::move(whole.error()));
            if (previous && less_padded(*whole, *previous)) {
                return at_byte("SET elements out of DER order", at);
            }
            previous = *whole;
            const std::size_t header = header_size(*whole);
            Walker pair(der::Reader(whole->subspan(header), at + header));
            auto type = pair.oid();
            if (!type) return std::unexpected(std::move(type.error()));
            const std::size_t value_at = pair.position();
            auto value = pair.any();
            if (!value) return std::unexpected(std::move(value.error()));
            if (auto end = pair.end(); !end) return end;
            const std::uint8_t tag = (*value)[0];
            const ByteView text = value->subspan(header_size(*value));
            if (!attribute_value_type(tag)) return at_byte("unsupported attribute value type", value_at);
            if (!valid_string(tag, text)) return at_byte("invalid string", value_at);
            attributes.push_back({*type, tag, text});
        }
    }
    return name->end();
}

// Time ::= CHOICE { UTCTime, GeneralizedTime }, in the forms RFC 5280
// allows: YYMMDDHHMMSSZ and YYYYMMDDHHMMSSZ.
Result<void> read_time(Walker& in) {
    const std::size_t at = in.position();
    const bool utc = in.next_is(kUtcTime) || in.next_is(kUtcTime | kConstructed);
    auto text = in.contents(utc ? kUtcTime : kGeneralizedTime);
    if (!text) return std::unexpected(std::move(text.error()));
    const std::size_t digits = utc ? 12 : 14;
    const bool ok = text->size() == digits + 1 && text->back() == 'Z' &&
                    std::all_of(text->begin(), text->begin() + static_cast<std::ptrdiff_t>(digits),
                                [](std::uint8_t c) { return c >= '0' && c <= '9'; });
    if (!ok) return at_byte("invalid time", at);
    return {};
}

Result<void> read_version(Walker& in) {
    if (!in.next_is(kVersionTag)) return {};  // v1, the default, is left out
    const std::size_t at = in.position();
    auto explicit_tag = in.enter(kVersionTag);
    if (!explicit_tag) return std::unexpected(std::move(explicit_tag.error()));
    auto version = explicit_tag->integer();
    if (!version) return std::unexpected(std::move(version.error()));
    if (auto end = explicit_tag->end(); !end) return end;
    // DER leaves a DEFAULT value out, so an encoded version is v2 (1) or v3 (2).
    if (version->size() == 1 && (*version)[0] == 0) return at_byte("default version encoded", at);
    if (version->size() != 1 || ((*version)[0] != 1 && (*version)[0] != 2)) {
        return at_byte("unsupported version", at);
    }
    return {};
}

// Extensions ::= SEQUENCE OF Extension,
// Extension ::= SEQUENCE { extnID OBJECT IDENTIFIER, critical BOOLEAN DEFAULT FALSE,
//                          extnValue OCTET STRING }.
// Only this outer structure is read: the values are the extensions' own.
Result<void> read_extensions(Walker& in) {
    auto explicit_tag = in.enter(kExtensionsTag);
    if (!explicit_tag) return std::unexpected(std::move(explicit_tag.error()));
    auto list = explicit_tag->enter(der::kSequence);
    if (!list) return std::unexpected(std::move(list.error()));
    if (auto end = explicit_tag->end(); !end) return end;
    while (!list->empty()) {
        auto extension = list->enter(der::kSequence);
        if (!extension) return std::unexpected(std::move(extension.error()));
        if (auto id = extension->oid(); !id) return std::unexpected(std::move(id.error()));
        if (extension->next_is(der::kBoolean)) {
            const std::size_t at = extension->position();
            auto critical = extension->boolean();
            if (!critical) return std::unexpected(std::move(critical.error()));
            if (!*critical) return at_byte("default criticality encoded", at);
        }
        if (auto value = extension->octet_string(); !value) return std::unexpected(std::move(value.error()));
        if (auto end = extension->end(); !end) return end;
    }
    return list->end();
}

Result<void> read_tbs(Walker& in, X509Fields& out) {
    auto tbs = in.enter(der::kSequence);
    if (!tbs) return std::unexpected(std::move(tbs.error()));
    if (auto version = read_version(*tbs); !version) return version;
    auto serial = tbs->integer();
    if (!serial) return std::unexpected(std::move(serial.error()));
    out.serial = *serial;
    if (auto signature = read_algorithm(*tbs, nullptr, nullptr); !signature) return signature;
    if (auto issuer = read_name(*tbs, out.issuer); !issuer) return issuer;

    auto validity = tbs->enter(der::kSequence);
    if (!validity) return std::unexpected(std::move(validity.error()));
    if (auto not_before = read_time(*validity); !not_before) return not_before;
    if (auto not_after = read_time(*validity); !not_after) return not_after;
    if (auto end = validity->end(); !end) return end;

    if (auto subject = read_name(*tbs, out.subject); !subject) return subject;

    // SubjectPublicKeyInfo ::= SEQUENCE { algorithm AlgorithmIdentifier, subjectPublicKey BIT STRING }
    auto spki = tbs->enter(der::kSequence);
    if (!spki) return std::unexpected(std::move(spki.error()));
    if (auto algorithm = read_algorithm(*spki, &out.key_algorithm, &out.key_parameters); !algorithm) {
        return algorithm;
    }
    auto key = spki->bits();
    if (!key) return std::unexpected(std::move(key.error()));
    out.public_key = key->octets;
    if (auto end = spki->end(); !end) return end;

    for (const std::uint8_t tag : {kIssuerUniqueIdTag, kSubjectUniqueIdTag}) {
        if (!tbs->next_is(tag)) continue;
        if (auto id = tbs->bits(tag); !id) return std::unexpected(std::move(id.error()));
    }
    if (tbs->next_is(kExtensionsTag)) {
        if (auto extensions = read_extensions(*tbs); !extensions) return extensions;
    }
    return tbs->end();
}

}  // namespace

Result<X509Fields> read_x509(ByteView der) {
    // Certificate ::= SEQUENCE { tbsCertificate TBSCertificate,
    //     signatureAlgorithm AlgorithmIdentifier, signatureValue BIT STRING }
    der::Reader in(der);
    auto certificate = in.get(der::kSequence);
    if (!certificate) return std::unexpected(std::move(certificate.error()));
    if (auto end = in.expect_end(); !end) return std::unexpected(std::move(end.error()));

    X509Fields out;
    Walker fields(*certificate);
    if (auto tbs = read_tbs(fields, out); !tbs) return std::unexpected(std::move(tbs.error()));
    if (auto algorithm = read_algorithm(fields, nullptr, nullptr); !algorithm) {
        return std::unexpected(std::move(algorithm.error()));
    }
    if (auto signature = fields.bits(); !signature) return std::unexpected(std::move(signature.error()));
    if (auto end = fields.end(); !end) return std::unexpected(std::move(end.error()));
    return out;
}

}  // namespace vesk::cert
