#include "ciphers/load_key.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "util/der.hpp"
#include "util/pem.hpp"
#include "util/utf8.hpp"

namespace vesk::ciphers {
namespace {

constexpr std::string_view kNotUtf8 = "Chave não está em UTF-8: ";
constexpr std::string_view kInvalidKey = "Chave inválida: ";
constexpr std::string_view kPkcs8Failed = "Falha ao ler chave no formato PKCS#8: ";
constexpr std::string_view kPkcs1Failed = "Falha ao ler chave no formato PKCS#1: ";
constexpr std::string_view kUnknownFormat = "Formato da chave RSA não reconhecido";

// Texts of the key decoders.
constexpr std::string_view kPkcs8Asn1 = "PKCS#8 ASN.1 error: ";
constexpr std::string_view kPkcs1Asn1 = "PKCS#1 ASN.1 error: ";
constexpr std::string_view kPemError = "PEM error: ";
constexpr std::string_view kKeyMalformed = "PKCS#8 cryptographic key data malformed";
constexpr std::string_view kUnknownAlgorithm =
    "public key error: unknown/unsupported algorithm OID: 1.2.840.113549.1.1.1";
constexpr std::string_view kParamsMissing = "public key error: AlgorithmIdentifier parameters missing";
constexpr std::string_view kParamsMalformed = "public key error: SPKI cryptographic key data malformed";

// The boundaries up to the fourth of their five closing dashes: enough to
// pick the container; the decoder then checks the whole line.
constexpr std::string_view kPkcs8Start = "-----BEGIN PRIVATE KEY----";
constexpr std::string_view kPkcs1Start = "-----BEGIN RSA PRIVATE KEY----";
constexpr std::string_view kPkcs8Label = "PRIVATE KEY";
constexpr std::string_view kPkcs1Label = "RSA PRIVATE KEY";

// rsaEncryption, 1.2.840.113549.1.1.1, as OBJECT IDENTIFIER content octets.
constexpr std::uint8_t kRsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
constexpr std::uint8_t kDerNull[] = {0x05, 0x00};
constexpr std::uint8_t kVersionZero[] = {0x00};
constexpr std::uint8_t kVersionOne[] = {0x01};

bool equal(ByteView a, ByteView b) noexcept { return std::ranges::equal(a, b); }

// An RSAPrivateKey (RFC 8017) read from `der`, whose first byte sits at
// `origin` in the decoded text. DER faults give "PKCS#8 ASN.1 error: ...",
// whichever container held the key (a PKCS#1 text's outer element is checked
// before, under its own prefix); a key that is not two-prime or whose
// components fail the key checks gives kKeyMalformed.
Result<RsaPrivate> decode_rsa_private_key(ByteView der, std::size_t origin) {
    der::Reader in(der, origin);
    VESK_ASSIGN_OR_RETURN(der::Reader key, in.get(der::kSequence), kPkcs8Asn1);
    VESK_TRY(in.expect_end(), kPkcs8Asn1);

    // version, n, e, d, p, q, d mod (p-1), d mod (q-1), q^-1 mod p
    ByteView fields[9];
    for (ByteView& field : fields) {
        VESK_ASSIGN_OR_RETURN(field, key.get_integer(), kPkcs8Asn1);
    }
    // Two-prime keys are version 0 and end here; version 1 adds otherPrimeInfos.
    if (!equal(fields[0], kVersionZero)) return fail(kKeyMalformed);
    if (key.peek(der::kSequence)) return fail(kKeyMalformed);
    VESK_TRY(key.expect_end(), kPkcs8Asn1);
    // Components are positive integers; a negative one is no key.
    for (std::size_t k = 1; k < 6; ++k) {
        if ((fields[k][0] & 0x80) != 0) return fail(kKeyMalformed);
    }
    // The stored CRT values (fields 6 to 8) are read for their syntax only:
    // from_components computes them again from d, p and q.
    auto rsa = RsaPrivate::from_components(fields[1], fields[2], fields[3], fields[4], fields[5]);
    if (!rsa) return fail(kKeyMalformed);
    return rsa;
}

// PrivateKeyInfo (RFC 5208), also read as OneAsymmetricKey (RFC 5958) v2.
Result<RsaPrivate> decode_pkcs8(std::string_view text) {
    auto der = pem::decode_strict(text, kPkcs8Label);
    if (!der) return fail(kPkcs8Asn1, std::string(kPemError) + der.error());

    der::Reader in(der->view());
    VESK_ASSIGN_OR_RETURN(der::Reader info, in.get(der::kSequence), kPkcs8Asn1);
    VESK_TRY(in.expect_end(), kPkcs8Asn1);
    const std::size_t version_at = info.position();
    VESK_ASSIGN_OR_RETURN(const ByteView version, info.get_integer(), kPkcs8Asn1);
    const bool v2 = equal(version, kVersionOne);
    if (!v2 && !equal(version, kVersionZero)) {
        return fail(kPkcs8Asn1, der::fault("unsupported version", version_at).error());
    }
    VESK_ASSIGN_OR_RETURN(der::Reader algorithm, info.get(der::kSequence), kPkcs8Asn1);
    VESK_ASSIGN_OR_RETURN(const ByteView oid, algorithm.get_oid(), kPkcs8Asn1);
    std::optional<ByteView> params;
    if (!algorithm.empty()) {
        VESK_ASSIGN_OR_RETURN(const der::Element any, algorithm.get_any(), kPkcs8Asn1);
        params = any.bytes;
    }
    VESK_TRY(algorithm.expect_end(), kPkcs8Asn1);
    VESK_ASSIGN_OR_RETURN(const ByteView private_key, info.get_octet_string(), kPkcs8Asn1);
    // Optional attributes [0] and, in v2, the public key [1].
    if (info.peek(der::context_constructed(0))) VESK_TRY(info.get_any(), kPkcs8Asn1);
    if (v2 && info.peek(der::context_primitive(1))) VESK_TRY(info.get_any(), kPkcs8Asn1);
    VESK_TRY(info.expect_end(), kPkcs8Asn1);

    if (!equal(oid, kRsaEncryption)) return fail(kUnknownAlgorithm);
    if (!params) return fail(kParamsMissing);
    if (!equal(*params, kDerNull)) return fail(kParamsMalformed);
    // The OCTET STRING's contents start after its tag and length octets.
    return decode_rsa_private_key(private_key, static_cast<std::size_t>(private_key.data() - der->data()));
}

Result<RsaPrivate> decode_pkcs1(std::string_view text) {
    auto der = pem::decode_strict(text, kPkcs1Label);
    if (!der) return fail(kPkcs1Asn1, std::string(kPemError) + der.error());
    // The container's own layer: one SEQUENCE, definite length, nothing
    // after it. Only what lies inside is the RSAPrivateKey's business.
    der::Reader in(der->view());
    VESK_TRY(in.get_element(der::kSequence), kPkcs1Asn1);
    VESK_TRY(in.expect_end(), kPkcs1Asn1);
    return decode_rsa_private_key(der->view(), 0);
}

}  // namespace

Result<RsaPrivate> RsaPrivate::load_pem(std::string_view text) {
    // The container is chosen by the first bytes alone, PKCS#8 first.
    if (text.starts_with(kPkcs8Start)) {
        auto key = decode_pkcs8(text);
        if (!key) return fail(kPkcs8Failed, key.error());
        return key;
    }
    if (text.starts_with(kPkcs1Start)) {
        auto key = decode_pkcs1(text);
        if (!key) return fail(kPkcs1Failed, key.error());
        return key;
    }
    return fail(kUnknownFormat);
}

Result<RsaPrivate> load_key(ByteView pem) {
    VESK_TRY(utf8::validate(pem), kNotUtf8);
    const std::string_view text(reinterpret_cast<const char*>(pem.data()), pem.size());
    VESK_ASSIGN_OR_RETURN(RsaPrivate key, RsaPrivate::load_pem(text), kInvalidKey);
    return key;
}

}  // namespace vesk::ciphers
