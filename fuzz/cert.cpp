// The lenient PEM reader and certificate loading. The first input byte picks
// the shape of the rest: even, a PEM text as it stands; odd, DER bytes that
// the harness wraps in a CERTIFICATE block, so the fuzzer reaches the X.509
// decoder without first having to keep the base64 intact. Properties: a PEM
// failure is reported by the loader behind its two prefixes; a loaded
// certificate yields a 32-digit upper-case hex serial, a recognised or zero
// authority code and an RSA key whose size fits its key type.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.hpp"
#include "vesk_file/cert.hpp"
#include "vesk_file/util/pem.hpp"

using namespace vesk;
using header::AsymmetricKeyAlgo;

namespace {

constexpr std::string_view kInvalidCert = "Certificado inválido: ";
constexpr std::string_view kKeyTypeFailed = "Falha no tipo da chave do certificado: ";
constexpr std::string_view kPemFailed = "error decoding PEM data: ";

bool is_upper_hex(std::uint8_t c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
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
    if (!loaded) {
        VESK_FUZZ_CHECK(fuzz::starts_with(loaded.error(), kInvalidCert) ||
                        fuzz::starts_with(loaded.error(), kKeyTypeFailed));
        return 0;
    }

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
