#pragma once
// The raw RSA operations under the key types, for the tests that reach below
// them (the constant-time check builds ciphertexts of chosen blocks).

#include <openssl/evp.h>

#include <span>

#include "vesk_file/ciphers/rsa.hpp"
#include "vesk_file/util/bytes.hpp"
#include "vesk_file/util/openssl.hpp"
#include "vesk_file/util/result.hpp"

namespace vesk::ciphers::detail {

struct NamedBn {
    const char* name;
    const BIGNUM* value;
};

// An RSA EVP_PKEY from named components (OSSL_PKEY_PARAM_RSA_*) with the
// given EVP_PKEY_* selection, or null. Throws std::bad_alloc.
ossl::Owned<EVP_PKEY> build_pkey(std::span<const NamedBn> components, int selection);

// x^e mod n for a k-byte `in` below n, written as k bytes to `out`. False on
// any failure, with OpenSSL's error queue cleared.
bool raw_public(EVP_PKEY* pkey, ByteView in, std::span<std::uint8_t> out);

// x^d mod n (CRT and blinding inside OpenSSL) for a k-byte `in` below n, as raw_public.
bool raw_private(EVP_PKEY* pkey, ByteView in, std::span<std::uint8_t> out);

// RSAES-PKCS1-v1_5 decryption with explicit rejection and a constant-time
// padding check: "decryption error" for c >= n or bad padding, "internal
// error" when the private operation does not check out against the public
// key. The library itself unwraps C14 with implicit rejection
// (RsaPrivate::unwrap_key_material); the tests keep this to check the padding
// check and the raw operations against OpenSSL.
Result<SecretBytes> pkcs1_decrypt(const RsaPrivate& key, ByteView ciphertext);

}  // namespace vesk::ciphers::detail
