// The lenient PEM reader and certificate loading, with OpenSSL's X.509
// decoder as the oracle. The first input byte picks the shape of the rest:
// even, a PEM text as it stands; odd, DER bytes that the harness wraps in a
// CERTIFICATE block, so the fuzzer reaches the X.509 decoder without first
// having to keep the base64 intact. Properties: a PEM failure is reported by
// the loader behind its two prefixes; whatever read_x509 accepts, d2i_X509
// accepts too and reads the same serial, issuer attributes and key; whatever
// d2i_X509 accepts and read_x509 refuses breaks one of the DER (or RFC 5280)
// rules that OpenSSL's decoder does not apply, or lies inside a value that
// OpenSSL keeps unparsed; a loaded certificate yields a
// 32-digit upper-case hex serial, a recognised or zero authority code and an
// RSA key whose size fits its key type.

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cert/x509_der.hpp"
#include "fuzz_util.hpp"
#include "util/der.hpp"
#include "util/pem.hpp"
#include "vesk_file/cert.hpp"

using namespace vesk;
using header::AsymmetricKeyAlgo;

namespace {

constexpr std::string_view kInvalidCert = "Certificado inválido: ";
constexpr std::string_view kKeyTypeFailed = "Falha no tipo da chave do certificado: ";
constexpr std::string_view kPemFailed = "error decoding PEM data: ";

// read_x509's refusals of bytes that OpenSSL's decoder takes: BER liberties
// and values RFC 5280 rules out. Any other refusal of such bytes is a fault
// of read_x509 (or of this list).
constexpr std::string_view kStricterThanOpenSsl[] = {
    "indefinite length at",        "non-minimal length at",    "non-minimal INTEGER at",
    "default version encoded at",  "unsupported version at",   "SET elements out of DER order at",
    "constructed string at",       "invalid time at",          "default criticality encoded at",
    "invalid BOOLEAN at",          "non-zero unused bits at",  "invalid BIT STRING at",
    "end-of-contents octets at",   "primitive form of a constructed type at", "invalid NULL at",
    "invalid OBJECT IDENTIFIER at", "unsupported tag at",      "nesting too deep at",
    "empty INTEGER at",
};

bool is_upper_hex(std::uint8_t c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

bool same(ByteView a, ByteView b) noexcept { return std::ranges::equal(a, b); }

ByteView view(const ASN1_STRING* s) {
    return {ASN1_STRING_get0_data(s), static_cast<std::size_t>(ASN1_STRING_length(s))};
}

// The serial's content octets as OpenSSL holds them, encoded again.
Bytes openssl_serial(const X509* x509) {
    const ASN1_INTEGER* serial = X509_get0_serialNumber(x509);
    const int size = i2d_ASN1_INTEGER(serial, nullptr);
    VESK_FUZZ_CHECK(size > 0);
    Bytes encoded(static_cast<std::size_t>(size));
    unsigned char* out = encoded.data();
    VESK_FUZZ_CHECK(i2d_ASN1_INTEGER(serial, &out) == size);
    der::Reader in(encoded);
    auto content = in.get_integer();
    VESK_FUZZ_CHECK(content.has_value());
    return Bytes(content->begin(), content->end());
}

// What read_x509 read is what OpenSSL's decoder read.
void check_agreement(const cert::X509Fields& ours, const X509* x509) {
    VESK_FUZZ_CHECK(same(ours.serial, openssl_serial(x509)));

    const X509_NAME* name = X509_get_issuer_name(x509);
    VESK_FUZZ_CHECK(ours.issuer.size() == static_cast<std::size_t>(X509_NAME_entry_count(name)));
    for (std::size_t i = 0; i < ours.issuer.size(); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, static_cast<int>(i));
        const ASN1_OBJECT* type = X509_NAME_ENTRY_get_object(entry);
        VESK_FUZZ_CHECK(same(ours.issuer[i].type, ByteView(OBJ_get0_data(type), OBJ_length(type))));
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        if (ours.issuer[i].tag == 0x0C || ours.issuer[i].tag == 0x13) {
            VESK_FUZZ_CHECK(ASN1_STRING_type(value) == ours.issuer[i].tag);
            VESK_FUZZ_CHECK(same(ours.issuer[i].value, view(value)));
        }
    }

    const ASN1_OBJECT* algorithm = nullptr;
    const unsigned char* key = nullptr;
    int key_length = 0;
    X509_ALGOR* identifier = nullptr;
    VESK_FUZZ_CHECK(X509_PUBKEY_get0_param(const_cast<ASN1_OBJECT**>(&algorithm), &key, &key_length,
                                           &identifier, X509_get_X509_PUBKEY(x509)) > 0);
    VESK_FUZZ_CHECK(same(ours.key_algorithm, ByteView(OBJ_get0_data(algorithm), OBJ_length(algorithm))));
    VESK_FUZZ_CHECK(same(ours.public_key, ByteView(key, static_cast<std::size_t>(key_length))));
    int params_type = V_ASN1_UNDEF;
    X509_ALGOR_get0(/*paobj=*/nullptr, &params_type, /*ppval=*/nullptr, identifier);
    VESK_FUZZ_CHECK(ours.key_parameters.has_value() == (params_type != V_ASN1_UNDEF));
}

// Values OpenSSL keeps as raw bytes without looking inside: SEQUENCE (and
// other constructed or unknown) values of name attributes and of algorithm
// parameters. read_x509 reads them to their leaves.
std::vector<ByteView> opaque_values(const X509* x509) {
    std::vector<ByteView> out;
    for (const X509_NAME* name : {X509_get_issuer_name(x509), X509_get_subject_name(x509)}) {
        for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
            const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
            if (ASN1_STRING_type(value) == V_ASN1_SEQUENCE) out.push_back(view(value));
        }
    }
    const X509_ALGOR* outer = nullptr;
    X509_get0_signature(/*psig=*/nullptr, &outer, x509);
    X509_ALGOR* key = nullptr;
    X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &key, X509_get_X509_PUBKEY(x509));
    for (const X509_ALGOR* algorithm : {X509_get0_tbs_sigalg(x509), outer, static_cast<const X509_ALGOR*>(key)}) {
        if (algorithm == nullptr) continue;
        int type = V_ASN1_UNDEF;
        const void* value = nullptr;
        X509_ALGOR_get0(/*paobj=*/nullptr, &type, &value, algorithm);
        if (type == V_ASN1_SEQUENCE || type == V_ASN1_SET || type == V_ASN1_OTHER) {
            out.push_back(view(static_cast<const ASN1_STRING*>(value)));
        }
    }
    return out;
}

// The offset that a DER fault ends with ("... at DER byte {n}").
std::optional<std::size_t> fault_offset(std::string_view reason) {
    constexpr std::string_view kAt = " at DER byte ";
    const std::size_t at = reason.rfind(kAt);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t offset = 0;
    for (const char c : reason.substr(at + kAt.size())) {
        if (c < '0' || c > '9') return std::nullopt;
        offset = offset * 10 + static_cast<std::size_t>(c - '0');
    }
    return offset;
}

// A fault inside a value OpenSSL never parses.
bool fault_in_opaque_value(std::string_view reason, ByteView der, const X509* x509) {
    const auto offset = fault_offset(reason);
    if (!offset) return false;
    for (const ByteView value : opaque_values(x509)) {
        if (value.empty()) continue;
        for (auto hit = std::search(der.begin(), der.end(), value.begin(), value.end()); hit != der.end();
             hit = std::search(hit + 1, der.end(), value.begin(), value.end())) {
            const auto start = static_cast<std::size_t>(hit - der.begin());
            if (*offset >= start && *offset <= start + value.size()) return true;
        }
    }
    return false;
}

bool refusal_is_stricter(std::string_view reason) {
    return std::ranges::any_of(kStricterThanOpenSsl,
                               [&](std::string_view rule) { return reason.starts_with(rule); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ByteView rest(data + 1, size - 1);
    std::string wrapped;
    ByteView text = rest;
    if ((data[0] & 1) != 0) {
        wrapped = fuzz::pem_block("CERTIFICATE", rest);
        text = as_bytes(wrapped);
    }

    auto der = pem::read_lenient(text);
    auto loaded = cert::load_cert_and_key(text);
    if (!der) {
        VESK_FUZZ_CHECK(!loaded);
        VESK_FUZZ_CHECK(loaded.error() ==
                        std::string(kInvalidCert) + std::string(kPemFailed) + der.error());
        return 0;
    }

    // read_x509 against OpenSSL's decoder on the same bytes.
    const auto fields = cert::read_x509(*der);
    const unsigned char* next = der->data();
    ossl::Owned<X509> x509(d2i_X509(nullptr, &next, static_cast<long>(der->size())));
    const bool openssl_whole = x509 != nullptr && next == der->data() + der->size();
    ossl::clear_errors();
    // What read_x509 takes, OpenSSL's decoder takes.
    VESK_FUZZ_CHECK(!fields || openssl_whole);
    if (fields) {
        check_agreement(*fields, x509.get());
    } else if (openssl_whole) {
        const bool explained = refusal_is_stricter(fields.error()) ||
                               fault_in_opaque_value(fields.error(), *der, x509.get());
        if (!explained) std::fprintf(stderr, "read_x509 refused what OpenSSL took: %s\n", fields.error().c_str());
        VESK_FUZZ_CHECK(explained);
    }

    if (!loaded) {
        VESK_FUZZ_CHECK(loaded.error().starts_with(kInvalidCert) ||
                        loaded.error().starts_with(kKeyTypeFailed));
        return 0;
    }
    VESK_FUZZ_CHECK(fields.has_value());

    const header::CertSerial serial = loaded->certificate.serial();
    for (std::uint8_t c : serial.bytes) VESK_FUZZ_CHECK(is_upper_hex(c));
    const std::uint8_t issuer = loaded->certificate.issuer().to_byte();
    VESK_FUZZ_CHECK(issuer <= 7 && issuer != 3);

    const std::size_t k = loaded->public_key.size();
    if (loaded->key_type == AsymmetricKeyAlgo::Rsa1024) {
        VESK_FUZZ_CHECK(k > 64 && k <= 128);
    } else {
        VESK_FUZZ_CHECK(loaded->key_type == AsymmetricKeyAlgo::Rsa2048);
        VESK_FUZZ_CHECK(k > 128 && k <= 256);
    }
    // What the loader reported must be what the certificate says again.
    auto again = loaded->certificate.key_type();
    VESK_FUZZ_CHECK(again.has_value() && *again == loaded->key_type);
    return 0;
}
