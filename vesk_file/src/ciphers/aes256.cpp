#include "ciphers/aes256.hpp"

#include <algorithm>
#include <climits>
#include <utility>

#include "vesk_file/util/openssl.hpp"
#include "vesk_file/util/random.hpp"

namespace vesk::ciphers {
namespace {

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

// Pieces small enough to stay in the first- or second-level cache between
// the cipher and the caller's own work on the same bytes, and far below the
// int lengths EVP takes.
constexpr std::size_t kPiece = std::size_t{64} * 1024;
static_assert(kPiece <= static_cast<std::size_t>(INT_MAX));

bool update_piece(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::uint8_t* out,
                  std::size_t size) {
    int written = 0;
    return EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(size)) > 0 &&
           static_cast<std::size_t>(written) == size;
}

// Runs `size` bytes from `in` through `ctx` into `out` (which may be the
// same place) a piece at a time, showing each plaintext piece to `seen`.
bool run_pieces(EVP_CIPHER_CTX* ctx, bool encrypting, const std::uint8_t* in, std::uint8_t* out,
                std::size_t size, const Aes256::PieceFn& seen) {
    for (std::size_t at = 0; at < size; at += kPiece) {
        const std::size_t piece = std::min(kPiece, size - at);
        if (encrypting) {
            // Where the ciphertext goes elsewhere, the piece is shown after
            // the cipher has read it, so it is still in cache; in place, before.
            if (seen && in == out) seen(ByteView(in + at, piece));
            if (!update_piece(ctx, in + at, out + at, piece)) return false;
            if (seen && in != out) seen(ByteView(in + at, piece));
        } else {
            if (!update_piece(ctx, in + at, out + at, piece)) return false;
            if (seen) seen(ByteView(out + at, piece));
        }
    }
    return true;
}

// The tag of an encryption whose every piece has gone through `ctx`.
bool seal_tag(EVP_CIPHER_CTX* ctx, std::uint8_t* tag) {
    std::uint8_t tail[Aes256::kTagSize];  // GCM writes nothing at the end; room anyway
    int written = 0;
    const bool ok = EVP_EncryptFinal_ex(ctx, tail, &written) > 0 && written == 0 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG,
                                        static_cast<int>(Aes256::kTagSize), tag) > 0;
    if (!ok) ossl::clear_errors();
    return ok;
}

// Whether `tag` authenticates the decryption that went through `ctx`.
bool check_tag(EVP_CIPHER_CTX* ctx, const std::uint8_t* tag) {
    std::uint8_t expected[Aes256::kTagSize];
    std::copy_n(tag, Aes256::kTagSize, expected);
    std::uint8_t tail[Aes256::kTagSize];
    int written = 0;
    // The tag is set before the final call, which compares it in constant time.
    const bool ok =
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(Aes256::kTagSize),
                            expected) > 0 &&
        EVP_DecryptFinal_ex(ctx, tail, &written) > 0 && written == 0;
    if (!ok) ossl::clear_errors();
    return ok;
}

// Encrypts `size` bytes from `in` to `out` (which may be the same place) and
// writes the tag to `tag`, showing each plaintext piece to `seen` first.
bool seal(const SecretBytes& material, const std::uint8_t* in, std::uint8_t* out,
          std::size_t size, std::uint8_t* tag, const Aes256::PieceFn& seen) {
    auto ctx = start(material, 1);
    const bool ok = ctx && run_pieces(ctx.get(), true, in, out, size, seen) && seal_tag(ctx.get(), tag);
    if (!ok) ossl::clear_errors();
    return ok;
}

// Decrypts `size` bytes from `in` to `out` and checks `tag`, showing each
// plaintext piece to `seen`. On failure `out` is wiped: nothing of a forged
// payload leaves, not even as freed memory.
bool open_sealed(const SecretBytes& material, const std::uint8_t* in, std::uint8_t* out,
                 std::size_t size, const std::uint8_t* tag, const Aes256::PieceFn& seen) {
    std::uint8_t expected[Aes256::kTagSize];
    std::copy_n(tag, Aes256::kTagSize, expected);  // `tag` may lie in what `out` overwrites
    auto ctx = start(material, 0);
    const bool ok = ctx && run_pieces(ctx.get(), false, in, out, size, seen) &&
                    check_tag(ctx.get(), expected);
    if (!ok) {
        if (size > 0) secure_wipe(out, size);
        ossl::clear_errors();
    }
    return ok;
}

}  // namespace

Result<Aes256> Aes256::generate_new_key() {
    SecretBytes material(kMaterialSize);
    VESK_TRY(random_bytes(material.span().first(kKeySize)));
    VESK_TRY(random_bytes(material.span().subspan(kKeySize, kNonceSize)));
    return Aes256(std::move(material));
}

Result<Aes256> Aes256::create(ByteView material) {
    if (material.size() < kMaterialSize) return fail(kKeyMaterialTooShort);
    return Aes256(SecretBytes(material.first(kMaterialSize)));
}

SecretBytes Aes256::export_key() const { return SecretBytes(material_.view()); }

void Aes256::prepare() noexcept { (void)aes256_gcm(); }

std::optional<std::size_t> Aes256::plaintext_size(std::size_t payload_size) noexcept {
    if (payload_size < kTagSize) return std::nullopt;
    const std::size_t size = payload_size - kTagSize;
    if (size > kMaxPlaintext) return std::nullopt;
    return size;
}

Result<Bytes> Aes256::encrypt(ByteView plaintext) const {
    // Checked before anything is allocated.
    if (plaintext.size() > kMaxPlaintext) return fail(kAeadError);
    Bytes out(plaintext.size() + kTagSize);
    VESK_TRY(encrypt_to(plaintext, out, nullptr));
    return out;
}

Result<void> Aes256::encrypt_in_place(std::span<std::uint8_t> buffer) const {
    if (buffer.size() < kTagSize) return fail(kAeadError);
    return encrypt_to(ByteView(buffer).first(buffer.size() - kTagSize), buffer, nullptr);
}

Result<void> Aes256::encrypt_to(ByteView plaintext, std::span<std::uint8_t> out,
                                const PieceFn& seen) const {
    const std::size_t size = plaintext.size();
    if (size > kMaxPlaintext || out.size() != size + kTagSize) return fail(kAeadError);
    if (!seal(material_, plaintext.data(), out.data(), size, out.data() + size, seen)) {
        return fail(kAeadError);
    }
    return {};
}

Result<Bytes> Aes256::decrypt(ByteView payload) const {
    const auto size = plaintext_size(payload.size());
    if (!size) return fail(kAeadError);
    Bytes out;
    reserve_bytes(out, *size);
    out.resize(*size);
    VESK_TRY(decrypt_to(payload, out, nullptr));
    return out;
}

Result<void> Aes256::decrypt_to(ByteView payload, std::span<std::uint8_t> out,
                                const PieceFn& seen) const {
    const auto size = plaintext_size(payload.size());
    if (!size || out.size() != *size) return fail(kAeadError);
    if (!open_sealed(material_, payload.data(), out.data(), *size, payload.data() + *size, seen)) {
        return fail(kAeadError);
    }
    return {};
}

Result<Aes256::Stream> Aes256::start_encryption() const {
    auto ctx = start(material_, 1);
    if (!ctx) return fail(kAeadError);
    return Stream(std::move(ctx));
}

Result<Aes256::Stream> Aes256::start_decryption() const {
    auto ctx = start(material_, 0);
    if (!ctx) return fail(kAeadError);
    return Stream(std::move(ctx));
}

Result<void> Aes256::Stream::update(ByteView in, std::span<std::uint8_t> out, const PieceFn& seen) {
    if (failed_ || out.size() != in.size() || in.size() > kMaxPlaintext - size_) {
        failed_ = true;
        return fail(kAeadError);
    }
    const bool encrypting = EVP_CIPHER_CTX_is_encrypting(ctx_.get()) == 1;
    if (!run_pieces(ctx_.get(), encrypting, in.data(), out.data(), in.size(), seen)) {
        ossl::clear_errors();
        failed_ = true;
        return fail(kAeadError);
    }
    size_ += in.size();
    return {};
}

Result<std::array<std::uint8_t, Aes256::kTagSize>> Aes256::Stream::finish_encryption() {
    std::array<std::uint8_t, kTagSize> tag{};
    if (failed_ || !seal_tag(ctx_.get(), tag.data())) {
        failed_ = true;
        return fail(kAeadError);
    }
    failed_ = true;  // finished: no more pieces
    return tag;
}

Result<void> Aes256::Stream::finish_decryption(ByteView tag) {
    const bool ok = !failed_ && tag.size() == kTagSize && check_tag(ctx_.get(), tag.data());
    failed_ = true;
    if (!ok) return fail(kAeadError);
    return {};
}

}  // namespace vesk::ciphers
