#pragma once
// One owner type per OpenSSL handle: Owned<EVP_PKEY>, Owned<BIGNUM>, ...
// No bare *_free call appears anywhere else.

#include <memory>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/x509.h>

namespace vesk::ossl {

template <class T>
struct Deleter;

// `type` names a type, which parentheses would turn into an expression.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define VESK_OSSL_DELETER(type, free_fn)                        \
    template <>                                                 \
    struct Deleter<type> {                                      \
        void operator()(type* p) const noexcept { free_fn(p); } \
    }
// NOLINTEND(bugprone-macro-parentheses)

VESK_OSSL_DELETER(EVP_PKEY, EVP_PKEY_free);
VESK_OSSL_DELETER(EVP_PKEY_CTX, EVP_PKEY_CTX_free);
VESK_OSSL_DELETER(EVP_CIPHER_CTX, EVP_CIPHER_CTX_free);
VESK_OSSL_DELETER(EVP_CIPHER, EVP_CIPHER_free);
VESK_OSSL_DELETER(EVP_MD_CTX, EVP_MD_CTX_free);
VESK_OSSL_DELETER(EVP_MD, EVP_MD_free);
VESK_OSSL_DELETER(EVP_MAC, EVP_MAC_free);
VESK_OSSL_DELETER(EVP_MAC_CTX, EVP_MAC_CTX_free);
VESK_OSSL_DELETER(BN_CTX, BN_CTX_free);
VESK_OSSL_DELETER(BN_MONT_CTX, BN_MONT_CTX_free);
VESK_OSSL_DELETER(OSSL_PARAM_BLD, OSSL_PARAM_BLD_free);
VESK_OSSL_DELETER(OSSL_PARAM, OSSL_PARAM_free);
VESK_OSSL_DELETER(X509, X509_free);

#undef VESK_OSSL_DELETER

// BIGNUMs may hold secrets (private exponent, primes), so they are always cleared.
template <>
struct Deleter<BIGNUM> {
    void operator()(BIGNUM* p) const noexcept { BN_clear_free(p); }
};

template <class T>
using Owned = std::unique_ptr<T, Deleter<T>>;

// Drops whatever OpenSSL left in this thread's error queue, so that a stale
// entry never shows up in a later, unrelated failure.
inline void clear_errors() noexcept { ERR_clear_error(); }

}  // namespace vesk::ossl
