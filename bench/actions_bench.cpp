// The file actions end to end, each beside the floor that bounds it: the bare
// OpenSSL and libdeflate work the same bytes need, measured in the same run.

#include <libdeflate.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "bench_support.hpp"
#include "vesk_file/actions.hpp"
#include "vesk_file/util/openssl.hpp"

namespace {

using namespace vesk;
using bench::read_fixture;
using bench::set_bytes;

// The PEM texts stay as strings because both users of them start from PEM: the actions take the
// bytes through as_bytes, and read_key parses the same text with OpenSSL.
struct Identities {
    std::string origin_cert = read_fixture("origin.crt.pem");
    std::string origin_key = read_fixture("origin.key.pem");
    std::string destination_cert = read_fixture("destination.crt.pem");
    std::string destination_key = read_fixture("destination.key.pem");
};

// Built on the first call and kept until exit, so the fixtures are read once per process and the
// views made from them stay valid.
const Identities& ids() {
    static const Identities i;
    return i;
}

// Mostly Portuguese-like prose with accents, some Greek and an emoji now and then.
Bytes text_bytes(std::size_t n) {
    // The modulus in the loop below must match the number of entries here, which is 20. In UTF-8
    // the words mix one-byte letters, two-byte accented and Greek letters and a four-byte emoji,
    // so encoders meet characters of different widths.
    static const char* words[] = {"arquivo", "protegido", "ação", "informação", "dados", "origem",
                                  "destino", "cabeçalho", "segurança", "não", "é", "você",
                                  "Ωμέγα", "😀", "e", "de", "para", "com", "certificado", "chave"};
    // The fixed seed and plain modulus give the same text on every run and platform; a standard
    // distribution could differ between libraries.
    std::mt19937 rng(7);
    std::string s;
    // The loop overshoots n by less than one word and its separator. The longest word,
    // "informação", takes 12 bytes and ".\n" two more, so 32 spare bytes rule out a reallocation.
    s.reserve(n + 32);
    while (s.size() < n) {
        s += words[rng() % 20];
        // About one word in twelve ends a sentence and a line.
        s += (rng() % 12 == 0) ? ".\n" : " ";
    }
    // The loop left at least n bytes, so this only shortens the string, possibly in the middle of
    // a character.
    s.resize(n);
    // Do not cut a character in half.
    while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
    // With the continuation bytes gone, a lead byte may be left at the end and goes too. A
    // complete multi-byte character at the end is also removed: "é" is C3 A9, so A9 goes above and
    // C3 here. The result can be up to four bytes shorter than n, which is why callers count
    // size() and not n.
    if (!s.empty() && static_cast<unsigned char>(s.back()) >= 0xC0) s.pop_back();
    return Bytes(s.begin(), s.end());
}

// Makes the encrypted file that a decrypt benchmark reads. There is no benchmark state here to
// report an error to, so a failure is thrown.
Bytes protect(const Bytes& input, const actions::EncryptParams& p) {
    auto cursor = InputCursor::over(input);
    auto out = actions::encrypt(as_bytes(ids().origin_cert), as_bytes(ids().origin_key),
                                as_bytes(ids().destination_cert), p, cursor);
    if (!out) throw std::runtime_error(out.error().message);
    return std::move(*out);
}

// Times the whole action, from PEM texts to finished file. The result is destroyed inside the
// loop, so releasing its memory counts as well, as it does in the bulk floors.
void run_encrypt(benchmark::State& state, const Bytes& input, const actions::EncryptParams& p) {
    for (auto _ : state) {
        // Read in place, as the Python module reads the caller's bytes.
        auto cursor = InputCursor::over(input);
        auto out = actions::encrypt(as_bytes(ids().origin_cert), as_bytes(ids().origin_key),
                                    as_bytes(ids().destination_cert), p, cursor);
        if (!out) state.SkipWithError(out.error().message.c_str());
        benchmark::DoNotOptimize(out);
    }
    set_bytes(state, input.size());
}

// The reading side needs the origin's certificate but not its key, together with the destination's
// certificate and key. `input_size` is the size of the original data, not of `file`.
void run_decrypt(benchmark::State& state, const Bytes& file, std::size_t input_size,
                 const actions::DecryptParams& p) {
    for (auto _ : state) {
        // A cursor made for each iteration keeps a call from depending on where the previous one
        // left off.
        auto cursor = InputCursor::over(file);
        auto out = actions::decrypt(as_bytes(ids().origin_cert), as_bytes(ids().destination_cert),
                                    as_bytes(ids().destination_key), p, cursor);
        if (!out) state.SkipWithError(out.error().message.c_str());
        benchmark::DoNotOptimize(out);
    }
    // Counting the original bytes gives encryption and decryption of the same data comparable
    // throughputs, even where the file is compressed.
    set_bytes(state, input_size);
}

// ---- bare OpenSSL floors ----

ossl::Owned<EVP_PKEY> read_key(const std::string& pem, bool is_private) {
    // The BIO reads `pem` in place without copying it, so the string must outlive the BIO.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* k = is_private ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    if (!is_private) {
        X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        // X509_get_pubkey returns a reference of its own, so the key survives freeing the
        // certificate on the next line.
        k = X509_get_pubkey(x);
        X509_free(x);
    }
    BIO_free(bio);
    return ossl::Owned<EVP_PKEY>(k);
}

// `digest` must have room for 32 bytes. The length is fixed for SHA-256, so it is not asked for.
void sha256(ByteView data, unsigned char* digest) {
    EVP_Digest(data.data(), data.size(), digest, nullptr, EVP_sha256(), nullptr);
}

// One AES-256-GCM pass in either direction. `out` needs as many bytes as `in`, and the 16 bytes of
// `tag` are written when encrypting and read when decrypting. No status is returned: callers use
// this for the cost of the work.
void aes_gcm(bool enc, ByteView in, std::uint8_t* out, std::uint8_t* tag) {
    // The sizes are what matters to the cost: 32 bytes of key for AES-256 and 12 of IV, which is
    // GCM's default length and so needs no extra call to set it.
    static const unsigned char key[32] = {1}, iv[12] = {2};
    ossl::Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    EVP_CipherInit_ex2(ctx.get(), EVP_aes_256_gcm(), key, iv, enc ? 1 : 0, nullptr);
    int len = 0;
    // EVP_CipherUpdate takes its length as an int, so larger inputs are fed in pieces of 1 GiB.
    // The 256 MiB input goes through in one call; 2.5 GiB would take three, of 1, 1 and 0.5 GiB.
    constexpr std::size_t kChunk = 1 << 30;
    for (std::size_t off = 0; off < in.size(); off += kChunk) {
        const auto n = static_cast<int>(std::min(kChunk, in.size() - off));
        EVP_CipherUpdate(ctx.get(), out + off, &len, in.data() + off, n);
    }
    // When decrypting, the expected tag has to be in place before the final call, which compares
    // it. When encrypting, the tag exists only after that call, hence the read below it.
    if (!enc) EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag);
    // GCM works as a stream cipher and has no last block to flush, so this writes nothing to
    // `out`.
    EVP_CipherFinal_ex(ctx.get(), out, &len);
    if (enc) EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag);
}

// Hashes with SHA-256 and signs in one go. No padding is chosen, so OpenSSL's default for RSA keys
// applies, PKCS#1 v1.5.
Bytes rsa_sign(EVP_PKEY* key, ByteView data) {
    ossl::Owned<EVP_MD_CTX> md(EVP_MD_CTX_new());
    EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key);
    std::size_t len = 0;
    // With a null buffer this call only reports the room a signature needs, 256 bytes for a
    // 2048-bit key. The second call signs.
    EVP_DigestSign(md.get(), nullptr, &len, data.data(), data.size());
    Bytes sig(len);
    EVP_DigestSign(md.get(), sig.data(), &len, data.data(), data.size());
    return sig;
}

bool rsa_verify(EVP_PKEY* key, ByteView data, ByteView sig) {
    ossl::Owned<EVP_MD_CTX> md(EVP_MD_CTX_new());
    EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key);
    // OpenSSL returns 0 for a signature that does not match and may return a negative value for
    // other errors; comparing with 1 turns both into false.
    return EVP_DigestVerify(md.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
}

// Encrypts with a public key or decrypts with a private one. With this padding a 2048-bit key
// takes at most 256 - 11 = 245 bytes of input, well above the 44 used here.
Bytes rsa_crypt(EVP_PKEY* key, bool enc, ByteView in) {
    ossl::Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    enc ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get());
    // The padding belongs to the operation, so it can be set only after the init call above.
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    // `len` goes in as the capacity and comes back as the length written. 512 bytes fit keys up to
    // 4096 bits; with a 2048-bit key, encryption leaves 256 and decryption of the wrapped material
    // leaves 44.
    std::size_t len = 512;
    Bytes out(len);
    enc ? EVP_PKEY_encrypt(ctx.get(), out.data(), &len, in.data(), in.size())
        : EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in.data(), in.size());
    out.resize(len);
    return out;
}

// ---- 256 MiB of random bytes, Plain/Plain, encrypted ----

constexpr std::size_t kBinary = 256u << 20;
// With neither compression nor text encoding, hashing and AES-GCM are left as the bulk work, which
// is what the matching floors do.
const actions::EncryptParams kBinaryParams{
    .crypt = true, .compressor = Compressors::Plain, .encoder = Encoders::Plain};
// The payload is random binary data, so the decoding step is switched off; kTextRestore leaves it
// at its default.
const actions::DecryptParams kBinaryRestore{.decode = false};

// Built on first use, so a run filtered to other benchmarks does not generate 256 MiB. The cursors
// read this buffer in place.
const Bytes& binary_input() {
    static const Bytes b = bench::random_bytes(kBinary, 42);
    return b;
}

void BM_Binary256_Encrypt(benchmark::State& s) { run_encrypt(s, binary_input(), kBinaryParams); }
void BM_Binary256_Decrypt(benchmark::State& s) {
    // The library calls this function again for each repetition; the static keeps the file from
    // being encrypted anew, and it is ready before the timed loop starts.
    static const Bytes file = protect(binary_input(), kBinaryParams);
    run_decrypt(s, file, kBinary, kBinaryRestore);
}
// Hashes the plaintext and then encrypts it, as two separate passes over the data.
void BM_Binary256_Floor_Sha256AesGcmEncrypt(benchmark::State& state) {
    const Bytes& in = binary_input();
    unsigned char digest[32], tag[16];
    for (auto _ : state) {
        Bytes out(in.size());  // a result needs fresh memory, as the action's does
        sha256(in, digest);
        aes_gcm(true, in, out.data(), tag);
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(state, in.size());
}
// The mirror order: the plaintext has to be recovered before it can be hashed. The cost of AES-GCM
// does not depend on the byte values, so the random input serves directly as ciphertext.
void BM_Binary256_Floor_AesGcmDecryptSha256(benchmark::State& state) {
    const Bytes& in = binary_input();
    unsigned char digest[32], tag[16] = {};
    for (auto _ : state) {
        Bytes out(in.size());  // a result needs fresh memory, as the action's does
        aes_gcm(false, in, out.data(), tag);
        sha256(out, digest);
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(state, in.size());
}

// ---- about 100 MiB of text, Utf16be/Gzip, encrypted ----

constexpr std::size_t kText = 100u << 20;
const actions::EncryptParams kTextParams{
    .crypt = true, .compressor = Compressors::Gzip, .encoder = Encoders::Utf16be};
const actions::DecryptParams kTextRestore{};

const Bytes& text_input() {
    static const Bytes b = text_bytes(kText);
    return b;
}
// The text as the compressor receives it. ASCII letters double in size while accented ones keep
// theirs: "ação " goes from 7 bytes in UTF-8 to 10 in UTF-16.
const Bytes& text_utf16() {
    static const Bytes b = [] {
        auto u = encode::init(Encoders::Utf16be)->encode(text_input());
        return std::move(*u);
    }();
    return b;
}

void BM_Text100_Encrypt(benchmark::State& s) { run_encrypt(s, text_input(), kTextParams); }
void BM_Text100_Decrypt(benchmark::State& s) {
    static const Bytes file = protect(text_input(), kTextParams);
    // The text may have lost its last character in text_bytes, so its real size is passed and not
    // kText.
    run_decrypt(s, file, text_input().size(), kTextRestore);
}
void BM_Text100_Floor_LibdeflateCompress(benchmark::State& state) {
    const Bytes& in = text_utf16();
    libdeflate_compressor* c = libdeflate_alloc_compressor(6);
    // The bound is the worst-case output size, so compression cannot fail for lack of room.
    const std::size_t bound = libdeflate_deflate_compress_bound(c, in.size());
    for (auto _ : state) {
        // A result needs fresh memory, as the action's does; left uninitialised,
        // only the pages written are touched.
        const std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[bound]);
        benchmark::DoNotOptimize(
            libdeflate_deflate_compress(c, in.data(), in.size(), out.get(), bound));
        benchmark::DoNotOptimize(out.get());
    }
    libdeflate_free_compressor(c);
    // Counts the UTF-8 size although the compressor reads the larger UTF-16 form, to match what
    // run_encrypt counts.
    set_bytes(state, text_input().size());
}
// The UTF-16BE text as raw DEFLATE, made once for every run.
const Bytes& text_deflated() {
    static const Bytes b = [] {
        const Bytes& in = text_utf16();
        libdeflate_compressor* c = libdeflate_alloc_compressor(6);
        Bytes deflated(libdeflate_deflate_compress_bound(c, in.size()));
        // The buffer starts at the worst-case size and is cut to the bytes written. Compression
        // finishes before resize runs, and shrinking does not move the data.
        deflated.resize(libdeflate_deflate_compress(c, in.data(), in.size(), deflated.data(),
                                                    deflated.size()));
        libdeflate_free_compressor(c);
        return deflated;
    }();
    return b;
}

void BM_Text100_Floor_LibdeflateDecompressPlusDecode(benchmark::State& state) {
    const Bytes& in = text_utf16();
    const Bytes& deflated = text_deflated();
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    const auto decoder = encode::init(Encoders::Utf16be);
    for (auto _ : state) {
        Bytes out(in.size());
        std::size_t n = 0;
        // Passing `n` lets libdeflate accept output shorter than the buffer; with a null pointer
        // it would demand an exact fit.
        libdeflate_deflate_decompress(d, deflated.data(), deflated.size(), out.data(), out.size(),
                                      &n);
        auto text = decoder->decode(out);
        benchmark::DoNotOptimize(text);
    }
    libdeflate_free_decompressor(d);
    set_bytes(state, text_input().size());
}

// ---- 1 KiB: dominated by the RSA operations ----

const Bytes& small_input() {
    static const Bytes b = text_bytes(1024);
    return b;
}
void BM_1KiB_Encrypt(benchmark::State& s) { run_encrypt(s, small_input(), kTextParams); }
void BM_1KiB_Decrypt(benchmark::State& s) {
    static const Bytes file = protect(small_input(), kTextParams);
    run_decrypt(s, file, small_input().size(), kTextRestore);
}
// The keys are parsed before the loop, so only the two RSA operations and the hash inside the
// signature are timed. No bytes are counted, so the ratio table shows times without MB/s.
void BM_1KiB_Floor_RsaSignPlusEncrypt(benchmark::State& state) {
    auto key = read_key(ids().origin_key, true);
    auto pub = read_key(ids().destination_cert, false);
    // 44 bytes of value 7, the size of a 32-byte AES key followed by a 12-byte IV.
    const Bytes material(44, 7);
    for (auto _ : state) {
        benchmark::DoNotOptimize(rsa_sign(key.get(), small_input()));
        benchmark::DoNotOptimize(rsa_crypt(pub.get(), true, material));
    }
}
void BM_1KiB_Floor_RsaDecryptPlusVerify(benchmark::State& state) {
    auto key = read_key(ids().destination_key, true);
    auto pub = read_key(ids().destination_cert, false);
    auto origin_key = read_key(ids().origin_key, true);
    auto origin_pub = read_key(ids().origin_cert, false);
    // The wrapped material and the signature are made once, outside the timing. The destination's
    // public key and the origin's private key serve only this preparation.
    const Bytes wrapped = rsa_crypt(pub.get(), true, Bytes(44, 7));
    const Bytes sig = rsa_sign(origin_key.get(), small_input());
    for (auto _ : state) {
        benchmark::DoNotOptimize(rsa_crypt(key.get(), false, wrapped));
        benchmark::DoNotOptimize(rsa_verify(origin_pub.get(), small_input(), sig));
    }
}

// The same bare operations with the keys read by OpenSSL's own PEM readers on
// every call, as every action must load its identities afresh.
void BM_1KiB_Floor_PemLoadRsaSignPlusEncrypt(benchmark::State& state) {
    const Bytes material(44, 7);
    for (auto _ : state) {
        // Signing and wrapping do not use this key. It is loaded because the encrypt action
        // receives the origin's certificate too, and the floor should parse the same three PEM
        // texts.
        auto origin_pub = read_key(ids().origin_cert, false);
        auto key = read_key(ids().origin_key, true);
        auto pub = read_key(ids().destination_cert, false);
        benchmark::DoNotOptimize(rsa_sign(key.get(), small_input()));
        benchmark::DoNotOptimize(rsa_crypt(pub.get(), true, material));
    }
}
void BM_1KiB_Floor_PemLoadRsaDecryptPlusVerify(benchmark::State& state) {
    // These two keys only prepare the input. The loop loads its own set: the three PEM texts that
    // the decrypt action is given.
    auto wrapping = read_key(ids().destination_cert, false);
    auto signing = read_key(ids().origin_key, true);
    const Bytes wrapped = rsa_crypt(wrapping.get(), true, Bytes(44, 7));
    const Bytes sig = rsa_sign(signing.get(), small_input());
    for (auto _ : state) {
        auto origin_pub = read_key(ids().origin_cert, false);
        auto pub = read_key(ids().destination_cert, false);
        auto key = read_key(ids().destination_key, true);
        benchmark::DoNotOptimize(rsa_crypt(key.get(), false, wrapped));
        benchmark::DoNotOptimize(rsa_verify(origin_pub.get(), small_input(), sig));
    }
}

// One call of the large cases takes from a third of a second to two seconds,
// so each of their runs is a single call: five runs, three for text encryption.
using bench::repeated;
#define VESK_LARGE_BENCH(fn, runs) \
    BENCHMARK(fn)->Unit(benchmark::kMillisecond)->Iterations(1)->Apply(repeated<runs>)
// Short calls are repeated for at least 0.2 seconds per run, and plain `repeated` takes its
// default of five runs.
#define VESK_SMALL_BENCH(fn) \
    BENCHMARK(fn)->Unit(benchmark::kMicrosecond)->MinTime(0.2)->Apply(repeated)
// Each action is registered next to its floor, so the two run close together in time and under
// similar machine load.
VESK_LARGE_BENCH(BM_Binary256_Encrypt, 5);
VESK_LARGE_BENCH(BM_Binary256_Floor_Sha256AesGcmEncrypt, 5);
VESK_LARGE_BENCH(BM_Binary256_Decrypt, 5);
VESK_LARGE_BENCH(BM_Binary256_Floor_AesGcmDecryptSha256, 5);
VESK_LARGE_BENCH(BM_Text100_Encrypt, 3);
VESK_LARGE_BENCH(BM_Text100_Floor_LibdeflateCompress, 3);
VESK_LARGE_BENCH(BM_Text100_Decrypt, 5);
VESK_LARGE_BENCH(BM_Text100_Floor_LibdeflateDecompressPlusDecode, 5);
VESK_SMALL_BENCH(BM_1KiB_Encrypt);
VESK_SMALL_BENCH(BM_1KiB_Floor_RsaSignPlusEncrypt);
VESK_SMALL_BENCH(BM_1KiB_Decrypt);
VESK_SMALL_BENCH(BM_1KiB_Floor_RsaDecryptPlusVerify);
VESK_SMALL_BENCH(BM_1KiB_Floor_PemLoadRsaSignPlusEncrypt);
VESK_SMALL_BENCH(BM_1KiB_Floor_PemLoadRsaDecryptPlusVerify);

using bench::Compare;
// The names must match the registered functions exactly, since a row whose name is not found is
// left out of the table. Targets are only printed, not enforced. A time ratio of 1.18 corresponds
// to a rate of 1 / 1.18, about 0.85.
const bench::Ratio kRatios[] = {
    {"BM_Binary256_Encrypt", "BM_Binary256_Floor_Sha256AesGcmEncrypt", Compare::Times, "<= 1.25x"},
    {"BM_Binary256_Decrypt", "BM_Binary256_Floor_AesGcmDecryptSha256", Compare::Times, "<= 1.25x"},
    {"BM_Text100_Encrypt", "BM_Text100_Floor_LibdeflateCompress", Compare::Times, "<= 1.15x"},
    {"BM_Text100_Decrypt", "BM_Text100_Floor_LibdeflateDecompressPlusDecode", Compare::Times, "<= 1.3x"},
    {"BM_1KiB_Encrypt", "BM_1KiB_Floor_RsaSignPlusEncrypt", Compare::Times, "<= 1.18x (rate >= 0.85x)"},
    {"BM_1KiB_Decrypt", "BM_1KiB_Floor_RsaDecryptPlusVerify", Compare::Times, "<= 1.18x (rate >= 0.85x)"},
    {"BM_1KiB_Encrypt", "BM_1KiB_Floor_PemLoadRsaSignPlusEncrypt", Compare::Times, ""},
    {"BM_1KiB_Decrypt", "BM_1KiB_Floor_PemLoadRsaDecryptPlusVerify", Compare::Times, ""},
};

}  // namespace

// Stands outside the unnamed namespace because it defines main. "floor" becomes the heading of the
// peer column.
VESK_BENCH_MAIN_WITH_RATIOS("floor", kRatios)
