#pragma once
// AES-256-GCM with a 96-bit nonce, no associated data and a full 16-byte tag.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "vesk_file/util/bytes.hpp"
#include "vesk_file/util/openssl.hpp"
#include "vesk_file/util/result.hpp"

namespace vesk::ciphers {

class Aes256;

// The one text of every encryption or decryption failure: it says nothing
// about why, on purpose.
inline constexpr std::string_view kAeadError = "aead error";
// Key material that cannot hold a key and a nonce.
inline constexpr std::string_view kKeyMaterialTooShort = "key material shorter than 44 bytes";

class Aes256 {
public:
    static constexpr std::size_t kKeySize = 32;
    static constexpr std::size_t kNonceSize = 12;
    static constexpr std::size_t kMaterialSize = kKeySize + kNonceSize;  // 44
    static constexpr std::size_t kTagSize = 16;
    static constexpr std::uint64_t kMaxPlaintext = std::uint64_t{1} << 36;

    // A fresh key (32 random bytes) and then nonce (12 more) from the
    // operating system. Fails when the random source fails.
    static Result<Aes256> generate_new_key();

    // From key material: bytes 0-31 key, 32-43 nonce, the rest ignored.
    // Fails, without reading past the end, when shorter than 44 bytes.
    static Result<Aes256> create(ByteView material);

    // The 44 bytes: key then nonce.
    SecretBytes export_key() const;

    // Ciphertext followed by the tag (input size + 16 bytes).
    Result<Bytes> encrypt(ByteView plaintext) const;
    // The plaintext, or kAeadError for a short, too long or forged input.
    Result<Bytes> decrypt(ByteView payload) const;

    // In place: `buffer` holds the plaintext followed by 16 bytes of room for
    // the tag; on success it holds the ciphertext and the tag.
    Result<void> encrypt_in_place(std::span<std::uint8_t> buffer) const;

    // Called with each piece of plaintext, a few KiB at a time, while it is in
    // cache: a caller hashes the payload in the same pass as the cipher.
    using PieceFn = std::function<void(ByteView)>;

    // Encrypts `plaintext` into `out`, which must be exactly plaintext.size() +
    // kTagSize bytes (the ciphertext, then the tag) and may begin where
    // `plaintext` does but not overlap it otherwise. `seen` gets each piece of
    // plaintext before it is encrypted.
    Result<void> encrypt_to(ByteView plaintext, std::span<std::uint8_t> out,
                            const PieceFn& seen) const;

    // Decrypts `payload` (ciphertext, then tag) into `out`, which must be
    // exactly plaintext_size(payload.size()) bytes. `seen` gets each piece of
    // plaintext once decrypted, before the tag is checked; on kAeadError
    // `out` is wiped.
    Result<void> decrypt_to(ByteView payload, std::span<std::uint8_t> out,
                            const PieceFn& seen) const;

    // The plaintext size of a payload of `payload_size` bytes; nothing when no
    // payload of that size can be valid (shorter than the tag, or too long).
    static std::optional<std::size_t> plaintext_size(std::size_t payload_size) noexcept;

    class Stream;
    // A context that encrypts (decrypts) a payload given a piece at a time,
    // for files that are never whole in memory. Fails with kAeadError when
    // the library cannot start one.
    Result<Stream> start_encryption() const;
    Result<Stream> start_decryption() const;

    // Fetches the cipher once for the process, so that the first payload
    // does not pay for it. Optional.
    static void prepare() noexcept;

    Aes256(const Aes256&) = delete;
    Aes256& operator=(const Aes256&) = delete;
    Aes256(Aes256&&) noexcept = default;
    Aes256& operator=(Aes256&&) noexcept = default;
    ~Aes256() = default;

private:
    explicit Aes256(SecretBytes material) noexcept : material_(std::move(material)) {}
    SecretBytes material_;  // key then nonce, kMaterialSize bytes
};

// One payload's GCM pass in pieces: update() any number of times, then one
// of the finishes. The pieces are the payload in order, as if given whole;
// each update may work in place (`out` beginning where `in` does).
class Aes256::Stream {
public:
    // Encrypts or decrypts `in` into `out` (the same size). `seen` gets each
    // piece of plaintext, a few KiB at a time while it is in cache: before it
    // is encrypted, after it is decrypted. Fails with kAeadError once the
    // payload passes kMaxPlaintext or the library fails; the stream is then
    // unusable.
    Result<void> update(ByteView in, std::span<std::uint8_t> out, const PieceFn& seen);

    // Ends an encryption: the tag.
    Result<std::array<std::uint8_t, kTagSize>> finish_encryption();
    // Ends a decryption: kAeadError unless `tag` authenticates everything
    // decrypted so far. Until then, the plaintext is not to be trusted.
    Result<void> finish_decryption(ByteView tag);

    // The plaintext bytes so far.
    std::uint64_t size() const noexcept { return size_; }

private:
    friend class Aes256;
    explicit Stream(ossl::Owned<EVP_CIPHER_CTX> ctx) noexcept : ctx_(std::move(ctx)) {}
    ossl::Owned<EVP_CIPHER_CTX> ctx_;
    std::uint64_t size_ = 0;
    bool failed_ = false;
};

}  // namespace vesk::ciphers
