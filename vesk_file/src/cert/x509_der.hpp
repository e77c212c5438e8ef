#pragma once
// A strict reader of DER X.509 certificates (RFC 5280). Every level is read
// with the DER cursor: Certificate, TBSCertificate, the algorithm
// identifiers, both Names down to their attributes, Validity, the subject
// public key info, the unique identifiers and the extensions' outer
// structure; ANY values (algorithm parameters, attribute values) are walked
// to their leaves. A certificate that loads is therefore exactly one DER
// encoding. What the header and the key need comes back as views into the
// input, which must outlive them.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vesk_file/util/bytes.hpp"
#include "vesk_file/util/result.hpp"

namespace vesk::cert {

// One AttributeTypeAndValue of a Name.
struct NameAttribute {
    ByteView type;        // OBJECT IDENTIFIER content octets
    std::uint8_t tag;     // the value's tag: 0x0C UTF8String, 0x13 PrintableString, ...
    ByteView value;       // the value's content octets
};

struct X509Fields {
    ByteView serial;                      // INTEGER content octets, as encoded
    std::vector<NameAttribute> issuer;    // RDN after RDN, in encoded order within each
    std::vector<NameAttribute> subject;   // likewise
    ByteView key_algorithm;               // OBJECT IDENTIFIER content octets
    std::optional<ByteView> key_parameters;  // the whole parameters element, when present
    ByteView public_key;                  // the subjectPublicKey BIT STRING's octets
};

// The message for DER that is well formed but not a certificate.
inline constexpr std::string_view kNotACertificate = "not an X.509 certificate";

// Reads `der`, which must hold one certificate and nothing after it.
// Failure texts: the DER cursor's "{fault} at DER byte {n}" for the outer
// element and for any encoding fault inside (indefinite or non-minimal
// lengths, non-minimal INTEGERs, elements not consumed exactly, constructed
// strings, SET elements out of order, ...), the same form for the rules of
// the certificate's own structure (a DEFAULT value encoded, a version or a
// time RFC 5280 does not allow, a name's Unicode string that holds no text),
// and kNotACertificate for an element whose tag the structure does not allow.
Result<X509Fields> read_x509(ByteView der);

}  // namespace vesk::cert
