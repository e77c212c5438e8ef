/*
 * Turns a PEM certificate into what the rest of the program asks of it: serial digits, an issuer
 * code, a key type and an RSA public key. Certificate::load decodes the PEM to DER, parses that
 * into fields and keeps both; the accessors then work from those stored fields and do not parse
 * the certificate again. Key questions go through supported_rsa_key, which refuses other
 * algorithms before the key itself is decoded. load_cert_and_key runs the whole chain and puts a
 * different prefix on certificate errors and on key errors.
 */
#include "vesk_file/cert.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cert/issuer_name.hpp"
#include "cert/x509_der.hpp"
#include "util/der.hpp"
#include "util/pem.hpp"

namespace vesk::cert {
namespace {

using header::AsymmetricKeyAlgo;
using header::CertIssuer;

constexpr std::string_view kInvalidCertificate = "Certificado inválido: ";
constexpr std::string_view kKeyTypeFailed = "Falha no tipo da chave do certificado: ";
constexpr std::string_view kPemError = "error decoding PEM data: ";
constexpr std::string_view kAsn1Error = "error when decoding ASN.1 data: ";
constexpr std::string_view kSerialTooLong = "Número de série com mais de 32 octetos";
constexpr std::string_view kEcdsaUnsupported = "Algoritmo ECDSA não suportado";
constexpr std::string_view kEd25519Unsupported = "Algoritmo ED25519 não suportado";
constexpr std::string_view kNoPublicKey = "Não foi encontrada chave pública no certificado";

// The header keeps 32 hex digits: the last 16 octets of a serial of up to 32.
constexpr std::size_t kMaxSerialOctets = 32;
constexpr std::size_t kSerialShownOctets = 16;

std::string unsupported_rsa_size(int bits) {
    return "Chave RSA com " + std::to_string(bits) + " bits não suportada";
}

// Object identifiers (content octets) and parameter elements (whole) that
// decide the key type.
constexpr std::uint8_t kRsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
constexpr std::uint8_t kEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr std::uint8_t kEd25519[] = {0x2B, 0x65, 0x70};
constexpr std::uint8_t kX25519[] = {0x2B, 0x65, 0x6E};
constexpr std::uint8_t kCommonName[] = {0x55, 0x04, 0x03};
constexpr std::uint8_t kNullElement[] = {0x05, 0x00};
constexpr std::uint8_t kP256Element[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr std::uint8_t kP384Element[] = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
constexpr std::uint8_t kUtf8String = 0x0C;
constexpr std::uint8_t kPrintableString = 0x13;

// Lengths must match as well as octets, so an identifier that merely begins with another one is
// not equal to it.
bool equal(ByteView a, ByteView b) noexcept { return std::ranges::equal(a, b); }

}  // namespace

Result<Certificate> Certificate::load(ByteView pem) {
    VESK_ASSIGN_OR_RETURN(Bytes der, pem::read_lenient(pem), kPemError);
    // The octets get their lasting heap address before parsing, so views into them stay valid when
    // the Certificate is moved.
    auto owned = std::make_unique<const Bytes>(std::move(der));
    VESK_ASSIGN_OR_RETURN(X509Fields fields, read_x509(*owned), kAsn1Error);
    // Exactly 32 octets still pass. This limit lets serial() use a fixed buffer and return no
    // error.
    if (fields.serial.size() > kMaxSerialOctets) return fail(kSerialTooLong);
    return Certificate(std::move(owned), std::make_unique<const X509Fields>(std::move(fields)));
}

Certificate::Certificate(std::unique_ptr<const Bytes> der,
                         std::unique_ptr<const X509Fields> fields) noexcept
    : der_(std::move(der)), fields_(std::move(fields)) {}
// A move leaves the source with null pointers, and the accessors dereference fields_ unchecked, so
// a moved-from Certificate may only be assigned to or destroyed.
Certificate::Certificate(Certificate&&) noexcept = default;
Certificate& Certificate::operator=(Certificate&&) noexcept = default;
Certificate::~Certificate() = default;

header::CertSerial Certificate::serial() const {
    // load() refused serials of more than 32 octets.
    const ByteView content = fields_->serial;
    // The serial is right-aligned over zeros, so a short one gains leading zeros: the single octet
    // 0x0A gives thirty '0' digits and then "0A".
    std::array<std::uint8_t, kMaxSerialOctets> padded{};
    if (content.size() <= padded.size()) {
        std::copy(content.begin(), content.end(),
                  padded.begin() + static_cast<std::ptrdiff_t>(padded.size() - content.size()));
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    header::CertSerial out;
    for (std::size_t k = 0; k < kSerialShownOctets; ++k) {
        // Reads only the last 16 octets of the buffer. A 20-octet serial starts at index 12, so
        // its first 4 octets are dropped, and serials differing only there give the same digits.
        const std::uint8_t octet = padded[kMaxSerialOctets - kSerialShownOctets + k];
        out.bytes[2 * k] = static_cast<std::uint8_t>(kHex[octet >> 4]);
        out.bytes[2 * k + 1] = static_cast<std::uint8_t>(kHex[octet & 0x0F]);
    }
    return out;
}

header::CertIssuer Certificate::issuer() const {
    // Attributes come in encoded order, RDN after RDN and within each RDN.
    for (const NameAttribute& attribute : fields_->issuer) {
        if (!equal(attribute.type, kCommonName)) continue;
        // The first common name decides alone: with another string type the search ends with code
        // 0, even if a later common name would be readable.
        if (attribute.tag != kUtf8String && attribute.tag != kPrintableString) break;
        return detail::issuer_from_common_name(attribute.value);
    }
    return CertIssuer::from_byte(0);
}

namespace {

// The key type of an RSA key: the class goes by the modulus length in whole bytes.
Result<header::AsymmetricKeyAlgo> size_class(const ciphers::RsaPublic& key) {
    // Rounding up to whole bytes sets the class: a modulus of 129 bytes counts as 1032 bits and so
    // as Rsa2048.
    const std::size_t bits = 8 * key.size();
    if (bits <= 512) return fail(unsupported_rsa_size(512));
    if (bits <= 1024) return AsymmetricKeyAlgo::Rsa1024;
    if (bits <= 2048) return AsymmetricKeyAlgo::Rsa2048;
    // The error names the upper bound of the class, not the real size: 257 bytes, or 2056 bits, is
    // reported as 3072, and anything above 3072 as 4096.
    if (bits <= 3072) return fail(unsupported_rsa_size(3072));
    return fail(unsupported_rsa_size(4096));
}

}  // namespace

Result<header::AsymmetricKeyAlgo> Certificate::key_type() const {
    VESK_ASSIGN_OR_RETURN(const auto key, supported_rsa_key());
    return size_class(key);
}

// Only the RSA branch can succeed; the others just choose which error is returned.
Result<ciphers::RsaPublic> Certificate::supported_rsa_key() const {
    const ByteView algorithm = fields_->key_algorithm;
    const std::optional<ByteView>& params = fields_->key_parameters;
    const bool absent_or_null = !params || equal(*params, kNullElement);

    if (equal(algorithm, kRsaEncryption)) {
        if (!absent_or_null) return fail(kNoPublicKey);
        return rsa_pub_key();
    }
    if (equal(algorithm, kEcPublicKey)) {
        // Absent parameters count as ECDSA here, but a NULL element does not and ends in
        // kNoPublicKey.
        if (!params || equal(*params, kP256Element) || equal(*params, kP384Element)) {
            return fail(kEcdsaUnsupported);
        }
        return fail(kNoPublicKey);
    }
    if (equal(algorithm, kEd25519) || equal(algorithm, kX25519)) {
        return fail(absent_or_null ? kEd25519Unsupported : kNoPublicKey);
    }
    return fail(kNoPublicKey);
}

Result<ciphers::RsaPublic> Certificate::rsa_pub_key() const {
    // RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
    der::Reader in(fields_->public_key);
    VESK_ASSIGN_OR_RETURN(der::Reader key, in.get(der::kSequence), kAsn1Error);
    // Nothing may follow the sequence, and the check on key below likewise refuses a third element
    // inside it.
    VESK_TRY(in.expect_end(), kAsn1Error);
    VESK_ASSIGN_OR_RETURN(const ByteView modulus, key.get_integer(), kAsn1Error);
    VESK_ASSIGN_OR_RETURN(const ByteView exponent, key.get_integer(), kAsn1Error);
    VESK_TRY(key.expect_end(), kAsn1Error);
    // Both read as unsigned: a leading 0x00 sign octet is just a zero digit.
    return ciphers::RsaPublic::create(modulus, exponent);
}

Result<LoadedCert> load_cert_and_key(ByteView pem) {
    VESK_ASSIGN_OR_RETURN(Certificate certificate, Certificate::load(pem), kInvalidCertificate);
    // The key type and the public key come from one decoding of the key.
    VESK_ASSIGN_OR_RETURN(ciphers::RsaPublic public_key, certificate.supported_rsa_key(), kKeyTypeFailed);
    // Must come before the return, which moves public_key away.
    VESK_ASSIGN_OR_RETURN(const AsymmetricKeyAlgo key_type, size_class(public_key), kKeyTypeFailed);
    return LoadedCert{std::move(certificate), key_type, std::move(public_key)};
}

}  // namespace vesk::cert
