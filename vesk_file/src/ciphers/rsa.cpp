#include "vesk_file/ciphers/rsa.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <span>
#include <utility>

#include "ciphers/aes256.hpp"
#include "ciphers/pkcs1.hpp"
#include "ciphers/rsa_raw.hpp"
#include "vesk_file/util/random.hpp"

namespace vesk::ciphers {

using detail::build_pkey;
using detail::kPkcs1Overhead;
using detail::NamedBn;
using detail::pkcs1_type2_separator;
using detail::pkcs1_type2_take;
using detail::raw_private;
using detail::raw_public;

namespace {

// Key-check texts of from_components; key loading replaces them with its own.
constexpr std::string_view kComponentTooLarge = "key component too large";
constexpr std::string_view kNotProductOfPrimes = "modulus is not the product of the primes";
constexpr std::string_view kInvalidPrime = "invalid prime factor";
constexpr std::string_view kPrivateExponentMismatch =
    "private exponent does not match the public exponent";

constexpr std::size_t kMaxPublicModulusBytes = 512;  // 4096 bits
constexpr int kMaxExponentBits = 33;                  // e <= 2^33 - 1
// 19 bytes of DigestInfo prefix, 32 of hash and 11 of framing.
constexpr std::size_t kMinSignatureKeySize = 62;

using Digest = Sha256Digest;

// ---- small helpers over OpenSSL ----

ByteView strip_leading_zeros(ByteView bytes) noexcept {
    const auto* first = std::find_if(bytes.data(), bytes.data() + bytes.size(),
                                     [](std::uint8_t b) { return b != 0; });
    return bytes.subspan(static_cast<std::size_t>(first - bytes.data()));
}

[[noreturn]] void out_of_memory() {
    ossl::clear_errors();
    throw std::bad_alloc();
}

ossl::Owned<BIGNUM> new_bn() {
    ossl::Owned<BIGNUM> bn(BN_new());
    if (!bn) out_of_memory();
    return bn;
}

// `bytes` must be at most INT_MAX long; callers strip and bound it first.
ossl::Owned<BIGNUM> bn_from(ByteView bytes) {
    ossl::Owned<BIGNUM> bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    if (!bn) out_of_memory();
    return bn;
}

ossl::Owned<BIGNUM> bn_dup(const ossl::Owned<BIGNUM>& bn) {
    if (!bn) return {};
    ossl::Owned<BIGNUM> copy(BN_dup(bn.get()));
    if (!copy) out_of_memory();
    return copy;
}

using InitFn = int (*)(EVP_PKEY_CTX*);

// An operation context on `pkey` with the given RSA padding, or null.
ossl::Owned<EVP_PKEY_CTX> operation(EVP_PKEY* pkey, InitFn init, int padding) {
    ossl::Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
    if (!ctx || init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) <= 0) {
        ossl::clear_errors();
        return {};
    }
    return ctx;
}

// RSASSA-PKCS1-v1_5 verification of a SHA-256 digest. OpenSSL checks the
// length, the range and the whole encoded block.
bool digest_signature_ok(EVP_PKEY* pkey, const Digest& digest, ByteView signature) {
    const EVP_MD* md = sha256_md();
    auto ctx = operation(pkey, EVP_PKEY_verify_init, RSA_PKCS1_PADDING);
    const bool ok = md != nullptr && ctx && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) > 0 &&
                    EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(),
                                    digest.size()) > 0;
    if (!ok) ossl::clear_errors();
    return ok;
}

// Wipes the data of an OSSL_PARAM array (which may hold private components)
// before its owner frees it. Declare after the owner.
class ParamWiper {
public:
    explicit ParamWiper(const ossl::Owned<OSSL_PARAM>& params) noexcept : params_(params) {}
    ParamWiper(const ParamWiper&) = delete;
    ParamWiper& operator=(const ParamWiper&) = delete;
    ~ParamWiper() {
        if (!params_) return;
        for (OSSL_PARAM* p = params_.get(); p->key != nullptr; ++p) {
            if (p->data != nullptr) OPENSSL_cleanse(p->data, p->data_size);
        }
    }

private:
    const ossl::Owned<OSSL_PARAM>& params_;
};

// The checks on (n, e) shared by both key types, from the exponent width on.
Result<void> check_exponent_and_modulus(const BIGNUM* n, const BIGNUM* e) {
    if (BN_num_bits(e) > 64) return fail(kPublicExponentTooLarge);
    if (BN_cmp(e, n) >= 0 || !BN_is_odd(n)) return fail(kInvalidModulus);
    if (!BN_is_odd(e)) return fail(kInvalidExponent);
    if (BN_num_bits(e) < 2) return fail(kPublicExponentTooSmall);
    if (BN_num_bits(e) > kMaxExponentBits) return fail(kPublicExponentTooLarge);
    return {};
}

// Fills `out` with random non-zero bytes.
Result<void> nonzero_random(std::span<std::uint8_t> out) {
    VESK_TRY(random_bytes(out));
    SecretBytes spare(32);
    std::size_t used = spare.size();
    for (std::uint8_t& b : out) {
        while (b == 0) {
            if (used == spare.size()) {
                VESK_TRY(random_bytes(spare.span()));
                used = 0;
            }
            b = spare[used++];
        }
    }
    return {};
}

// ---- implicit rejection ----

constexpr std::size_t kHmacSize = 32;
constexpr std::size_t kMaterialSize = Aes256::kMaterialSize;
// Names the derived bytes, so that a key derived the same way for another
// purpose could never coincide with these.
constexpr std::string_view kRejectionLabel = "vesk implicit rejection: key material";

// HMAC, fetched once for the process; null when unavailable.
EVP_MAC* hmac_mac() noexcept {
    static const ossl::Owned<EVP_MAC> mac = [] {
        ossl::Owned<EVP_MAC> fetched(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
        if (!fetched) ossl::clear_errors();
        return fetched;
    }();
    return mac.get();
}

// HMAC-SHA256 under `key` of the concatenation of `parts`, into `out`, on a
// context whose digest is already set. False on a failure of the library.
bool hmac_sha256(EVP_MAC_CTX* ctx, ByteView key, std::initializer_list<ByteView> parts,
                 std::span<std::uint8_t, kHmacSize> out) {
    std::size_t length = 0;
    bool ok = EVP_MAC_init(ctx, key.data(), key.size(), /*params=*/nullptr) > 0;
    for (const ByteView& part : parts) {
        ok = ok && EVP_MAC_update(ctx, part.data(), part.size()) > 0;
    }
    ok = ok && EVP_MAC_final(ctx, out.data(), &length, out.size()) > 0 && length == out.size();
    if (!ok) ossl::clear_errors();
    return ok;
}

// The key material that stands in for a rejected block, in the manner of
// RFC 8017's note on implicit rejection (as OpenSSL 3.2 does it): a key
// derivation key KDK = HMAC-SHA256(rejection key, c as k bytes), then
// counter-mode HMAC-SHA256 under KDK (SP 800-108: 16-bit counter, label,
// 16-bit length in bits) expanded to out.size() bytes. Unpredictable without
// the private key, and the same for the same c.
bool rejection_material(ByteView rejection_key, ByteView c, std::span<std::uint8_t> out) {
    if (hmac_mac() == nullptr) return false;
    ossl::Owned<EVP_MAC_CTX> ctx(EVP_MAC_CTX_new(hmac_mac()));
    if (!ctx) out_of_memory();
    char digest_name[] = "SHA2-256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(ctx.get(), params) <= 0) {
        ossl::clear_errors();
        return false;
    }
    std::array<std::uint8_t, kHmacSize> kdk{};
    std::array<std::uint8_t, kHmacSize> block{};
    bool ok = hmac_sha256(ctx.get(), rejection_key, {c}, kdk);
    const std::size_t bits = out.size() * 8;
    const std::array<std::uint8_t, 2> length{static_cast<std::uint8_t>(bits >> 8),
                                             static_cast<std::uint8_t>(bits)};
    for (std::size_t at = 0, counter = 1; ok && at < out.size(); at += kHmacSize, ++counter) {
        const std::array<std::uint8_t, 2> index{static_cast<std::uint8_t>(counter >> 8),
                                                static_cast<std::uint8_t>(counter)};
        ok = hmac_sha256(ctx.get(), kdk, {index, as_bytes(kRejectionLabel), length}, block);
        if (ok) {
            const std::size_t piece = std::min(kHmacSize, out.size() - at);
            std::copy_n(block.begin(), piece, out.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }
    OPENSSL_cleanse(kdk.data(), kdk.size());
    OPENSSL_cleanse(block.data(), block.size());
    return ok;
}

// The HMAC key of implicit rejection for a private exponent: SHA-256 of d as
// max(k, |d|) big-endian bytes. Empty on a failure of the library.
SecretBytes rejection_key_of(const BIGNUM* d, std::size_t k) {
    const std::size_t width = std::max(k, static_cast<std::size_t>(BN_num_bytes(d)));
    SecretBytes d_bytes(width);
    if (BN_bn2binpad(d, d_bytes.data(), static_cast<int>(width)) < 0) {
        ossl::clear_errors();
        return {};
    }
    auto digest = Sha256::of(d_bytes.view());
    if (!digest) return {};
    SecretBytes key{ByteView(*digest)};
    OPENSSL_cleanse(digest->data(), digest->size());
    return key;
}

// The common start of RSAES-PKCS1-v1_5 decryption, which looks only at
// public values: the ciphertext as a k-byte number below n, into `c`, and
// the encoded block m = c^d mod n, checked against the public key.
// "decryption error" for c >= n, "internal error" when the check fails.
Result<SecretBytes> private_block(EVP_PKEY* pkey, const BIGNUM* n, std::size_t k,
                                  ByteView ciphertext, Bytes& c) {
    // The length is not compared with k: only the value counts, and a value
    // of n or above is refused before any exponentiation.
    const ByteView digits = strip_leading_zeros(ciphertext);
    if (digits.size() > k) return fail(kDecryptionError);
    c.assign(k, 0);
    std::copy(digits.begin(), digits.end(), c.end() - static_cast<std::ptrdiff_t>(digits.size()));
    Bytes modulus(k);
    if (BN_bn2binpad(n, modulus.data(), static_cast<int>(k)) < 0) {
        ossl::clear_errors();
        return fail(kInternalError);
    }
    // Same length, big-endian: byte order is numeric order.
    if (std::memcmp(c.data(), modulus.data(), k) >= 0) return fail(kDecryptionError);

    SecretBytes em(k);
    if (!raw_private(pkey, c, em.span())) return fail(kInternalError);
    // The private result must map back to c under the public key.
    Bytes back(k);
    if (!raw_public(pkey, em.view(), back) || CRYPTO_memcmp(back.data(), c.data(), k) != 0) {
        return fail(kInternalError);
    }
    return em;
}

}  // namespace

// ---- the raw operations ----

namespace detail {

bool raw_public(EVP_PKEY* pkey, ByteView in, std::span<std::uint8_t> out) {
    auto ctx = operation(pkey, EVP_PKEY_encrypt_init, RSA_NO_PADDING);
    std::size_t length = out.size();
    if (!ctx || EVP_PKEY_encrypt(ctx.get(), out.data(), &length, in.data(), in.size()) <= 0 ||
        length != out.size()) {
        ossl::clear_errors();
        return false;
    }
    return true;
}

bool raw_private(EVP_PKEY* pkey, ByteView in, std::span<std::uint8_t> out) {
    auto ctx = operation(pkey, EVP_PKEY_decrypt_init, RSA_NO_PADDING);
    std::size_t length = out.size();
    if (!ctx || EVP_PKEY_decrypt(ctx.get(), out.data(), &length, in.data(), in.size()) <= 0 ||
        length != out.size()) {
        ossl::clear_errors();
        return false;
    }
    return true;
}

ossl::Owned<EVP_PKEY> build_pkey(std::span<const NamedBn> components, int selection) {
    ossl::Owned<OSSL_PARAM_BLD> builder(OSSL_PARAM_BLD_new());
    if (!builder) out_of_memory();
    for (const NamedBn& c : components) {
        if (OSSL_PARAM_BLD_push_BN(builder.get(), c.name, c.value) <= 0) {
            ossl::clear_errors();
            return {};
        }
    }
    ossl::Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(builder.get()));
    const ParamWiper wiper(params);
    ossl::Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) <= 0) {
        ossl::clear_errors();
        return {};
    }
    return ossl::Owned<EVP_PKEY>(raw);
}

}  // namespace detail

// ---- RsaPublic ----

Result<RsaPublic> RsaPublic::create(ByteView n_bytes, ByteView e_bytes) {
    const ByteView n_digits = strip_leading_zeros(n_bytes);
    if (n_digits.size() > kMaxPublicModulusBytes) return fail(kModulusTooLarge);
    const ByteView e_digits = strip_leading_zeros(e_bytes);
    if (e_digits.size() > 8) return fail(kPublicExponentTooLarge);

    RsaPublic key;
    key.n_ = bn_from(n_digits);
    key.e_ = bn_from(e_digits);
    VESK_TRY(check_exponent_and_modulus(key.n_.get(), key.e_.get()));
    const NamedBn components[] = {{OSSL_PKEY_PARAM_RSA_N, key.n_.get()},
                                  {OSSL_PKEY_PARAM_RSA_E, key.e_.get()}};
    key.pkey_ = build_pkey(components, EVP_PKEY_PUBLIC_KEY);
    if (!key.pkey_) return fail(kInternalError);
    return key;
}

RsaPublic::RsaPublic(const RsaPublic& other) : n_(bn_dup(other.n_)), e_(bn_dup(other.e_)) {
    // The key object is never changed after creation, so copies share it.
    if (other.pkey_) {
        if (EVP_PKEY_up_ref(other.pkey_.get()) <= 0) out_of_memory();
        pkey_.reset(other.pkey_.get());
    }
}

RsaPublic& RsaPublic::operator=(const RsaPublic& other) {
    if (this != &other) {
        RsaPublic copy(other);
        *this = std::move(copy);
    }
    return *this;
}

std::size_t RsaPublic::size() const noexcept {
    return n_ ? static_cast<std::size_t>(BN_num_bytes(n_.get())) : 0;
}

Result<Bytes> RsaPublic::encrypt(ByteView data) const {
    const std::size_t k = size();
    if (k < kPkcs1Overhead || data.size() > k - kPkcs1Overhead) return fail(kMessageTooLong);

    // EM = 00 02 PS 00 data, PS being non-zero random bytes.
    SecretBytes em(k);
    const std::size_t separator = k - data.size() - 1;
    em[0] = 0x00;
    em[1] = 0x02;
    VESK_TRY(nonzero_random(em.span().subspan(2, separator - 2)));
    em[separator] = 0x00;
    std::copy(data.begin(), data.end(), em.data() + separator + 1);

    Bytes out(k);
    if (!raw_public(pkey_.get(), em.view(), out)) return fail(kInternalError);
    return out;
}

void RsaPublic::prepare() noexcept {
    const ossl::Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!ctx) ossl::clear_errors();
}

Result<void> RsaPublic::verify(ByteView data, ByteView signature) const {
    VESK_ASSIGN_OR_RETURN(const Sha256Digest digest, Sha256::of(data));
    return verify_digest(digest, signature);
}

Result<void> RsaPublic::verify_digest(const Sha256Digest& digest, ByteView signature) const {
    if (!digest_signature_ok(pkey_.get(), digest, signature)) return fail(kInvalidSignature);
    return {};
}

// ---- RsaPrivate ----

Result<RsaPrivate> RsaPrivate::from_components(ByteView n_bytes, ByteView e_bytes,
                                               ByteView d_bytes, ByteView p_bytes,
                                               ByteView q_bytes) {
    const ByteView digits[] = {strip_leading_zeros(n_bytes), strip_leading_zeros(e_bytes),
                               strip_leading_zeros(d_bytes), strip_leading_zeros(p_bytes),
                               strip_leading_zeros(q_bytes)};
    for (const ByteView& v : digits) {
        if (v.size() > static_cast<std::size_t>(INT_MAX)) return fail(kComponentTooLarge);
    }
    auto n = bn_from(digits[0]);
    auto e = bn_from(digits[1]);
    auto d = bn_from(digits[2]);
    auto p = bn_from(digits[3]);
    auto q = bn_from(digits[4]);
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);
    BN_set_flags(p.get(), BN_FLG_CONSTTIME);
    BN_set_flags(q.get(), BN_FLG_CONSTTIME);

    if (!BN_is_odd(e.get())) return fail(kInvalidExponent);
    if (BN_num_bits(e.get()) < 2) return fail(kPublicExponentTooSmall);
    if (BN_num_bits(e.get()) > kMaxExponentBits) return fail(kPublicExponentTooLarge);
    if (BN_cmp(e.get(), n.get()) >= 0 || !BN_is_odd(n.get())) return fail(kInvalidModulus);

    ossl::Owned<BN_CTX> ctx(BN_CTX_secure_new());
    if (!ctx) out_of_memory();
    const auto failed = [] {
        ossl::clear_errors();
        return fail(kInternalError);
    };

    auto product = new_bn();
    if (BN_mul(product.get(), p.get(), q.get(), ctx.get()) <= 0) return failed();
    if (BN_cmp(product.get(), n.get()) != 0) return fail(kNotProductOfPrimes);
    // With n odd, p and q are odd; 1 is the one odd value that is no prime.
    if (BN_is_one(p.get()) || BN_is_one(q.get())) return fail(kInvalidPrime);

    auto p1 = new_bn();
    auto q1 = new_bn();
    auto dmp1 = new_bn();
    auto dmq1 = new_bn();
    auto check = new_bn();
    for (BIGNUM* secret : {p1.get(), q1.get(), dmp1.get(), dmq1.get(), check.get()}) {
        BN_set_flags(secret, BN_FLG_CONSTTIME);
    }
    if (BN_sub(p1.get(), p.get(), BN_value_one()) <= 0 ||
        BN_sub(q1.get(), q.get(), BN_value_one()) <= 0 ||
        BN_mod(dmp1.get(), d.get(), p1.get(), ctx.get()) <= 0 ||
        BN_mod(dmq1.get(), d.get(), q1.get(), ctx.get()) <= 0) {
        return failed();
    }
    // d*e = 1 mod (p-1) exactly when (d mod (p-1))*e is; likewise for q.
    if (BN_mod_mul(check.get(), dmp1.get(), e.get(), p1.get(), ctx.get()) <= 0) return failed();
    bool matches = BN_is_one(check.get()) != 0;
    if (BN_mod_mul(check.get(), dmq1.get(), e.get(), q1.get(), ctx.get()) <= 0) return failed();
    matches = matches && BN_is_one(check.get()) != 0;
    if (!matches) return fail(kPrivateExponentMismatch);

    // q^-1 mod p exists unless p and q share a factor.
    ossl::Owned<BIGNUM> iqmp(BN_mod_inverse(nullptr, q.get(), p.get(), ctx.get()));
    if (!iqmp) {
        ossl::clear_errors();
        return fail(kInvalidPrime);
    }

    RsaPrivate key;
    const NamedBn components[] = {
        {OSSL_PKEY_PARAM_RSA_N, n.get()},          {OSSL_PKEY_PARAM_RSA_E, e.get()},
        {OSSL_PKEY_PARAM_RSA_D, d.get()},          {OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()},    {OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get()},
    };
    key.pkey_ = build_pkey(components, EVP_PKEY_KEYPAIR);
    if (!key.pkey_) return fail(kInternalError);
    key.rejection_key_ = rejection_key_of(d.get(), static_cast<std::size_t>(BN_num_bytes(n.get())));
    if (key.rejection_key_.empty()) return fail(kInternalError);
    key.n_ = std::move(n);
    key.e_ = std::move(e);
    return key;
}

std::size_t RsaPrivate::size() const noexcept {
    return n_ ? static_cast<std::size_t>(BN_num_bytes(n_.get())) : 0;
}

bool RsaPrivate::check_public_key(const RsaPublic& public_key) const noexcept {
    if (!n_ || !e_ || public_key.n() == nullptr || public_key.e() == nullptr) return false;
    return BN_cmp(n_.get(), public_key.n()) == 0 && BN_cmp(e_.get(), public_key.e()) == 0;
}

Result<Bytes> RsaPrivate::sign(ByteView data) const {
    if (size() < kMinSignatureKeySize) return fail(kKeyTooSmallToSign);
    VESK_ASSIGN_OR_RETURN(const Sha256Digest digest, Sha256::of(data));
    return sign_digest(digest);
}

Result<Bytes> RsaPrivate::sign_digest(const Sha256Digest& digest) const {
    const std::size_t k = size();
    if (k < kMinSignatureKeySize) return fail(kKeyTooSmallToSign);

    const EVP_MD* md = sha256_md();
    auto ctx = operation(pkey_.get(), EVP_PKEY_sign_init, RSA_PKCS1_PADDING);
    Bytes signature(k);
    std::size_t length = k;
    if (md == nullptr || !ctx || EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0 ||
        EVP_PKEY_sign(ctx.get(), signature.data(), &length, digest.data(), digest.size()) <= 0 ||
        length != k) {
        ossl::clear_errors();
        return fail(kInternalError);
    }
    // A private operation gone wrong (a fault, or primes that are not prime)
    // must never leave as a signature: it could give the key away.
    if (!digest_signature_ok(pkey_.get(), digest, signature)) return fail(kInternalError);
    return signature;
}

namespace detail {

struct RsaPrivateAccess {
    static Result<SecretBytes> decrypt(const RsaPrivate& key, ByteView ciphertext) {
        const std::size_t k = key.size();
        Bytes c;
        VESK_ASSIGN_OR_RETURN(const SecretBytes em,
                              private_block(key.pkey_.get(), key.n_.get(), k, ciphertext, c));
        if (k < kPkcs1Overhead) return fail(kDecryptionError);
        const std::size_t separator = pkcs1_type2_separator(em.view());
        if (separator == 0) return fail(kDecryptionError);
        return SecretBytes(em.view().subspan(separator + 1));
    }
};

Result<SecretBytes> pkcs1_decrypt(const RsaPrivate& key, ByteView ciphertext) {
    return RsaPrivateAccess::decrypt(key, ciphertext);
}

}  // namespace detail

Result<SecretBytes> RsaPrivate::unwrap_key_material(ByteView c14) const {
    const std::size_t k = size();
    Bytes c;
    VESK_ASSIGN_OR_RETURN(SecretBytes em, private_block(pkey_.get(), n_.get(), k, c14, c));
    // Computed every time, used or not: the work must not depend on the block.
    SecretBytes synthetic(kMaterialSize);
    if (!rejection_material(rejection_key_.view(), c, synthetic.span())) {
        return fail(kInternalError);
    }
    SecretBytes material(kMaterialSize);
    // k is public: a block of a key this small never carries 44 bytes.
    if (k < kPkcs1Overhead + kMaterialSize) {
        std::copy_n(synthetic.data(), kMaterialSize, material.data());
        return material;
    }
    pkcs1_type2_take(em.span(), synthetic.view(), material.span());
    return material;
}

}  // namespace vesk::ciphers
