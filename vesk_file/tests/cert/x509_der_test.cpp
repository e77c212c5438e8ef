/*
 * Checks the strict DER reading of certificates against OpenSSL's more lenient decoder. The first
 * test splits the origin's certificate into its elements, swaps or adds one, encodes the result
 * again and compares the verdicts of d2i_X509 and load_cert_and_key on the same bytes; expected
 * fault positions are computed from the sizes of the elements in front. The second walks the
 * machine's CA store and compares serial, issuer attributes and RSA key with OpenSSL's values, and
 * is skipped where there is no store. Both rely on elements being carried whole, header included,
 * so that untouched parts go back byte for byte.
 */
#include "cert/x509_der.hpp"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "util/der.hpp"
#include "vesk_file/cert.hpp"

namespace vesk::cert {
namespace {

using test::read_fixture;

// ---- a small DER writer for variants of a real certificate ----

Bytes bytes(std::initializer_list<std::uint8_t> list) { return Bytes(list); }

// Takes views, so the results of tlv() can be passed straight in: those temporaries live until the
// end of the full expression, and by then their octets have been copied into `out`.
Bytes cat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (ByteView part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The counterpart of cat() for a list held in a vector, such as the fields of a TBSCertificate,
// whose number varies from row to row.
Bytes join(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// tag, DER length, contents.
Bytes tlv(std::uint8_t tag, ByteView contents) {
    // DER demands the shortest length form. Under 0x80 the length is one octet; up to 0xFF it is
    // 81 and one octet, so 200 gives 81 C8; from 0x100 it is 82 and two octets, so 290 gives 82 01
    // 22. Contents must stay below 65536 octets, since there is no longer form here.
    const std::size_t n = contents.size();
    Bytes out;
    // Four octets are the longest header written here: the tag, 82 and two length octets.
    out.reserve(4 + n);
    out.push_back(tag);
    if (n >= 0x100) {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(n >> 8));
    } else if (n >= 0x80) {
        out.push_back(0x81);
    }
    // The low octet ends all three forms; in the short form it is the whole length.
    out.push_back(static_cast<std::uint8_t>(n & 0xFF));
    for (const std::uint8_t b : contents) out.push_back(b);
    return out;
}

// The tag is the caller's choice and the text is not checked against it, which lets a row put the
// octet FF inside a UTF8String.
Bytes text_value(std::uint8_t tag, std::string_view text) { return tlv(tag, as_bytes(text)); }

// The whole elements inside a constructed element.
std::vector<Bytes> children(ByteView element) {
    der::Reader outer(element);
    // Asking for the element's own first octet as the tag makes this open a SEQUENCE, a SET or
    // another constructed element alike. The element must not be empty.
    auto inner = outer.get(element[0]);
    EXPECT_TRUE(inner.has_value());
    std::vector<Bytes> out;
    while (inner && !inner->empty()) {
        // get_any() hands back a child with its tag and length, so joining the children again
        // reproduces the original contents.
        auto child = inner->get_any();
        EXPECT_TRUE(child.has_value());
        // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a
        // value, so the loop is left by hand before `child` is dereferenced.
        if (!child) break;
        out.emplace_back(child->bytes.begin(), child->bytes.end());
    }
    return out;
}

// Both tags include the constructed bit 0x20. The row with a primitive SEQUENCE clears it and so
// starts the issuer with 0x10.
constexpr std::uint8_t kSeq = 0x30;
constexpr std::uint8_t kSet = 0x31;
const Bytes kCommonName = bytes({0x06, 0x03, 0x55, 0x04, 0x03});
const Bytes kCountry = bytes({0x06, 0x03, 0x55, 0x04, 0x06});
const Bytes kBasicConstraints = bytes({0x06, 0x03, 0x55, 0x1D, 0x13});

// The origin's certificate taken apart: TBSCertificate's fields (version,
// serial, signature, issuer, validity, subject, spki) and what follows it.
struct Origin {
    // The three members are initialised in the order of declaration, and each of the later two is
    // cut from the one before it, so the order must not change.
    Bytes der = test::der_of(read_fixture("origin.crt.pem"));
    std::vector<Bytes> top = children(der);        // tbs, signatureAlgorithm, signatureValue
    std::vector<Bytes> tbs = children(top.at(0));  // its seven fields

    // A certificate from TBSCertificate fields and what follows the TBS.
    Bytes with(const std::vector<Bytes>& fields, const std::vector<Bytes>& after) const {
        return tlv(kSeq, cat({tlv(kSeq, join(fields)), join(after)}));
    }
    // Keeps the origin's algorithm and signature. The signature no longer fits the changed fields,
    // which does not matter here, because neither decoder verifies it while reading.
    Bytes with(const std::vector<Bytes>& fields) const { return with(fields, {top[1], top[2]}); }
    // The origin's fields with field `k` replaced.
    std::vector<Bytes> replacing(std::size_t k, Bytes field) const {
        std::vector<Bytes> out = tbs;
        out.at(k) = std::move(field);
        return out;
    }
    // The new field goes after the public key, as the eighth. That is where the [3] extensions
    // belong when the optional unique identifiers are absent.
    std::vector<Bytes> plus(Bytes field) const {
        std::vector<Bytes> out = tbs;
        out.push_back(std::move(field));
        return out;
    }
    // Where field `k` of `fields` starts: after the Certificate's and the
    // TBSCertificate's tag and two-octet lengths.
    static std::size_t at(const std::vector<Bytes>& fields, std::size_t k) {
        // Two headers of the form 30 82 hh ll, which holds while both contents have at least 256
        // octets. The version A0 03 02 01 02 takes five octets, so the serial starts at 8 + 5 =
        // 13, the offset expected for the serial with a redundant zero.
        std::size_t offset = 8;
        // Field `k` itself is not counted, so the origin's own fields give the right position even
        // when that field is the one replaced.
        for (std::size_t i = 0; i < k; ++i) offset += fields[i].size();
        return offset;
    }
};

// An unscoped enum, so that its names can serve directly as indices into `tbs`. The order must
// remain that of the fields in a TBSCertificate.
enum Field : std::size_t { kVersion, kSerial, kSignature, kIssuer, kValidity, kSubject, kSpki };

// An extensions field [3] holding one basicConstraints extension with
// `critical` (an encoded BOOLEAN, or nothing) before its value.
Bytes extensions(const Bytes& critical) {
    // The extension's value is an OCTET STRING around an empty SEQUENCE: 04 02 30 00.
    const Bytes value = tlv(0x04, bytes({0x30, 0x00}));
    // The three wrappers are short enough for two-octet headers, so the BOOLEAN starts 2 + 2 + 2 +
    // 5 = 11 octets into the field, the last five being the extension's identifier.
    return tlv(0xA3, tlv(kSeq, tlv(kSeq, cat({kBasicConstraints, critical, value}))));
}

bool openssl_accepts(ByteView der) {
    const unsigned char* next = der.data();
    X509* x509 = d2i_X509(nullptr, &next, static_cast<long>(der.size()));
    // d2i_X509 moves `next` past what it has read. Comparing it with the end makes leftover octets
    // count as a refusal instead of passing unnoticed.
    const bool whole = x509 != nullptr && next == der.data() + der.size();
    X509_free(x509);
    // A failed decode leaves entries in the thread's error queue; they are dropped so that a later
    // OpenSSL call is not blamed for them.
    ERR_clear_error();
    return whole;
}

struct Case {
    const char* name;
    Bytes der;
    std::string message;  // empty: loads with the origin's serial and this issuer
    // Where this is true although `message` is set, OpenSSL takes an encoding that is refused
    // here.
    bool openssl;         // what d2i_X509 says of the same bytes
    std::uint8_t issuer = 1;
};

const std::string kAsn1 = "Certificado inválido: error when decoding ASN.1 data: ";

// Builds the expected text: at("unsupported version", 8) ends in "unsupported version at DER byte
// 8". Origin::at is a different function and supplies the offsets.
std::string at(std::string_view what, std::size_t offset) {
    return kAsn1 + std::string(what) + " at DER byte " + std::to_string(offset);
}

std::vector<Case> cases() {
    const Origin o;
    const Bytes& tbs = o.top[0];
    // The contents without their 30 82 hh ll header, to be wrapped again in 30 80 and a closing 00
    // 00. That fault is expected at byte 5, because the outer header fills 0 to 3 and the inner
    // tag is at 4.
    const Bytes tbs_contents(tbs.begin() + 4, tbs.end());
    // The outer header and the whole TBSCertificate come first. The same offset is where a field
    // added by plus() begins, so the extension rows count from it too.
    const std::size_t tail_at = 4 + tbs.size();  // signatureAlgorithm
    const std::size_t spki_at = Origin::at(o.tbs, kSpki);

    // An issuer of one RDN holding C and CN, in the order given.
    const Bytes country = tlv(kSeq, cat({kCountry, text_value(0x13, "BR")}));
    const Bytes serpro = tlv(kSeq, cat({kCommonName, text_value(0x0C, "AC SERPRO")}));
    // DER sorts the elements of a SET OF by their encoded octets. The country element starts 30 09
    // and the common name 30 10, so the country goes first.
    const Bytes sorted_issuer = tlv(kSeq, tlv(kSet, cat({country, serpro})));
    // In this order the fault lies at the second element: past the two-octet headers of the
    // SEQUENCE and the SET, and past the common name's element.
    const Bytes unsorted_issuer = tlv(kSeq, tlv(kSet, cat({serpro, country})));
    const std::size_t issuer_at = Origin::at(o.tbs, kIssuer);
    // CN as a constructed UTF8String of two segments, which BER allows.
    const Bytes split_cn = tlv(kSeq, tlv(kSet, tlv(kSeq, cat({kCommonName,
        tlv(0x2C, cat({text_value(0x0C, "AC SER"), text_value(0x0C, "PRO")}))}))));

    // The NULL's tag is at index 17, after the outer header of 4, the algorithm's header of 2 and
    // the identifier of 11. Inserting 81 at index 18 turns 05 00 into 05 81 00, the same length in
    // a longer form.
    Bytes spki_long_null = o.tbs[kSpki];  // 30 82 01 22 30 0D 06 09 ... 05 00
    spki_long_null.insert(spki_long_null.begin() + 4 + 2 + 11 + 1, 0x81);
    // The two enclosing lengths grow by the inserted octet: 0D becomes 0E, and below it 01 22
    // becomes 01 23. Adding to the low octet is enough as long as it is not FF.
    spki_long_null[5] = static_cast<std::uint8_t>(spki_long_null[5] + 1);
    spki_long_null[3] = static_cast<std::uint8_t>(spki_long_null[3] + 1);

    Bytes odd_signature = o.top[2];
    // Index 4 follows the tag and three length octets, and holds the number of unused bits at the
    // end of a BIT STRING.
    odd_signature[4] = 0x01;      // one unused bit ...
    odd_signature.back() |= 0x01; // ... that is not zero

    // The first time lacks its two digits of seconds: "2401010000Z" has 11 characters where the
    // full form has 13. The second time is well formed, so the fault lies at the first one, just
    // past the SEQUENCE's two-octet header.
    const Bytes no_seconds = tlv(kSeq, cat({text_value(0x17, "2401010000Z"), text_value(0x17, "340101000000Z")}));
    const Bytes fraction = tlv(kSeq, cat({text_value(0x18, "20240101000000.5Z"), text_value(0x17, "340101000000Z")}));

    // The rows replace whole elements, lengths included, so that the named fault is the first one
    // met. The serial row puts 02 11 00 before the origin's 16 octets: 17 octets are announced,
    // and as the next octet is 0x11, below 0x80, the zero carries no sign and is redundant.
    // Version 1 is the default value, which DER leaves out, so writing it is an error. For a
    // common name the value starts at issuer_at + 2 + 2 + 2 + 5, after three headers and the
    // identifier.
    return {
        {"the origin as it is", o.der, "", true},
        {"TBSCertificate of indefinite length",
         tlv(kSeq, cat({bytes({0x30, 0x80}), tbs_contents, bytes({0, 0}), o.top[1], o.top[2]})),
         at("indefinite length", 5), true},
        {"version [0] with a long-form length",
         o.with(o.replacing(kVersion, bytes({0xA0, 0x81, 0x03, 0x02, 0x01, 0x02}))),
         at("non-minimal length", 9), true},
        {"version v1 written out", o.with(o.replacing(kVersion, bytes({0xA0, 0x03, 0x02, 0x01, 0x00}))),
         at("default version encoded", 8), true},
        {"version 4", o.with(o.replacing(kVersion, bytes({0xA0, 0x03, 0x02, 0x01, 0x03}))),
         at("unsupported version", 8), true},
        {"serial with a redundant zero octet",
         o.with(o.replacing(kSerial, cat({bytes({0x02, 0x11, 0x00}), ByteView(o.tbs[kSerial]).subspan(2)}))),
         at("non-minimal INTEGER", 13), false},
        {"a multi-valued RDN in DER order", o.with(o.replacing(kIssuer, sorted_issuer)), "", true},
        {"a multi-valued RDN out of order", o.with(o.replacing(kIssuer, unsorted_issuer)),
         at("SET elements out of DER order", issuer_at + 4 + serpro.size()), true},
        {"common name as a constructed string", o.with(o.replacing(kIssuer, split_cn)),
         at("constructed string", issuer_at + 2 + 2 + 2 + kCommonName.size()), true},
        {"common name not UTF-8",
         o.with(o.replacing(kIssuer, tlv(kSeq, tlv(kSet, tlv(kSeq, cat({kCommonName, text_value(0x0C, "AC SERPRO\xFF")})))))),
         at("invalid string", issuer_at + 2 + 2 + 2 + kCommonName.size()), false},
        {"UTCTime without seconds", o.with(o.replacing(kValidity, no_seconds)),
         at("invalid time", Origin::at(o.tbs, kValidity) + 2), true},
        {"GeneralizedTime with a fraction", o.with(o.replacing(kValidity, fraction)),
         at("invalid time", Origin::at(o.tbs, kValidity) + 2), true},
        {"key parameters NULL with a long-form length", o.with(o.replacing(kSpki, spki_long_null)),
         at("non-minimal length", spki_at + 4 + 2 + 11 + 1), false},
        {"critical extension", o.with(o.plus(extensions(bytes({0x01, 0x01, 0xFF})))), "", true},
        {"criticality FALSE written out", o.with(o.plus(extensions(bytes({0x01, 0x01, 0x00})))),
         at("default criticality encoded", tail_at + 2 + 2 + 2 + 5), true},
        {"criticality TRUE as 0x01", o.with(o.plus(extensions(bytes({0x01, 0x01, 0x01})))),
         at("invalid BOOLEAN", tail_at + 2 + 2 + 2 + 5), true},
        {"signature with a set unused bit", o.with(o.tbs, {o.top[1], odd_signature}),
         at("non-zero unused bits", tail_at + o.top[1].size()), true},
        {"signature as a constructed BIT STRING", o.with(o.tbs, {o.top[1], tlv(0x23, o.top[2])}),
         at("constructed string", tail_at + o.top[1].size()), true},
        {"an element after the signature", o.with(o.tbs, {o.top[1], o.top[2], bytes({0x05, 0x00})}),
         at("trailing data", tail_at + o.top[1].size() + o.top[2].size()), false},
        {"issuer a primitive SEQUENCE", o.with(o.replacing(kIssuer, cat({bytes({0x10}), ByteView(o.tbs[kIssuer]).subspan(1)}))),
         at("primitive form of a constructed type", issuer_at), true},
        // X.509 lets an attribute value be of any type; read_x509 takes
        // the types OpenSSL's decoder takes there.
        {"common name an INTEGER", o.with(o.replacing(kIssuer, tlv(kSeq, tlv(kSet, tlv(kSeq, cat({kCommonName, bytes({0x02, 0x01, 0x07})})))))),
         at("unsupported attribute value type", issuer_at + 2 + 2 + 2 + kCommonName.size()), false},
        {"issuer a SET", o.with(o.replacing(kIssuer, tlv(kSet, {}))),
         kAsn1 + "not an X.509 certificate", false},
    };
}

std::string serial_text(const header::CertSerial& serial) {
    return std::string(serial.bytes.begin(), serial.bytes.end());
}

// Variants of the origin's certificate through the loader, each beside what
// OpenSSL's decoder makes of the same bytes: every BER liberty it takes is
// refused here, with the cursor's words and the position of the fault.
TEST(ReadX509, EveryLevelIsDer) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // An EXPECT, so that a differing verdict from OpenSSL is reported and the loader is still
        // tried on the same bytes.
        EXPECT_EQ(openssl_accepts(c.der), c.openssl);
        const auto loaded = load_cert_and_key(as_bytes(test::pem_block("CERTIFICATE", c.der)));
        if (!c.message.empty()) {
            ASSERT_FALSE(loaded.has_value());
            EXPECT_EQ(loaded.error(), c.message);
            continue;
        }
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
        // One serial fits all accepted rows: those that load change the issuer or add an
        // extension, and none of them touches the serial.
        EXPECT_EQ(serial_text(loaded->certificate.serial()), "11223344556677889900AABBCCDDEEFF");
        EXPECT_EQ(loaded->certificate.issuer().to_byte(), c.issuer);
        EXPECT_EQ(loaded->key_type, header::AsymmetricKeyAlgo::Rsa2048);
    }
}

// ---- the machine's CA store, against OpenSSL's decoder ----

// The serial's content octets as OpenSSL holds them, encoded again.
Bytes openssl_serial(const X509* x509) {
    // OpenSSL holds the number's magnitude and keeps its sign apart, so a leading zero octet in
    // front of 0x80 or more is not in the stored data. Encoding it again brings that octet back,
    // which makes the result comparable with the certificate's own contents.
    const ASN1_INTEGER* serial = X509_get0_serialNumber(x509);
    Bytes encoded(static_cast<std::size_t>(i2d_ASN1_INTEGER(serial, nullptr)));
    // i2d_ASN1_INTEGER moves the pointer it is given, so it gets a copy. The call above with a
    // null pointer only returned the size.
    unsigned char* out = encoded.data();
    i2d_ASN1_INTEGER(serial, &out);
    der::Reader in(encoded);
    auto content = in.get_integer();
    EXPECT_TRUE(content.has_value());
    return content ? Bytes(content->begin(), content->end()) : Bytes{};
}

// Restates the loader's rule independently: align the serial to the right in 32 octets and print
// the last 16. The octets 07 E4 give 28 zeros and then 07E4. A serial may have at most 32 octets
// here, or the copy would start before the buffer; the caller gets this far only after
// Certificate::load has accepted the certificate.
std::string hex_of_last_16(const Bytes& serial) {
    Bytes padded(32, 0);
    std::copy(serial.begin(), serial.end(), padded.end() - static_cast<std::ptrdiff_t>(serial.size()));
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t k = 16; k < 32; ++k) {
        out += kHex[padded[k] >> 4];
        out += kHex[padded[k] & 0x0F];
    }
    return out;
}

void expect_same_issuer(const std::vector<NameAttribute>& ours, const X509* x509) {
    const X509_NAME* name = X509_get_issuer_name(x509);
    // Must stop on a difference, because the loop uses the same index on both sides.
    ASSERT_EQ(ours.size(), static_cast<std::size_t>(X509_NAME_entry_count(name)));
    for (std::size_t i = 0; i < ours.size(); ++i) {
        // OpenSSL counts entries straight through the name, whatever RDN they belong to, so `ours`
        // has to be a flat list in the same order.
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, static_cast<int>(i));
        const ASN1_OBJECT* type = X509_NAME_ENTRY_get_object(entry);
        EXPECT_TRUE(std::ranges::equal(ours[i].type, ByteView(OBJ_get0_data(type), OBJ_length(type))));
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        // OpenSSL reports the string's universal tag number, 12 for a UTF8String, which for a
        // primitive value equals its tag octet 0x0C.
        EXPECT_EQ(ours[i].tag, ASN1_STRING_type(value));
        EXPECT_TRUE(std::ranges::equal(
            ours[i].value,
            ByteView(ASN1_STRING_get0_data(value), static_cast<std::size_t>(ASN1_STRING_length(value)))));
    }
}

// Big-endian without leading zeros, so equal numbers give equal octets whatever their source.
Bytes bignum_bytes(const BIGNUM* bn) {
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    return out;
}

Bytes openssl_rsa_param(const EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    // With `bn` null on entry, OpenSSL allocates the number and the caller has to free it, which
    // is done once its octets are copied. After a failure it remains null, which BN_free accepts.
    EXPECT_GT(EVP_PKEY_get_bn_param(key, name, &bn), 0);
    const Bytes out = bn != nullptr ? bignum_bytes(bn) : Bytes{};
    BN_free(bn);
    return out;
}

// Every certificate of the CA store loads, and what read_x509 reads of it
// (serial, issuer attributes, RSA key) is what OpenSSL's decoder reads.
TEST(ReadX509, CaStoreAgreesWithOpenSsl) {
    const std::filesystem::path store = "/etc/ssl/certs";
    std::error_code error;
    // The overload with an error code returns false for a missing directory instead of throwing,
    // so the test is skipped and does not fail.
    if (!std::filesystem::is_directory(store, error)) {
        GTEST_SKIP() << "no CA store at " << store << " (Debian's ca-certificates package is not installed)";
    }
    std::size_t certificates = 0;
    std::size_t rsa = 0;
    for (const auto& entry : std::filesystem::directory_iterator(store)) {
        // The .pem names are the store's certificates; the hash names link to them again.
        if (entry.path().extension() != ".pem" || !entry.is_regular_file()) continue;
        SCOPED_TRACE(entry.path().string());
        std::ifstream file(entry.path(), std::ios::binary);
        std::ostringstream read;
        read << file.rdbuf();
        const std::string text = std::move(read).str();
        const Bytes der = test::der_of(text);
        ++certificates;

        const unsigned char* next = der.data();
        // Owned releases the certificate when the iteration ends, also when an ASSERT below leaves
        // the test early. The key and names fetched with get0 calls belong to it and are not
        // freed.
        ossl::Owned<X509> x509(d2i_X509(nullptr, &next, static_cast<long>(der.size())));
        ASSERT_TRUE(x509 != nullptr && next == der.data() + der.size());
        const auto fields = read_x509(der);
        ASSERT_TRUE(fields.has_value()) << fields.error();
        const Bytes serial = openssl_serial(x509.get());
        // Compares the complete contents of the serial; the text compared further down covers just
        // its last 16 octets.
        EXPECT_TRUE(std::ranges::equal(fields->serial, serial));
        expect_same_issuer(fields->issuer, x509.get());

        const auto certificate = Certificate::load(as_bytes(text));
        ASSERT_TRUE(certificate.has_value()) << certificate.error();
        EXPECT_EQ(serial_text(certificate->serial()), hex_of_last_16(serial));

        const EVP_PKEY* key = X509_get0_pubkey(x509.get());
        // OpenSSL may have failed to decode a key type it does not know, which leaves errors
        // queued even though that is an accepted case here.
        ERR_clear_error();
        if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) continue;
        ++rsa;
        const auto ours = certificate->rsa_pub_key();
        ASSERT_TRUE(ours.has_value()) << ours.error();
        EXPECT_EQ(bignum_bytes(ours->n()), openssl_rsa_param(key, OSSL_PKEY_PARAM_RSA_N));
        EXPECT_EQ(bignum_bytes(ours->e()), openssl_rsa_param(key, OSSL_PKEY_PARAM_RSA_E));
        const auto loaded = load_cert_and_key(as_bytes(text));
        // Rounded up to whole octets. Sizes above 512 and up to 2048 bits must load, 1024 being
        // the last of the smaller class; outside that range the loader must refuse the key,
        // although rsa_pub_key() has just read it.
        const std::size_t bits = 8 * ours->size();
        if (bits > 512 && bits <= 2048) {
            ASSERT_TRUE(loaded.has_value()) << loaded.error();
            EXPECT_EQ(loaded->key_type, bits <= 1024 ? header::AsymmetricKeyAlgo::Rsa1024
                                                     : header::AsymmetricKeyAlgo::Rsa2048);
        } else {
            EXPECT_FALSE(loaded.has_value());
        }
    }
    if (certificates == 0) GTEST_SKIP() << "no certificates in " << store;
    // Without an RSA certificate in the store the key comparisons would not have run, and the test
    // would pass having shown nothing about them.
    EXPECT_GT(rsa, 0u);
    std::cout << "[          ] " << certificates << " certificates, " << rsa << " with RSA keys\n";
}

}  // namespace
}  // namespace vesk::cert
