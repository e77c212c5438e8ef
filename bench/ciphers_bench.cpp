// The ciphers beside OpenSSL's EVP interface called directly on the same data
// and the same key: AES-256-GCM over 256 MiB, RSA-2048 signing and decryption.
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "bench_support.hpp"
#include "ciphers/aes256.hpp"
#include "ciphers/rsa_raw.hpp"
#include "vesk_file/ciphers/rsa.hpp"

namespace {

using vesk::Bytes;
using vesk::ByteView;
using vesk::ciphers::Aes256;
using vesk::ciphers::RsaPrivate;
using vesk::bench::die;
namespace ossl = vesk::ossl;

// ---- AES-256-GCM, 256 MiB ----

constexpr std::size_t kAesSize = std::size_t{256} << 20;

// Key and IV in one buffer: evp_gcm reads the key from the first 32 bytes and the IV from the 12
// after them. The same bytes are what rsa_keys encrypts for the RSA decryption benchmarks.
const Bytes& aes_material() {
    static const Bytes material = [] {
        Bytes m(Aes256::kMaterialSize);
        // A fixed pattern modulo 256: 11, 48, 85 and so on, with index 7 wrapping from 270 to 14.
        for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i * 37 + 11);
        return m;
    }();
    return material;
}

const Bytes& aes_plaintext() {
    static const Bytes plaintext = [] {
        Bytes p(kAesSize);
        // The start value must not be zero, because xorshift maps zero to itself and would produce
        // nothing else.
        std::uint32_t x = 2463534242u;
        for (auto& b : p) {  // xorshift: cheap bytes that no stage can shortcut
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<std::uint8_t>(x);
        }
        return p;
    }();
    return plaintext;
}

// Shared by the AES benchmarks, so creating the cipher is not part of each call. Function-local
// statics also settle the order: the material is built when this first asks for it.
const Aes256& aes() {
    static const Aes256 cipher = [] {
        auto a = Aes256::create(aes_material());
        if (!a) die("cannot create the AES key");
        return std::move(*a);
    }();
    return cipher;
}

// The ciphertext followed by its 16-byte tag; BM_Aes256_Decrypt_Evp relies on finding the tag at
// offset kAesSize.
const Bytes& aes_payload() {
    static const Bytes payload = [] {
        auto p = aes().encrypt(aes_plaintext());
        if (!p) die("cannot encrypt");
        return std::move(*p);
    }();
    return payload;
}

// Bare EVP: one AES-256-GCM pass from `in` to `out` (may be the same), with
// the tag written to or checked from `tag`. 256 MiB fit in one int-sized call.
bool evp_gcm(int encrypting, const std::uint8_t* in, std::uint8_t* out, std::size_t size,
             std::uint8_t* tag) {
    // Looking up an algorithm in the providers is costly, so it is fetched once and kept; only the
    // context is new in each call.
    static const ossl::Owned<EVP_CIPHER> cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
    const Bytes& m = aes_material();
    ossl::Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    // GCM has nothing left to write at the end, but the final call takes an output pointer, and
    // this keeps it away from `out`.
    std::uint8_t tail[16];
    // The chain stops at the first failure and fixes the order. The cipher is set first without a
    // key, then the IV length, and only then the key and IV, because the length must be known
    // before the IV is read. The expected tag goes in before the final call when decrypting, and
    // the new tag comes out after it when encrypting.
    return EVP_CipherInit_ex2(ctx.get(), cipher.get(), nullptr, nullptr, encrypting, nullptr) > 0 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) > 0 &&
           EVP_CipherInit_ex2(ctx.get(), nullptr, m.data(), m.data() + 32, encrypting, nullptr) > 0 &&
           EVP_CipherUpdate(ctx.get(), out, &written, in, static_cast<int>(size)) > 0 &&
           (encrypting || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) > 0) &&
           EVP_CipherFinal_ex(ctx.get(), tail, &written) > 0 &&
           (!encrypting || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) > 0);
}

// Counts the plaintext alone, without the tag, so both sides of a pair use the same figure.
void set_bytes(benchmark::State& state) { vesk::bench::set_bytes(state, kAesSize); }

// In place in a buffer with room for the tag, as the encrypt action does it.
void BM_Aes256_EncryptInPlace(benchmark::State& state) {
    // Copied once, before the timing. The loop does not restore it: each pass encrypts the output
    // of the one before, which costs the same because AES-GCM's work does not depend on the data.
    Bytes buffer = aes_plaintext();
    buffer.resize(kAesSize + Aes256::kTagSize);
    for (auto _ : state) {
        if (!aes().encrypt_in_place(buffer)) die("encrypt_in_place failed");
        benchmark::DoNotOptimize(buffer.data());
    }
    set_bytes(state);
}

void BM_Aes256_EncryptInPlace_Evp(benchmark::State& state) {
    Bytes buffer = aes_plaintext();
    buffer.resize(kAesSize + Aes256::kTagSize);
    for (auto _ : state) {
        // Input and output are the same pointer, and the tag lands directly behind the data, in
        // the room added above.
        if (!evp_gcm(1, buffer.data(), buffer.data(), kAesSize, buffer.data() + kAesSize)) {
            die("EVP encryption failed");
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    set_bytes(state);
}

// Into a new buffer on both sides.
void BM_Aes256_Encrypt(benchmark::State& state) {
    // The result is allocated, filled and released in each iteration, so the cost of fresh memory
    // is included, as it is in the EVP version.
    for (auto _ : state) {
        auto out = aes().encrypt(aes_plaintext());
        if (!out) die("encrypt failed");
        benchmark::DoNotOptimize(out->data());
    }
    set_bytes(state);
}

void BM_Aes256_Encrypt_Evp(benchmark::State& state) {
    const Bytes& in = aes_plaintext();
    for (auto _ : state) {
        // The 16 extra bytes hold the tag, giving the same layout of ciphertext and tag.
        Bytes out(kAesSize + 16);
        if (!evp_gcm(1, in.data(), out.data(), kAesSize, out.data() + kAesSize)) {
            die("EVP encryption failed");
        }
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(state);
}

void BM_Aes256_Decrypt(benchmark::State& state) {
    for (auto _ : state) {
        auto out = aes().decrypt(aes_payload());
        // Decryption includes the tag check, so a payload that does not authenticate ends the run
        // here.
        if (!out) die("decrypt failed");
        benchmark::DoNotOptimize(out->data());
    }
    set_bytes(state);
}

void BM_Aes256_Decrypt_Evp(benchmark::State& state) {
    const Bytes& in = aes_payload();
    for (auto _ : state) {
        Bytes out(kAesSize);
        std::uint8_t tag[16];
        // evp_gcm takes a writable tag because it serves both directions, while the payload is
        // const; hence the small copy.
        std::copy_n(in.data() + kAesSize, 16, tag);
        if (!evp_gcm(0, in.data(), out.data(), kAesSize, tag)) die("EVP decryption failed");
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(state);
}

// ---- RSA-2048 ----

// The key as OpenSSL reads it, and ours built from the same numbers.
struct RsaKeys {
    ossl::Owned<EVP_PKEY> evp;
    // Held by pointer so that the struct can exist empty while the OpenSSL key is read first; our
    // key is then built from its numbers.
    std::unique_ptr<RsaPrivate> ours;
    Bytes ciphertext;  // 44 bytes of key material, encrypted for the key
};

const RsaKeys& rsa_keys() {
    static const RsaKeys keys = [] {
        RsaKeys k;
        const std::string pem = vesk::bench::read_fixture("ciphers/rsa2048.pem");
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        if (bio == nullptr) die("BIO_new_mem_buf failed");
        // Returning -1 makes an encrypted PEM fail to load, where OpenSSL's default callback would
        // wait for a passphrase on the terminal.
        const auto no_passphrase = [](char*, int, int, void*) { return -1; };
        k.evp.reset(PEM_read_bio_PrivateKey(bio, nullptr, no_passphrase, nullptr));
        BIO_free(bio);
        if (!k.evp) die("cannot read the 2048-bit key fixture");

        // Reads one number of the key as big-endian bytes without leading zeros; an exponent of
        // 65537 would give 01 00 01.
        const auto get = [&](const char* name) {
            // A null pointer asks OpenSSL to allocate the number, which then belongs to the
            // caller; Owned frees it.
            BIGNUM* raw = nullptr;
            if (EVP_PKEY_get_bn_param(k.evp.get(), name, &raw) <= 0) die("no key component");
            ossl::Owned<BIGNUM> bn(raw);
            Bytes out(static_cast<std::size_t>(BN_num_bytes(bn.get())));
            BN_bn2bin(bn.get(), out.data());
            return out;
        };
        const Bytes n = get(OSSL_PKEY_PARAM_RSA_N), e = get(OSSL_PKEY_PARAM_RSA_E);
        // Only the modulus, both exponents and the two primes are handed over; the CRT values of
        // the OpenSSL key are not.
        auto key = RsaPrivate::from_components(n, e, get(OSSL_PKEY_PARAM_RSA_D),
                                               get(OSSL_PKEY_PARAM_RSA_FACTOR1),
                                               get(OSSL_PKEY_PARAM_RSA_FACTOR2));
        if (!key) die("cannot build our key");
        k.ours = std::make_unique<RsaPrivate>(std::move(*key));
        auto pub = vesk::ciphers::RsaPublic::create(n, e);
        if (!pub) die("cannot build the public key");
        // Encrypted once with our public key; both decryption benchmarks then open this same
        // ciphertext.
        auto c = pub->encrypt(aes_material());
        if (!c) die("cannot encrypt the key material");
        k.ciphertext = std::move(*c);
        return k;
    }();
    return keys;
}

// A small payload, as signing a prepared file hashes it first on both sides.
const Bytes kMessage(1024, 0x61);

void BM_Rsa2048_Sign(benchmark::State& state) {
    // Fetched before the loop, so reading and building the keys is not timed.
    const RsaPrivate& key = *rsa_keys().ours;
    for (auto _ : state) {
        auto s = key.sign(kMessage);
        if (!s) die("sign failed");
        benchmark::DoNotOptimize(s->data());
    }
}

void BM_Rsa2048_Sign_Evp(benchmark::State& state) {
    EVP_PKEY* pkey = rsa_keys().evp.get();
    for (auto _ : state) {
        ossl::Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
        // An RSA signature is as long as the modulus: 2048 / 8 = 256 bytes. `length` passes that
        // capacity in and receives the size written.
        Bytes s(256);
        std::size_t length = s.size();
        // Initialisation must succeed before signing is tried, and <= 0 catches OpenSSL's zero and
        // negative error returns alike.
        if (EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, pkey, nullptr) <= 0 ||
            EVP_DigestSign(ctx.get(), s.data(), &length, kMessage.data(), kMessage.size()) <= 0) {
            die("EVP sign failed");
        }
        benchmark::DoNotOptimize(s.data());
    }
}

void BM_Rsa2048_Decrypt(benchmark::State& state) {
    const RsaKeys& keys = rsa_keys();
    for (auto _ : state) {
        // Decrypts and removes the PKCS#1 padding, the same work that RSA_PKCS1_PADDING selects in
        // the EVP version.
        auto m = vesk::ciphers::detail::pkcs1_decrypt(*keys.ours, keys.ciphertext);
        if (!m) die("decrypt failed");
        benchmark::DoNotOptimize(m->data());
    }
}

void BM_Rsa2048_Decrypt_Evp(benchmark::State& state) {
    const RsaKeys& keys = rsa_keys();
    for (auto _ : state) {
        ossl::Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, keys.evp.get(), nullptr));
        // OpenSSL wants room for a full modulus, 256 bytes, although only the 44 bytes of material
        // come out.
        Bytes m(256);
        std::size_t length = m.size();
        if (EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
            EVP_PKEY_decrypt(ctx.get(), m.data(), &length, keys.ciphertext.data(),
                             keys.ciphertext.size()) <= 0) {
            die("EVP decrypt failed");
        }
        benchmark::DoNotOptimize(m.data());
    }
}

// A fixed count keeps the work equal on both sides: 4 passes of 256 MiB make 1 GiB per run, or 5
// GiB over five runs.
constexpr int kAesIterations = 4;
#define VESK_AES_BENCH(fn)                                                          \
    BENCHMARK(fn)->Unit(benchmark::kMillisecond)->Iterations(kAesIterations)->Apply( \
        vesk::bench::repeated)
// RSA calls are short, so the library picks the iteration count that fills at least half a second
// per run.
#define VESK_RSA_BENCH(fn) \
    BENCHMARK(fn)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->Apply(vesk::bench::repeated)
VESK_AES_BENCH(BM_Aes256_EncryptInPlace);
VESK_AES_BENCH(BM_Aes256_EncryptInPlace_Evp);
VESK_AES_BENCH(BM_Aes256_Encrypt);
VESK_AES_BENCH(BM_Aes256_Encrypt_Evp);
VESK_AES_BENCH(BM_Aes256_Decrypt);
VESK_AES_BENCH(BM_Aes256_Decrypt_Evp);
VESK_RSA_BENCH(BM_Rsa2048_Sign);
VESK_RSA_BENCH(BM_Rsa2048_Sign_Evp);
VESK_RSA_BENCH(BM_Rsa2048_Decrypt);
VESK_RSA_BENCH(BM_Rsa2048_Decrypt_Evp);

using vesk::bench::Compare;
// Times divides our time by the peer's, so 1.05x allows 5% more time. Rates turns the division
// round: 0.50 ms against the peer's 0.45 ms is 2000 against 2222 operations per second, or 0.90x.
// The names must match the functions registered above.
const vesk::bench::Ratio kRatios[] = {
    {"BM_Aes256_EncryptInPlace", "BM_Aes256_EncryptInPlace_Evp", Compare::Times, "<= 1.05x"},
    {"BM_Aes256_Encrypt", "BM_Aes256_Encrypt_Evp", Compare::Times, "<= 1.05x"},
    {"BM_Aes256_Decrypt", "BM_Aes256_Decrypt_Evp", Compare::Times, "<= 1.05x"},
    {"BM_Rsa2048_Sign", "BM_Rsa2048_Sign_Evp", Compare::Rates, ">= 0.90x"},
    {"BM_Rsa2048_Decrypt", "BM_Rsa2048_Decrypt_Evp", Compare::Rates, ">= 0.80x"},
};

}  // namespace

VESK_BENCH_MAIN_WITH_RATIOS("bare EVP", kRatios)
