#include "vesk_file/cert.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vesk_file/util/der.hpp"
#include "vesk_file/util/pem.hpp"
#include "vesk_file/util/utf8.hpp"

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

bool equal(ByteView a, ByteView b) noexcept { return std::ranges::equal(a, b); }

// ---- issuer common name ----

void append_utf8(char32_t c, std::string& out) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Pairs laid out upper, lower, upper, lower... from an even or odd start.
constexpr char32_t pair_lower(char32_t c, bool upper_is_even) noexcept {
    return ((c % 2 == 0) == upper_is_even) ? c + 1 : c;
}

// Simple (one code point) lower-case mapping of the Latin, Greek and Cyrillic
// blocks and of the letterlike symbols that fold into them. Letters of other
// scripts are left as they are: no keyword is written in them.
constexpr char32_t simple_lower(char32_t c) noexcept {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
    // Latin-1 Supplement (U+00D7 is the multiplication sign).
    if (c >= 0xC0 && c <= 0xDE) return c == 0xD7 ? c : c + 0x20;
    // Latin Extended-A.
    if (c >= 0x100 && c <= 0x17F) {
        if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
        if (c == 0x178) return 0xFF;
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return pair_lower(c, false);
        return pair_lower(c, true);
    }
    // Greek. Capital sigma always becomes the medial form here; the final form
    // only differs in a non-ASCII letter, which changes no keyword match.
    if (c >= 0x370 && c <= 0x3FF) {
        if (c == 0x386) return 0x3AC;
        if (c >= 0x388 && c <= 0x38A) return c + 37;
        if (c == 0x38C) return 0x3CC;
        if (c == 0x38E || c == 0x38F) return c + 63;
        if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
        if (c == 0x3CF) return 0x3D7;
        if (c >= 0x3D8 && c <= 0x3EF) return pair_lower(c, true);
        if (c == 0x3F4) return 0x3B8;
        if (c == 0x3F7 || c == 0x3FA) return c + 1;
        if (c == 0x3F9) return 0x3F2;
        if (c >= 0x3FD) return c - 130;
        return c;
    }
    // Cyrillic and Cyrillic Supplement.
    if (c >= 0x400 && c <= 0x52F) {
        if (c <= 0x40F) return c + 80;
        if (c <= 0x42F) return c + 32;
        if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || c >= 0x4D0) {
            return pair_lower(c, true);
        }
        if (c == 0x4C0) return 0x4CF;
        if (c >= 0x4C1 && c <= 0x4CE) return pair_lower(c, false);
        return c;
    }
    switch (c) {
        case 0x1E9E: return 0xDF;   // capital sharp s
        case 0x2126: return 0x3C9;  // ohm sign
        case 0x212A: return 'k';    // Kelvin sign
        case 0x212B: return 0xE5;   // angstrom sign
        default: return c;
    }
}

// Full lower-casing of well-formed UTF-8: U+0130 becomes two code points,
// every other character of the covered blocks one.
std::string to_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        if (b0 < 0x80) {
            out.push_back(static_cast<char>(simple_lower(b0)));
            ++i;
            continue;
        }
        const std::size_t length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
        char32_t c = b0 & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        }
        i += length;
        if (c == 0x130) {
            out += "i\u0307";  // capital I with dot above: i and a combining dot
        } else {
            append_utf8(simple_lower(c), out);
        }
    }
    return out;
}

CertIssuer issuer_from_common_name(ByteView value) {
    if (!utf8::validate(value)) return CertIssuer::from_byte(0);
    const std::string name = to_lower(
        std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
    struct Keyword {
        std::string_view word;
        CertIssuer issuer;
    };
    // Tested in this order; the first found decides.
    static constexpr Keyword kKeywords[] = {
        {"serpro", CertIssuer::Serpro}, {"certisign", CertIssuer::Certisign},
        {"serasa", CertIssuer::Serasa}, {"caixa", CertIssuer::Caixa},
        {"valid", CertIssuer::Valid},   {"soluti", CertIssuer::Soluti},
    };
    for (const Keyword& keyword : kKeywords) {
        if (name.find(keyword.word) != std::string::npos) return keyword.issuer;
    }
    return CertIssuer::from_byte(0);
}

}  // namespace

Result<Certificate> Certificate::load(ByteView pem) {
    auto der = pem::read_lenient(pem);
    if (!der) return fail(kPemError, der.error());
    auto owned = std::make_unique<const Bytes>(std::move(*der));
    auto fields = read_x509(*owned);
    if (!fields) return fail(kAsn1Error, fields.error());
    if (fields->serial.size() > kMaxSerialOctets) return fail(kSerialTooLong);
    return Certificate(std::move(owned), std::move(*fields));
}

header::CertSerial Certificate::serial() const {
    // load() refused serials of more than 32 octets.
    const ByteView content = fields_.serial;
    std::array<std::uint8_t, kMaxSerialOctets> padded{};
    if (content.size() <= padded.size()) {
        std::copy(content.begin(), content.end(),
                  padded.begin() + static_cast<std::ptrdiff_t>(padded.size() - content.size()));
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    header::CertSerial out;
    for (std::size_t k = 0; k < kSerialShownOctets; ++k) {
        const std::uint8_t octet = padded[kMaxSerialOctets - kSerialShownOctets + k];
        out.bytes[2 * k] = static_cast<std::uint8_t>(kHex[octet >> 4]);
        out.bytes[2 * k + 1] = static_cast<std::uint8_t>(kHex[octet & 0x0F]);
    }
    return out;
}

header::CertIssuer Certificate::issuer() const {
    // Attributes come in encoded order, RDN after RDN and within each RDN.
    for (const NameAttribute& attribute : fields_.issuer) {
        if (!equal(attribute.type, kCommonName)) continue;
        if (attribute.tag != kUtf8String && attribute.tag != kPrintableString) break;
        return issuer_from_common_name(attribute.value);
    }
    return CertIssuer::from_byte(0);
}

namespace {

// The key type of an RSA key: the class goes by the modulus length in whole bytes.
Result<header::AsymmetricKeyAlgo> size_class(const ciphers::RsaPublic& key) {
    const std::size_t bits = 8 * key.size();
    if (bits <= 512) return fail(unsupported_rsa_size(512));
    if (bits <= 1024) return AsymmetricKeyAlgo::Rsa1024;
    if (bits <= 2048) return AsymmetricKeyAlgo::Rsa2048;
    if (bits <= 3072) return fail(unsupported_rsa_size(3072));
    return fail(unsupported_rsa_size(4096));
}

}  // namespace

Result<header::AsymmetricKeyAlgo> Certificate::key_type() const {
    auto key = supported_rsa_key();
    if (!key) return std::unexpected(std::move(key.error()));
    return size_class(*key);
}

Result<ciphers::RsaPublic> Certificate::supported_rsa_key() const {
    const ByteView algorithm = fields_.key_algorithm;
    const std::optional<ByteView>& params = fields_.key_parameters;
    const bool absent_or_null = !params || equal(*params, kNullElement);

    if (equal(algorithm, kRsaEncryption)) {
        if (!absent_or_null) return fail(kNoPublicKey);
        return rsa_pub_key();
    }
    if (equal(algorithm, kEcPublicKey)) {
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
    der::Reader in(fields_.public_key);
    auto key = in.get(der::kSequence);
    if (!key) return fail(kAsn1Error, key.error());
    if (auto end = in.expect_end(); !end) return fail(kAsn1Error, end.error());
    auto modulus = key->get_integer();
    if (!modulus) return fail(kAsn1Error, modulus.error());
    auto exponent = key->get_integer();
    if (!exponent) return fail(kAsn1Error, exponent.error());
    if (auto end = key->expect_end(); !end) return fail(kAsn1Error, end.error());
    // Both read as unsigned: a leading 0x00 sign octet is just a zero digit.
    return ciphers::RsaPublic::create(*modulus, *exponent);
}

Result<LoadedCert> load_cert_and_key(ByteView pem) {
    auto certificate = Certificate::load(pem);
    if (!certificate) return fail(kInvalidCertificate, certificate.error());
    // The key type and the public key come from one decoding of the key.
    auto public_key = certificate->supported_rsa_key();
    if (!public_key) return fail(kKeyTypeFailed, public_key.error());
    auto key_type = size_class(*public_key);
    if (!key_type) return fail(kKeyTypeFailed, key_type.error());
    return LoadedCert{std::move(*certificate), *key_type, std::move(*public_key)};
}

}  // namespace vesk::cert
