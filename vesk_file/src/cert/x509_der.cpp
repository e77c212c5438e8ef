#include "cert/x509_der.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "util/der.hpp"
#include "util/utf8.hpp"

namespace vesk::cert {
namespace {

using der::Element;
using der::Reader;

// The certificate's own context-specific tags.
constexpr std::uint8_t kVersionTag = der::context_constructed(0);
constexpr std::uint8_t kIssuerUniqueIdTag = der::context_primitive(1);
constexpr std::uint8_t kSubjectUniqueIdTag = der::context_primitive(2);
constexpr std::uint8_t kExtensionsTag = der::context_constructed(3);

// AlgorithmIdentifier ::= SEQUENCE { algorithm OBJECT IDENTIFIER, parameters ANY OPTIONAL }
Result<void> read_algorithm(Reader& in, ByteView* oid, std::optional<ByteView>* parameters) {
    VESK_ASSIGN_OR_RETURN(Reader identifier, in.get(der::kSequence));
    VESK_ASSIGN_OR_RETURN(const ByteView algorithm, identifier.get_oid());
    std::optional<ByteView> params;
    if (!identifier.empty()) {
        VESK_ASSIGN_OR_RETURN(const Element any, identifier.get_any_der());
        params = any.bytes;
    }
    VESK_TRY(identifier.expect_end());
    if (oid != nullptr) *oid = algorithm;
    if (parameters != nullptr) *parameters = params;
    return {};
}

// A name's strings in the three Unicode encodings must hold characters:
// well-formed UTF-8, whole UCS-2 or UCS-4 units, no surrogates, nothing past
// U+10FFFF. The other string types are taken as they stand.
bool valid_string(std::uint8_t tag, ByteView text) {
    const auto character = [](std::uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); };
    switch (tag) {
        case der::kUtf8String:
            return utf8::validate(text).has_value();
        case der::kBmpString:
            if (text.size() % 2 != 0) return false;
            for (std::size_t k = 0; k < text.size(); k += 2) {
                if (!character(std::uint32_t{text[k]} << 8 | text[k + 1])) return false;
            }
            return true;
        case der::kUniversalString:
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
        case der::kBitString:
        // types those decoders keep as unknown
        case der::kObjectDescriptor:
        case der::kExternal:
        case der::kReal:
        case der::kEmbeddedPdv:
        case der::kRelativeOid:
        case der::kTime:
        case der::kReservedTag15:
        case der::kCharacterString:
        // strings
        case der::kUtf8String:
        case der::kNumericString:
        case der::kPrintableString:
        case der::kT61String:
        case der::kIa5String:
        case der::kUniversalString:
        case der::kBmpString:
        case der::kSequence:
            return true;
        default:
            return false;
    }
}

// Name ::= SEQUENCE OF RelativeDistinguishedName,
// RelativeDistinguishedName ::= SET OF AttributeTypeAndValue,
// AttributeTypeAndValue ::= SEQUENCE { type OBJECT IDENTIFIER, value ANY }.
Result<void> read_name(Reader& in, std::vector<NameAttribute>& attributes) {
    VESK_ASSIGN_OR_RETURN(Reader name, in.get(der::kSequence));
    while (!name.empty()) {
        VESK_ASSIGN_OR_RETURN(Reader rdn, name.get(der::kSet));
        der::SetOrder order;
        while (!rdn.empty()) {
            VESK_ASSIGN_OR_RETURN(const Element whole, rdn.get_element(der::kSequence));
            VESK_TRY(order.next(whole));
            Reader pair = rdn.inside(whole);
            VESK_ASSIGN_OR_RETURN(const ByteView type, pair.get_oid());
            VESK_ASSIGN_OR_RETURN(const Element value, pair.get_any_der());
            VESK_TRY(pair.expect_end());
            if (!attribute_value_type(value.tag)) {
                return der::fault("unsupported attribute value type", value.offset);
            }
            if (!valid_string(value.tag, value.contents())) return der::fault("invalid string", value.offset);
            attributes.push_back({type, value.tag, value.contents()});
        }
    }
    return name.expect_end();
}

// Time ::= CHOICE { UTCTime, GeneralizedTime }, in the forms RFC 5280
// allows: YYMMDDHHMMSSZ and YYYYMMDDHHMMSSZ.
Result<void> read_time(Reader& in) {
    const std::size_t at = in.position();
    const bool utc = in.peek(der::kUtcTime) || in.peek(der::kUtcTime | der::kConstructed);
    VESK_ASSIGN_OR_RETURN(const Element time, in.get_element(utc ? der::kUtcTime : der::kGeneralizedTime));
    const ByteView text = time.contents();
    const std::size_t digits = utc ? 12 : 14;
    const bool ok = text.size() == digits + 1 && text.back() == 'Z' &&
                    std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(digits),
                                [](std::uint8_t c) { return c >= '0' && c <= '9'; });
    if (!ok) return der::fault("invalid time", at);
    return {};
}

Result<void> read_version(Reader& in) {
    if (!in.peek(kVersionTag)) return {};  // v1, the default, is left out
    const std::size_t at = in.position();
    VESK_ASSIGN_OR_RETURN(Reader explicit_tag, in.get(kVersionTag));
    VESK_ASSIGN_OR_RETURN(const ByteView version, explicit_tag.get_integer());
    VESK_TRY(explicit_tag.expect_end());
    // DER leaves a DEFAULT value out, so an encoded version is v2 (1) or v3 (2).
    if (version.size() == 1 && version[0] == 0) return der::fault("default version encoded", at);
    if (version.size() != 1 || (version[0] != 1 && version[0] != 2)) {
        return der::fault("unsupported version", at);
    }
    return {};
}

// Extensions ::= SEQUENCE OF Extension,
// Extension ::= SEQUENCE { extnID OBJECT IDENTIFIER, critical BOOLEAN DEFAULT FALSE,
//                          extnValue OCTET STRING }.
// Only this outer structure is read: the values are the extensions' own.
Result<void> read_extensions(Reader& in) {
    VESK_ASSIGN_OR_RETURN(Reader explicit_tag, in.get(kExtensionsTag));
    VESK_ASSIGN_OR_RETURN(Reader list, explicit_tag.get(der::kSequence));
    VESK_TRY(explicit_tag.expect_end());
    while (!list.empty()) {
        VESK_ASSIGN_OR_RETURN(Reader extension, list.get(der::kSequence));
        VESK_TRY(extension.get_oid());
        if (extension.peek(der::kBoolean)) {
            const std::size_t at = extension.position();
            VESK_ASSIGN_OR_RETURN(const bool critical, extension.get_boolean());
            if (!critical) return der::fault("default criticality encoded", at);
        }
        VESK_TRY(extension.get_octet_string());
        VESK_TRY(extension.expect_end());
    }
    return list.expect_end();
}

Result<void> read_tbs(Reader& in, X509Fields& out) {
    VESK_ASSIGN_OR_RETURN(Reader tbs, in.get(der::kSequence));
    VESK_TRY(read_version(tbs));
    VESK_ASSIGN_OR_RETURN(out.serial, tbs.get_integer());
    VESK_TRY(read_algorithm(tbs, nullptr, nullptr));
    VESK_TRY(read_name(tbs, out.issuer));

    VESK_ASSIGN_OR_RETURN(Reader validity, tbs.get(der::kSequence));
    VESK_TRY(read_time(validity));  // notBefore
    VESK_TRY(read_time(validity));  // notAfter
    VESK_TRY(validity.expect_end());

    VESK_TRY(read_name(tbs, out.subject));

    // SubjectPublicKeyInfo ::= SEQUENCE { algorithm AlgorithmIdentifier, subjectPublicKey BIT STRING }
    VESK_ASSIGN_OR_RETURN(Reader spki, tbs.get(der::kSequence));
    VESK_TRY(read_algorithm(spki, &out.key_algorithm, &out.key_parameters));
    VESK_ASSIGN_OR_RETURN(const der::BitString key, spki.get_bits());
    out.public_key = key.octets;
    VESK_TRY(spki.expect_end());

    for (const std::uint8_t tag : {kIssuerUniqueIdTag, kSubjectUniqueIdTag}) {
        if (tbs.peek(tag)) VESK_TRY(tbs.get_bits(tag));
    }
    if (tbs.peek(kExtensionsTag)) VESK_TRY(read_extensions(tbs));
    return tbs.expect_end();
}

}  // namespace

Result<X509Fields> read_x509(ByteView der) {
    // Certificate ::= SEQUENCE { tbsCertificate TBSCertificate,
    //     signatureAlgorithm AlgorithmIdentifier, signatureValue BIT STRING }
    // The outer element fails in the cursor's own terms; inside it, a tag the
    // structure does not allow is no certificate.
    Reader in(der);
    VESK_ASSIGN_OR_RETURN(const Reader certificate, in.get(der::kSequence));
    VESK_TRY(in.expect_end());

    X509Fields out;
    Reader fields = certificate.typed(kNotACertificate);
    VESK_TRY(read_tbs(fields, out));
    VESK_TRY(read_algorithm(fields, nullptr, nullptr));
    VESK_TRY(fields.get_bits());
    VESK_TRY(fields.expect_end());
    return out;
}

}  // namespace vesk::cert
