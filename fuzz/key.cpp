// The strict PEM decoder and private-key loading. The first input byte picks
// the shape of the rest: 0 mod 3, a key text as it stands; 1, DER bytes the
// harness wraps in a PRIVATE KEY block (PKCS#8); 2, DER bytes wrapped in an
// RSA PRIVATE KEY block (PKCS#1). Properties: every failure carries one of
// the loader's two prefixes; a PKCS#1 block fails with the container's own
// prefix exactly when its DER is not one SEQUENCE and nothing after it; a loaded key of a usable size matches its own
// public key, signs verifiably and decrypts what its public key encrypted.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ciphers/load_key.hpp"
#include "ciphers/rsa_raw.hpp"
#include "fuzz_util.hpp"
#include "util/der.hpp"
#include "util/pem.hpp"

using namespace vesk;

namespace {

constexpr std::string_view kNotUtf8 = "Chave não está em UTF-8: ";
constexpr std::string_view kInvalidKey = "Chave inválida: ";

Bytes to_bytes(const BIGNUM* bn) {
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ByteView rest(data + 1, size - 1);
    std::string text(reinterpret_cast<const char*>(rest.data()), rest.size());
    switch (data[0] % 3) {
        case 1: text = fuzz::pem_block("PRIVATE KEY", rest); break;
        case 2: text = fuzz::pem_block("RSA PRIVATE KEY", rest); break;
        default: break;
    }

    // The strict decoder on its own, under both labels.
    for (std::string_view label : {"PRIVATE KEY", "RSA PRIVATE KEY"}) {
        auto der = pem::decode_strict(text, label);
        if (!der) VESK_FUZZ_CHECK(der.error().starts_with("PEM "));
    }

    auto key = ciphers::load_key(as_bytes(text));
    if (data[0] % 3 == 2) {
        // A PKCS#1 block whose DER is not one SEQUENCE and nothing else
        // fails in the container's own words; any later fault does not.
        der::Reader outer(rest);
        const bool outer_ok = outer.get_element(der::kSequence).has_value() && outer.empty();
        const std::string container_fault =
            std::string(kInvalidKey) + "Falha ao ler chave no formato PKCS#1: PKCS#1 ASN.1 error: ";
        if (!outer_ok) VESK_FUZZ_CHECK(!key && key.error().starts_with(container_fault));
        if (outer_ok && !key) VESK_FUZZ_CHECK(!key.error().starts_with(container_fault));
    }
    if (!key) {
        VESK_FUZZ_CHECK(key.error().starts_with(kNotUtf8) ||
                        key.error().starts_with(kInvalidKey));
        return 0;
    }

    auto pub = ciphers::RsaPublic::create(to_bytes(key->n()), to_bytes(key->e()));
    if (!pub) return 0;  // a modulus beyond what public keys accept
    VESK_FUZZ_CHECK(key->check_public_key(*pub));
    VESK_FUZZ_CHECK(key->size() == pub->size());

    const Bytes message{'f', 'u', 'z', 'z'};
    if (auto signature = key->sign(message)) {
        VESK_FUZZ_CHECK(pub->verify(message, *signature).has_value());
    }
    if (auto sealed = pub->encrypt(message)) {
        auto opened = ciphers::detail::pkcs1_decrypt(*key, *sealed);
        VESK_FUZZ_CHECK(opened.has_value());
        VESK_FUZZ_CHECK(Bytes(opened->view().begin(), opened->view().end()) == message);
    }
    return 0;
}
