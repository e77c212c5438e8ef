#pragma once
// RSA keys and the PKCS#1 v1.5 operations (RFC 8017) on OpenSSL 3.

#include <cstddef>
#include <string_view>

#include "vesk_file/ciphers/sha256.hpp"
#include "vesk_file/util/bytes.hpp"
#include "vesk_file/util/openssl.hpp"
#include "vesk_file/util/result.hpp"

namespace vesk::ciphers {

namespace detail {
struct RsaPrivateAccess;
}  // namespace detail

// Messages of the RSA layer.
inline constexpr std::string_view kModulusTooLarge = "modulus too large";
inline constexpr std::string_view kPublicExponentTooLarge = "public exponent too large";
inline constexpr std::string_view kInvalidModulus = "invalid modulus";
inline constexpr std::string_view kInvalidExponent = "invalid exponent";
inline constexpr std::string_view kPublicExponentTooSmall = "public exponent too small";
inline constexpr std::string_view kMessageTooLong = "message too long";
inline constexpr std::string_view kDecryptionError = "decryption error";
inline constexpr std::string_view kInternalError = "internal error";
inline constexpr std::string_view kInvalidSignature =
    "Assinatura inválida: signature error: verification error";
// Signing needs k >= 62: 19 bytes of DigestInfo prefix, 32 of hash, 11 of framing.
inline constexpr std::string_view kKeyTooSmallToSign = "key too small for a SHA-256 signature";

// An RSA public key: modulus n (at most 4096 bits, odd, above e) and public
// exponent e (odd, 3 to 2^33 - 1). Copyable.
class RsaPublic {
public:
    // `n` and `e` are unsigned big-endian integers (leading zero bytes are
    // fine). Checks, in order: "modulus too large", "public exponent too large"
    // (e wider than 64 bits), "invalid modulus" (e >= n or n even),
    // "invalid exponent" (e even), "public exponent too small",
    // "public exponent too large" (e > 2^33 - 1).
    static Result<RsaPublic> create(ByteView n, ByteView e);

    // Fetches the library's RSA implementation, which every key needs, so
    // that the first key built does not pay for it. Optional.
    static void prepare() noexcept;

    // RSAES-PKCS1-v1_5: exactly size() bytes, fresh random padding each call;
    // "message too long" past size() - 11 bytes of data.
    Result<Bytes> encrypt(ByteView data) const;

    // RSASSA-PKCS1-v1_5 with SHA-256. Any mismatch, a wrong length included,
    // fails with kInvalidSignature.
    Result<void> verify(ByteView data, ByteView signature) const;
    // The same for data whose SHA-256 the caller computed.
    Result<void> verify_digest(const Sha256Digest& digest, ByteView signature) const;

    // k: the modulus length in bytes.
    std::size_t size() const noexcept;
    const BIGNUM* n() const noexcept { return n_.get(); }
    const BIGNUM* e() const noexcept { return e_.get(); }

    RsaPublic(const RsaPublic& other);
    RsaPublic& operator=(const RsaPublic& other);
    RsaPublic(RsaPublic&&) noexcept = default;
    RsaPublic& operator=(RsaPublic&&) noexcept = default;
    ~RsaPublic() = default;

private:
    RsaPublic() = default;
    ossl::Owned<BIGNUM> n_;
    ossl::Owned<BIGNUM> e_;
    ossl::Owned<EVP_PKEY> pkey_;
};

// A two-prime RSA private key with its CRT values. Move-only; its secret
// parts are wiped when it is released.
class RsaPrivate {
public:
    // Builds a key from its components, unsigned big-endian. Checks that they
    // form a valid key (e odd, 2 <= e <= 2^33 - 1, e < n; n odd and n = p*q;
    // d*e = 1 mod p-1 and mod q-1) and computes the CRT values from d, p and q
    // (stored CRT values of a key file are never trusted). The message says
    // which check failed; key loading words it in its own terms.
    static Result<RsaPrivate> from_components(ByteView n, ByteView e, ByteView d, ByteView p,
                                              ByteView q);

    // Loads a PEM PKCS#8 ("PRIVATE KEY") or PKCS#1 ("RSA PRIVATE KEY") text.
    // Defined with key loading.
    static Result<RsaPrivate> load_pem(std::string_view text);

    // RSASSA-PKCS1-v1_5 with SHA-256, deterministic, size() bytes. Fails with
    // a clear text for a key too small for the encoding (size() < 62).
    Result<Bytes> sign(ByteView data) const;
    // The same for data whose SHA-256 the caller computed.
    Result<Bytes> sign_digest(const Sha256Digest& digest) const;

    // The 44 bytes of AES-256 key material (Aes256::kMaterialSize) wrapped in
    // `c14` with RSAES-PKCS1-v1_5, with implicit rejection: when the padding
    // is wrong or the message is shorter than 44 bytes, the result is 44
    // bytes derived from this key and `c14` (an HMAC-SHA256 chain keyed by a
    // secret derived from d), the same for the same `c14`, and the caller
    // goes on to fail where any wrong key fails. Which case it was decides no
    // branch and no address, so neither the result's use nor the time says
    // anything about the padding. A longer message gives its first 44 bytes.
    // Fails only on public values: "decryption error" for c >= n, "internal
    // error" when the private operation does not check out against the
    // public key or the library fails.
    Result<SecretBytes> unwrap_key_material(ByteView c14) const;

    // True when n and then e equal the public key's. Never fails.
    bool check_public_key(const RsaPublic& public_key) const noexcept;

    std::size_t size() const noexcept;
    const BIGNUM* n() const noexcept { return n_.get(); }
    const BIGNUM* e() const noexcept { return e_.get(); }

    RsaPrivate(RsaPrivate&&) noexcept = default;
    RsaPrivate& operator=(RsaPrivate&&) noexcept = default;
    ~RsaPrivate() = default;

private:
    // The explicit-rejection decryption the tests reach (ciphers/rsa_raw.hpp).
    friend struct detail::RsaPrivateAccess;
    RsaPrivate() = default;
    ossl::Owned<BIGNUM> n_;
    ossl::Owned<BIGNUM> e_;
    ossl::Owned<EVP_PKEY> pkey_;  // holds d, p, q and the CRT values
    // SHA-256 of d written as max(k, |d|) big-endian bytes: the HMAC key of
    // implicit rejection. Set at construction, never changed, so cached keys
    // share it across threads without a lock.
    SecretBytes rejection_key_;
};

}  // namespace vesk::ciphers
