/*
 * Feeds PEM texts to load_cert_and_key and checks either what it reads (key class, serial text,
 * issuer byte) or the exact error message. cases() builds the table from fixture files and from
 * edits of the origin's PEM text; ok() and bad() fill in one expected outcome per row, and the
 * Cases test branches on which one is present. Two further tests go beyond the table: one signs
 * with the origin's private key and verifies with the certificate's public key, the other reads a
 * certificate whose key load_cert_and_key refuses.
 */
#include "vesk_file/cert.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace vesk::cert {
namespace {

using header::AsymmetricKeyAlgo;
using header::CertIssuer;
using test::read_fixture;

// The search resumes after the inserted text, so a replacement that contains `from` is not matched
// again: turning "\n" into "\r\n" would otherwise find the same "\n" without end. With an empty
// `to` it resumes at the same index, where the following text has moved up. `from` must not be
// empty, since an empty string is found at any position and the loop would not finish.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The serial's bytes are already hexadecimal digits in ASCII, two per octet, so they are copied as
// they stand and compare directly with literals such as kOriginSerial, which has 32 digits.
std::string serial_text(const header::CertSerial& serial) {
    return std::string(serial.bytes.begin(), serial.bytes.end());
}

constexpr auto kRsa1024 = AsymmetricKeyAlgo::Rsa1024;
constexpr auto kRsa2048 = AsymmetricKeyAlgo::Rsa2048;

// What a successful load must show. `issuer` is compared with the result of to_byte(), so it is
// the numeric code, with 0 for an issuer that matches no keyword.
struct Loaded {
    AsymmetricKeyAlgo key_type;
    const char* serial;
    std::uint8_t issuer;
};

struct Case {
    const char* name;
    std::string pem;
    // This field alone decides which outcome the test expects. When it is set, `message` is not
    // looked at; when it is nullopt, `message` must equal the whole error text.
    std::optional<Loaded> loaded;  // or else the message
    std::string message;
};

// These strings are built at start-up in the order they are written. kPem and kAsn1 copy kInvalid,
// so they have to stay below it.
const std::string kOrigin = read_fixture("origin.crt.pem");
const std::string kInvalid = "Certificado inválido: ";
const std::string kPem = kInvalid + "error decoding PEM data: ";
const std::string kAsn1 = kInvalid + "error when decoding ASN.1 data: ";
const std::string kKeyType = "Falha no tipo da chave do certificado: ";
constexpr const char* kOriginSerial = "11223344556677889900AABBCCDDEEFF";
constexpr const char* kSerial42 = "00000000000000000000000000000042";

// The trailing {} leaves `message` empty. `name` and `serial` are kept as bare pointers, so
// callers must pass text that outlives the table, as string literals do.
Case ok(const char* name, std::string pem, AsymmetricKeyAlgo type, const char* serial,
        std::uint8_t issuer) {
    return {name, std::move(pem), Loaded{type, serial, issuer}, {}};
}
Case bad(const char* name, std::string pem, std::string message) {
    return {name, std::move(pem), std::nullopt, std::move(message)};
}
// The stem serves both as the row's name and in the file name: "caixa" reads
// cert/issuer_caixa.crt.pem. These rows share key class and serial, so the issuer code is the
// value that tells them apart.
Case issuer_case(const char* stem, std::uint8_t issuer) {
    return ok(stem, read_fixture(std::string("cert/issuer_") + stem + ".crt.pem"), kRsa2048, kSerial42,
              issuer);
}

// The serial rows fix the width at 16 octets: 2020 is padded on the left to end in 07E4, while a
// serial of 20 octets keeps its last 16 and so starts at 05. Up to 32 octets are accepted and 33
// are refused, even though the higher octets do not show in the text.
std::vector<Case> cases() {
    const std::string begin = "-----BEGIN CERTIFICATE-----";
    const std::string end = "-----END CERTIFICATE-----";
    // The body starts after the first line break, which relies on the fixture opening with its
    // BEGIN line.
    const std::size_t body_at = kOrigin.find('\n') + 1;
    // The body stops just before the END marker and so keeps its last line break. That is why the
    // rows below can write body + end and still have END at the start of a line.
    const std::string body = kOrigin.substr(body_at, kOrigin.find(end) - body_at);
    return {
        // The main identities and the serial forms.
        ok("origin", kOrigin, kRsa2048, kOriginSerial, 1),
        ok("destination", read_fixture("destination.crt.pem"), kRsa2048,
           "000000000000000000000000D0E57190", 2),
        ok("other", read_fixture("other.crt.pem"), kRsa2048, "000000000000000000000000000007E4", 7),
        ok("serial 1", read_fixture("cert/serial_1.crt.pem"), kRsa2048,
           "00000000000000000000000000000001", 1),
        ok("serial of 16 octets, high bit set", read_fixture("cert/serial_16_high_bit.crt.pem"),
           kRsa2048, "80112233445566778899AABBCCDDEEFF", 1),
        ok("serial of 20 octets", read_fixture("cert/serial_20.crt.pem"), kRsa2048,
           "05060708090A0B0C0D0E0F1011121314", 1),
        ok("serial of 32 octets", read_fixture("cert/serial_32.crt.pem"), kRsa2048,
           "1112131415161718191A1B1C1D1E1F20", 1),
        bad("serial of 33 octets", read_fixture("cert/serial_33.crt.pem"),
            kInvalid + "Número de série com mais de 32 octetos"),

        // Issuers: keywords after full lower-casing, in their order.
        issuer_case("serpro", 1),
        issuer_case("certisign", 2),
        issuer_case("serasa", 4),
        issuer_case("caixa", 5),
        issuer_case("valid", 6),
        issuer_case("soluti", 7),
        issuer_case("caixa_valid", 5),
        issuer_case("serasa_soluti", 4),
        issuer_case("printable", 6),
        issuer_case("unknown", 0),
        issuer_case("no_cn", 0),
        issuer_case("bmp", 0),
        issuer_case("multi_valued_rdn", 7),
        issuer_case("dotted_i_end", 7),
        issuer_case("dotted_i_inside", 0),
        issuer_case("greek_cyrillic", 4),

        // Key sizes: the class goes by the upper bound.
        ok("RSA 1024", read_fixture("rsa1024.crt.pem"), kRsa1024, "00000000000000000000000000000400", 1),
        ok("RSA 1536", read_fixture("rsa1536.crt.pem"), kRsa2048, "00000000000000000000000000000600", 1),
        bad("RSA 512", read_fixture("rsa512.crt.pem"), kKeyType + "Chave RSA com 512 bits não suportada"),
        bad("RSA 3072", read_fixture("rsa3072.crt.pem"), kKeyType + "Chave RSA com 3072 bits não suportada"),
        bad("RSA 4096", read_fixture("rsa4096.crt.pem"), kKeyType + "Chave RSA com 4096 bits não suportada"),
        bad("RSA 8192", read_fixture("rsa8192.crt.pem"), kKeyType + "modulus too large"),

        // Algorithm identifiers.
        ok("RSA without parameters", read_fixture("cert/rsa_no_params.crt.pem"), kRsa2048, kSerial42, 1),
        bad("RSA with an OID parameter", read_fixture("cert/rsa_oid_params.crt.pem"),
            kKeyType + "Não foi encontrada chave pública no certificado"),
        bad("RSASSA-PSS", read_fixture("cert/rsa_pss.crt.pem"),
            kKeyType + "Não foi encontrada chave pública no certificado"),
        bad("EC P-256", read_fixture("cert/ec_p256.crt.pem"), kKeyType + "Algoritmo ECDSA não suportado"),
        bad("EC P-384", read_fixture("cert/ec_p384.crt.pem"), kKeyType + "Algoritmo ECDSA não suportado"),
        bad("EC without curve", read_fixture("cert/ec_no_params.crt.pem"),
            kKeyType + "Algoritmo ECDSA não suportado"),
        bad("EC P-521", read_fixture("cert/ec_p521.crt.pem"),
            kKeyType + "Não foi encontrada chave pública no certificado"),
        bad("Ed25519", read_fixture("cert/ed25519.crt.pem"), kKeyType + "Algoritmo ED25519 não suportado"),
        bad("Ed25519 with NULL", read_fixture("cert/ed25519_null_params.crt.pem"),
            kKeyType + "Algoritmo ED25519 não suportado"),
        bad("X25519", read_fixture("cert/x25519.crt.pem"), kKeyType + "Algoritmo ED25519 não suportado"),
        bad("Ed25519 with an OID parameter", read_fixture("cert/ed25519_oid_params.crt.pem"),
            kKeyType + "Não foi encontrada chave pública no certificado"),

        // The RSA key itself.
        bad("even modulus", read_fixture("cert/rsa_even_modulus.crt.pem"), kKeyType + "invalid modulus"),
        bad("truncated RSAPublicKey", read_fixture("cert/rsa_truncated_key.crt.pem"),
            kKeyType + "error when decoding ASN.1 data: truncated element at DER byte 0"),
        bad("bytes after RSAPublicKey", read_fixture("cert/rsa_trailing_key.crt.pem"),
            kKeyType + "error when decoding ASN.1 data: trailing data at DER byte 270"),

        // Lenient framing.
        ok("text before BEGIN", "Certificado da origem\nemitido para teste\n" + kOrigin, kRsa2048,
           kOriginSerial, 1),
        ok("two certificates", kOrigin + read_fixture("destination.crt.pem"), kRsa2048, kOriginSerial, 1),
        ok("another label", replace_all(kOrigin, "CERTIFICATE", "X509 CERTIFICATE"), kRsa2048,
           kOriginSerial, 1),
        ok("CRLF", replace_all(kOrigin, "\n", "\r\n"), kRsa2048, kOriginSerial, 1),
        ok("no line breaks", replace_all(kOrigin, "\n", ""), kRsa2048, kOriginSerial, 1),
        ok("spaces and tabs in the body", replace_all(kOrigin, "\n", " \t\n  "), kRsa2048,
           kOriginSerial, 1),
        ok("header lines", begin + "\nComment: teste\nX-Info: a\n  continua\n\n" + body + end,
           kRsa2048, kOriginSerial, 1),
        ok("nothing after END's dashes", kOrigin.substr(0, kOrigin.size() - 1), kRsa2048,
           kOriginSerial, 1),

        // PEM failures.
        bad("empty", "", kPem + "malformedframing"),
        bad("body only", body, kPem + "malformedframing"),
        bad("no END", begin + "\n" + body, kPem + "malformedframing"),
        bad("unterminated BEGIN label", "-----BEGIN CERTIFICATE\n" + body + end,
            kPem + "malformedframing"),
        bad("unterminated END label", begin + "\n" + body + "-----END CERTIFICATE\n",
            kPem + "malformedframing"),
        bad("empty BEGIN label", "-----BEGIN -----\n" + body + end, kPem + "missing BEGIN tag"),
        bad("empty END label", begin + "\n" + body + "-----END -----\n", kPem + "missing END tag"),
        bad("different labels", begin + "\n" + body + "-----END X509 CRL-----\n",
            kPem + "mismatching BEGIN (\"CERTIFICATE\") and END (\"X509 CRL\") tags"),
        bad("character outside base64", begin + "\n*" + body + end,
            kPem + "invalid data: invalid Base64 encoding"),
        bad("base64 cut short", begin + "\n" + body.substr(1) + end,
            kPem + "invalid data: invalid Base64 length"),
        bad("header without name", begin + "\n: valor\n\n" + body + end,
            kPem + "invalid header: : valor"),
        bad("label not UTF-8", "-----BEGIN CERT\xFFIFICATE-----\n" + body + end,
            kPem + "invalid utf-8 value: invalid utf-8 sequence of 1 bytes from index 4"),
        bad("body not UTF-8", begin + "\n\xC3" + body + end,
            kPem + "invalid utf-8 value: invalid utf-8 sequence of 1 bytes from index 0"),

        // DER failures.
        bad("empty body", begin + "\n" + end + "\n",
            kAsn1 + "unexpected end of data at DER byte 0"),
        bad("a private key", read_fixture("origin.key.pem"), kAsn1 + "not an X.509 certificate"),
        bad("bytes after the certificate", read_fixture("cert/trailing_der.crt.pem"),
            kAsn1 + "trailing data at DER byte 687"),
    };
}

TEST(LoadCertAndKey, Cases) {
    for (const Case& c : cases()) {
        // Adds the row's name to failures reported below, which would otherwise all point at the
        // same lines.
        SCOPED_TRACE(c.name);
        const auto loaded = load_cert_and_key(as_bytes(c.pem));
        if (!c.loaded) {
            // This has to be an ASSERT: error() may be called only when there is no value. A
            // failure here leaves the test at once, so later rows are not run.
            ASSERT_FALSE(loaded.has_value());
            EXPECT_EQ(loaded.error(), c.message);
            continue;
        }
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
        EXPECT_EQ(loaded->key_type, c.loaded->key_type);
        // The left side is a std::string, so the characters are compared and not the pointers.
        EXPECT_EQ(serial_text(loaded->certificate.serial()), c.loaded->serial);
        EXPECT_EQ(loaded->certificate.issuer().to_byte(), c.loaded->issuer);
    }
}

// A certificate yields the key that goes with it: the origin's private key
// signs, and the public key from the certificate (and from its own
// rsa_pub_key) verifies.
TEST(LoadCertAndKey, PublicKeyIsTheCertificatesKey) {
    const auto loaded = load_cert_and_key(as_bytes(kOrigin));
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    // 2048 bits are 256 octets, so size() counts the modulus in octets.
    EXPECT_EQ(loaded->public_key.size(), 256u);
    const std::string key_text = read_fixture("origin.key.pem");
    const auto key = ciphers::RsaPrivate::load_pem(key_text);
    ASSERT_TRUE(key.has_value()) << key.error();
    const Bytes data = {1, 2, 3};
    // Signing needs the private half, which comes from a separate file. Verification can then
    // succeed only if the certificate carries the matching public half, which a comparison of
    // sizes or classes would not show.
    const auto signature = key->sign(data);
    ASSERT_TRUE(signature.has_value()) << signature.error();
    EXPECT_TRUE(loaded->public_key.verify(data, *signature).has_value());
    // A second way to the same key: it is taken from the certificate object instead of the
    // public_key stored beside it, and both must verify the same signature.
    const auto again = loaded->certificate.rsa_pub_key();
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_TRUE(again->verify(data, *signature).has_value());
}

// Nothing of a certificate's validity is examined: key_type and the identity
// of a certificate whose algorithm is not RSA are still readable.
TEST(Certificate, IdentityOfUnsupportedKeys) {
    const std::string text = read_fixture("cert/ec_p256.crt.pem");
    // Certificate::load succeeds on the same fixture that load_cert_and_key refuses in the "EC
    // P-256" row, because the key's algorithm is judged later, when key_type() is called.
    const auto certificate = Certificate::load(as_bytes(text));
    ASSERT_TRUE(certificate.has_value()) << certificate.error();
    EXPECT_EQ(serial_text(certificate->serial()), kSerial42);
    EXPECT_EQ(certificate->issuer(), CertIssuer::Serpro);
    // The message comes without the kKeyType prefix that the table expects for this certificate;
    // that prefix appears when the error passes through load_cert_and_key.
    EXPECT_EQ(certificate->key_type().error(), "Algoritmo ECDSA não suportado");
    // An RSAPublicKey opens with the SEQUENCE tag 0x30. The key bits here are an elliptic curve
    // point, whose first octet is a form marker such as 0x04, so reading stops at byte 0. The
    // offset counts from the start of the key bits, not of the certificate.
    EXPECT_EQ(certificate->rsa_pub_key().error(),
              "error when decoding ASN.1 data: unexpected tag at DER byte 0");
}

}  // namespace
}  // namespace vesk::cert
