#include "ciphers/load_key.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vesk_file/cert.hpp"
#include "test_support.hpp"

namespace vesk::ciphers {
namespace {

using test::read_fixture;

std::string replace_first(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

RsaPublic public_key_of(const std::string& cert_name) {
    const std::string text = read_fixture(cert_name);
    auto loaded = cert::Certificate::load(as_bytes(text));
    EXPECT_TRUE(loaded.has_value()) << cert_name;
    auto key = loaded->rsa_pub_key();
    EXPECT_TRUE(key.has_value()) << cert_name;
    return std::move(*key);
}

const std::string kPkcs8 = read_fixture("origin.key.pem");
const std::string kPkcs1 = read_fixture("origin.rsa.pem");
const std::string kInvalid = "Chave inválida: ";
const std::string kUnknownFormat = kInvalid + "Formato da chave RSA não reconhecido";
const std::string kPkcs8Failed = kInvalid + "Falha ao ler chave no formato PKCS#8: ";
const std::string kPkcs1Failed = kInvalid + "Falha ao ler chave no formato PKCS#1: ";
const std::string kPkcs8Pem = kPkcs8Failed + "PKCS#8 ASN.1 error: PEM error: ";
const std::string kPkcs1Pem = kPkcs1Failed + "PKCS#1 ASN.1 error: PEM error: ";
const std::string kMalformed = "PKCS#8 cryptographic key data malformed";

struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> message;  // none: the text loads as the origin's key
};

std::vector<Case> cases() {
    const std::string end8 = "-----END PRIVATE KEY-----";
    const std::size_t first_line_end = kPkcs8.find('\n') + 1;
    const std::string first_body_line = kPkcs8.substr(first_line_end, 65);
    return {
        {"PKCS#8", kPkcs8, std::nullopt},
        {"PKCS#1", kPkcs1, std::nullopt},
        {"PKCS#8 with CRLF", read_fixture("keys/crlf.key.pem"), std::nullopt},
        {"PKCS#1 with CRLF", read_fixture("keys/crlf.rsa.pem"), std::nullopt},
        {"no final line break", read_fixture("keys/no_final_line_break.key.pem"), std::nullopt},
        {"final CR", kPkcs8.substr(0, kPkcs8.size() - 1) + "\r", std::nullopt},

        // Not UTF-8.
        {"byte 0xFF", read_fixture("keys/byte_ff.key.pem"),
         "Chave não está em UTF-8: invalid utf-8 sequence of 1 bytes from index 100"},
        {"cut inside a character", kPkcs8 + "\xE2\x82",
         std::string("Chave não está em UTF-8: incomplete utf-8 byte sequence from index ")
             .append(std::to_string(kPkcs8.size()))},

        // The container is chosen by the first bytes alone.
        {"empty", "", kUnknownFormat},
        {"25 bytes", read_fixture("keys/short_25_bytes.key.pem"), kUnknownFormat},
        {"leading space", read_fixture("keys/leading_space.key.pem"), kUnknownFormat},
        {"leading blank line", read_fixture("keys/leading_blank_line.key.pem"), kUnknownFormat},
        {"encrypted PKCS#8", read_fixture("keys/encrypted.key.pem"), kUnknownFormat},
        {"a certificate", read_fixture("origin.crt.pem"), kUnknownFormat},

        // The strict PEM decoder.
        {"27th character not a dash", read_fixture("keys/dash_missing.key.pem"),
         kPkcs8Pem + "PEM type label invalid"},
        {"legacy encryption headers", read_fixture("keys/legacy_encrypted.rsa.pem"),
         kPkcs1Pem + "PEM headers disallowed by RFC7468"},
        {"two final line breaks", read_fixture("keys/two_line_breaks.key.pem"),
         kPkcs8Pem + "PEM error in pre-encapsulation boundary"},
        {"two final line breaks, PKCS#1", read_fixture("keys/two_line_breaks.rsa.pem"),
         kPkcs1Pem + "PEM error in pre-encapsulation boundary"},
        {"space after END", read_fixture("keys/space_after_end.key.pem"),
         kPkcs8Pem + "PEM error in pre-encapsulation boundary"},
        {"space after BEGIN", replace_first(kPkcs8, "KEY-----\n", "KEY----- \n"),
         kPkcs8Pem + "PEM error in pre-encapsulation boundary"},
        {"END label differs", replace_first(kPkcs8, end8, "-----END RSA PRIVATE KEY-----"),
         kPkcs8Pem + "PEM error in post-encapsulation boundary"},
        {"END line not on its own line", replace_first(kPkcs8, std::string("\n").append(end8), end8),
         kPkcs8Pem + "PEM error in post-encapsulation boundary"},
        {"no body", std::string("-----BEGIN PRIVATE KEY-----\n").append(end8).append("\n"), kPkcs8Pem + "PEM length invalid"},
        {"blank line in the body", replace_first(kPkcs8, first_body_line, first_body_line + "\n"),
         kPkcs8Pem + "PEM error in encapsulated text"},
        {"line longer than 64", replace_first(kPkcs8, first_body_line, first_body_line.substr(0, 64)),
         kPkcs8Pem + "PEM error in encapsulated text"},
        {"non-ASCII in the body", replace_first(kPkcs8, first_body_line, std::string("\xC3\xA9").append(first_body_line)),
         kPkcs8Pem + "PEM character encoding error"},
        {"character outside base64",
         replace_first(kPkcs8, first_body_line, std::string("*").append(first_body_line, 1)),
         kPkcs8Pem + "PEM Base64 error: invalid Base64 encoding"},
        {"base64 cut short", std::string(kPkcs8).erase(kPkcs8.find(end8) - 2, 1),
         kPkcs8Pem + "PEM Base64 error: invalid Base64 length"},

        // PrivateKeyInfo and RSAPrivateKey.
        {"EC key", read_fixture("keys/ec_p256.key.pem"),
         kPkcs8Failed + "public key error: unknown/unsupported algorithm OID: 1.2.840.113549.1.1.1"},
        {"Ed25519 key", read_fixture("keys/ed25519.key.pem"),
         kPkcs8Failed + "public key error: unknown/unsupported algorithm OID: 1.2.840.113549.1.1.1"},
        {"parameters absent", read_fixture("keys/no_params.key.pem"),
         kPkcs8Failed + "public key error: AlgorithmIdentifier parameters missing"},
        {"parameters not NULL", read_fixture("keys/oid_params.key.pem"),
         kPkcs8Failed + "public key error: SPKI cryptographic key data malformed"},
        {"RSAPrivateKey not DER in PKCS#8", read_fixture("keys/inner_not_der.key.pem"),
         kPkcs8Failed + "PKCS#8 ASN.1 error: truncated element at DER byte 26"},
        {"RSAPrivateKey not DER in PKCS#1", read_fixture("keys/truncated.rsa.pem"),
         kPkcs1Failed + "PKCS#8 ASN.1 error: unexpected end of data at DER byte 797"},
        {"modulus not p*q", read_fixture("keys/modulus_not_pq.rsa.pem"), kPkcs1Failed + kMalformed},
        {"multi-prime version", read_fixture("keys/multi_prime.rsa.pem"), kPkcs1Failed + kMalformed},
    };
}

TEST(LoadKey, Cases) {
    const RsaPublic origin = public_key_of("origin.crt.pem");
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const auto key = load_key(as_bytes(c.text));
        if (c.message) {
            ASSERT_FALSE(key.has_value());
            EXPECT_EQ(key.error(), *c.message);
        } else {
            ASSERT_TRUE(key.has_value()) << key.error();
            EXPECT_TRUE(key->check_public_key(origin));
        }
    }
}

// A DER fault of the container's own element carries the container's prefix;
// a fault inside the RSAPrivateKey carries PKCS#8's for both containers.
TEST(LoadKey, DerFaultsCarryTheirContainersPrefix) {
    const Bytes pkcs1 = test::der_of(kPkcs1);
    const Bytes pkcs8 = test::der_of(kPkcs8);
    const auto with = [](Bytes der, std::size_t at, std::uint8_t value) {
        der.at(at) = value;
        return der;
    };
    const auto plus_byte = [](Bytes der) {
        der.push_back(0x00);
        return der;
    };
    const auto cut = [](const Bytes& der) { return Bytes(der.begin(), der.end() - 1); };
    const std::string pkcs1_asn1 = kPkcs1Failed + "PKCS#1 ASN.1 error: ";
    const std::string pkcs8_asn1 = kPkcs8Failed + "PKCS#8 ASN.1 error: ";
    const std::string trailing = "trailing data at DER byte " + std::to_string(pkcs1.size());
    const struct {
        const char* name;
        std::string label;
        Bytes der;
        std::string message;
    } cases[] = {
        {"PKCS#1, one byte after the DER", "RSA PRIVATE KEY", plus_byte(pkcs1), pkcs1_asn1 + trailing},
        {"PKCS#1, DER cut short by one byte", "RSA PRIVATE KEY", cut(pkcs1),
         pkcs1_asn1 + "truncated element at DER byte 0"},
        {"PKCS#1, outer element a SET", "RSA PRIVATE KEY", with(pkcs1, 0, 0x31),
         pkcs1_asn1 + "unexpected tag at DER byte 0"},
        {"PKCS#1, outer length indefinite", "RSA PRIVATE KEY", with(pkcs1, 1, 0x80),
         pkcs1_asn1 + "indefinite length at DER byte 1"},
        {"PKCS#1, version not an INTEGER", "RSA PRIVATE KEY", with(pkcs1, 4, 0x04),
         kPkcs1Failed + "PKCS#8 ASN.1 error: unexpected tag at DER byte 4"},
        {"PKCS#8, one byte after the DER", "PRIVATE KEY", plus_byte(pkcs8),
         pkcs8_asn1 + "trailing data at DER byte " + std::to_string(pkcs8.size())},
        {"PKCS#8, DER cut short by one byte", "PRIVATE KEY", cut(pkcs8),
         pkcs8_asn1 + "truncated element at DER byte 0"},
        {"PKCS#8, outer element a SET", "PRIVATE KEY", with(pkcs8, 0, 0x31),
         pkcs8_asn1 + "unexpected tag at DER byte 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto key = load_key(as_bytes(test::pem_block(c.label, c.der)));
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error(), c.message);
    }
}

// Sizes outside what certificates accept still load as private keys.
TEST(LoadKey, AnySize) {
    for (const char* name : {"rsa512", "rsa1024", "rsa3072", "rsa8192"}) {
        SCOPED_TRACE(name);
        const auto key = load_key(as_bytes(read_fixture(std::string(name) + ".key.pem")));
        ASSERT_TRUE(key.has_value()) << key.error();
        EXPECT_EQ(8 * key->size(), std::stoul(std::string(name).substr(3)));
    }
}

// The one table for the key-to-certificate test of both actions: the origin's
// key, from either container, against public keys that share none, one or
// both of its modulus and exponent.
TEST(CheckPublicKey, MatchesOnlyItsOwnModulusAndExponent) {
    const struct {
        const char* name;
        RsaPublic key;
        bool matches;
    } cases[] = {
        {"its own certificate", public_key_of("origin.crt.pem"), true},
        {"another modulus", public_key_of("destination.crt.pem"), false},
        {"its modulus with e = 3", public_key_of("cert/origin_e3.crt.pem"), false},
    };
    for (const std::string& text : {kPkcs8, kPkcs1}) {
        const auto key = load_key(as_bytes(text));
        ASSERT_TRUE(key.has_value()) << key.error();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(key->check_public_key(c.key), c.matches);
        }
    }
}

// The CRT values stored in a key file are not trusted: a key whose stored
// values are all wrong loads and signs exactly as the correct key does.
TEST(LoadKey, StoredCrtValuesAreRecomputed) {
    const auto wrong = load_key(as_bytes(read_fixture("keys/wrong_crt.key.pem")));
    ASSERT_TRUE(wrong.has_value()) << wrong.error();
    const auto right = load_key(as_bytes(kPkcs8));
    ASSERT_TRUE(right.has_value()) << right.error();
    const Bytes data = {'d', 'a', 'd', 'o', 's'};
    const auto signature = wrong->sign(data);
    ASSERT_TRUE(signature.has_value()) << signature.error();
    EXPECT_TRUE(public_key_of("origin.crt.pem").verify(data, *signature).has_value());
    EXPECT_EQ(*signature, *right->sign(data));
}

}  // namespace
}  // namespace vesk::ciphers
