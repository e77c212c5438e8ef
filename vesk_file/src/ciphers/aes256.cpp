#include "vesk_file/ciphers/aes256.hpp"

#include <algorithm>
#include <climits>
#include <utility>

#include "vesk_file/util/openssl.hpp"
#include "vesk_file/util/random.hpp"

namespace vesk::ciphers {
namespace {

// EVP takes int lengths; payloads may be larger than 2 GiB.
constexpr std::size_t kChunk = std::size_t{1} << 30;
static_assert(kChunk <= static_cast<std::size_t>(INT_MAX));

const EVP_CIPHER* aes256_gcm() {
    static const ossl::Owned<EVP_CIPHER> cipher = [] {
        ossl::Owned<EVP_CIPHER> fetched(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
        if (!fetched) ossl::clear_errors();
        return fetched;
    }();
    return cipher.get();
}

// A context keyed with the material's key and nonce, for encryption
// (`encrypting` = 1) or decryption (0); null on failure.
ossl::Owned<EVP_CIPHER_CTX> start(const SecretBytes& material, int encrypting) {
    const EVP_CIPHER* cipher = aes256_gcm();
    ossl::Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    const std::uint8_t* key = material.data();
    const std::uint8_t* nonce = material.data() + Aes256::kKeySize;
    // The IV length goes in before the IV itself.
    if (cipher == nullptr || !ctx ||
        EVP_CipherInit_ex2(ctx.get(), cipher, /*key=*/nullptr, /*iv=*/nullptr, encrypting,
                           /*params=*/nullptr) <= 0 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(Aes256::kNonceSize),
                            nullptr) <= 0 ||
        EVP_CipherInit_ex2(ctx.get(), /*cipher=*/nullptr, key, nonce, encrypting,
                           /*params=*/nullptr) <= 0) {
        ossl::clear_errors();
        return {};
    }
    return ctx;
}

// Runs `size` bytes from `in` to `out` (which may be the same place) through
// the counter mode, a bounded piece at a time.
bool update(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t size) {
    for (std::size_t at = 0; at < size; at += kChunk) {
        const int piece = static_cast<int>(std::min(kChunk, size - at));
        int written = 0;
        if (EVP_CipherUpdate(ctx, out + at, &written, in + at, piece) <= 0 || written != piece) {
            return false;
        }
    }
    return true;
}

// Encrypts `size` bytes from `in` to `out` and writes the tag to `tag`.
bool seal(const SecretBytes& material, const std::uint8_t* in, std::uint8_t* out,
          std::size_t size, std::uint8_t* tag) {
    auto ctx = start(material, 1);
    std::uint8_t tail[Aes256::kTagSize];  // GCM writes nothing at the end; room anyway
    int written = 0;
    const bool ok = ctx && update(ctx.get(), in, out, size) &&
                    EVP_EncryptFinal_ex(ctx.get(), tail, &written) > 0 && written == 0 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG,
                                        static_cast<int>(Aes256::kTagSize), tag) > 0;
    if (!ok) ossl::clear_errors();
    return ok;
}

}  // namespace

Result<Aes256> Aes256::generate_new_key() {
    SecretBytes material(kMaterialSize);
    if (auto ok = random_bytes(material.span().first(kKeySize)); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = random_bytes(material.span().subspan(kKeySize, kNonceSize)); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    return Aes256(std::move(material));
}

Result<Aes256> Aes256::create(ByteView material) {
    if (material.size() < kMaterialSize) return fail(kKeyMaterialTooShort);
    return Aes256(SecretBytes(material.first(kMaterialSize)));
}

SecretBytes Aes256::export_key() const { return SecretBytes(material_.view()); }

Result<Bytes> Aes256::encrypt(ByteView plaintext) const {
    // Checked before anything is allocated.
    if (plaintext.size() > kMaxPlaintext) return fail(kAeadError);
    Bytes out(plaintext.size() + kTagSize);
    if (!seal(material_, plaintext.data(), out.data(), plaintext.size(),
              out.data() + plaintext.size())) {
        return fail(kAeadError);
    }
    return out;
}

Result<void> Aes256::encrypt_in_place(std::span<std::uint8_t> buffer) const {
    if (buffer.size() < kTagSize) return fail(kAeadError);
    const std::size_t size = buffer.size() - kTagSize;
    if (size > kMaxPlaintext) return fail(kAeadError);
    if (!seal(material_, buffer.data(), buffer.data(), size, buffer.data() + size)) {
        return fail(kAeadError);
    }
    return {};
}

Result<Bytes> Aes256::decrypt(ByteView payload) const {
    if (payload.size() < kTagSize) return fail(kAeadError);
    const std::size_t size = payload.size() - kTagSize;
    if (size > kMaxPlaintext + kTagSize) return fail(kAeadError);

    std::uint8_t tag[kTagSize];
    std::copy_n(payload.data() + size, kTagSize, tag);
    Bytes out;
    reserve_bytes(out, size);
    out.resize(size);
    auto ctx = start(material_, 0);
    std::uint8_t tail[kTagSize];
    int written = 0;
    // The tag is set before the final call, which compares it in constant time.
    const bool ok = ctx && update(ctx.get(), payload.data(), out.data(), size) &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG,
                                        static_cast<int>(kTagSize), tag) > 0 &&
                    EVP_DecryptFinal_ex(ctx.get(), tail, &written) > 0 && written == 0;
    if (!ok) {
        // Nothing of a forged payload leaves, not even as freed memory.
        if (!out.empty()) secure_wipe(out.data(), out.size());
        ossl::clear_errors();
        return fail(kAeadError);
    }
    return out;
}

}  // namespace vesk::ciphers
