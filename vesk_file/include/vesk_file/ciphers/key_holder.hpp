#pragma once
// The private half of a party, wherever it lives: in memory (RsaPrivate) or
// in a token that never lets it out (pkcs11::TokenKey). Protecting needs the
// origin's signature, restoring the destination's unwrap of C14; both go
// through this interface, so a session does not care where the key is.

#include <cstddef>
#include <memory>
#include <utility>

#include "vesk_file/ciphers/rsa.hpp"
#include "vesk_file/ciphers/sha256.hpp"
#include "vesk_file/util/bytes.hpp"
#include "vesk_file/util/result.hpp"

namespace vesk::ciphers {

class PrivateKeyHolder {
public:
    PrivateKeyHolder() = default;
    PrivateKeyHolder(const PrivateKeyHolder&) = delete;
    PrivateKeyHolder& operator=(const PrivateKeyHolder&) = delete;
    virtual ~PrivateKeyHolder() = default;

    // RSASSA-PKCS1-v1_5 with SHA-256 over a digest the caller computed:
    // size() bytes, checked against the public key before it is returned.
    virtual Result<Bytes> sign_digest(const Sha256Digest& digest) const = 0;
    // The 44 bytes of key material wrapped in `c14`, with implicit
    // rejection: a C14 whose padding the key refuses gives 44 bytes that open
    // nothing, the same for the same C14, and fails where a wrong key fails.
    // Fails only on public values ("decryption error" for c >= n) or when
    // the key's owner (library, token) breaks down.
    virtual Result<SecretBytes> unwrap_key_material(ByteView c14) const = 0;
    // True when the key's modulus and exponent are the certificate's.
    virtual bool check_public_key(const RsaPublic& public_key) const noexcept = 0;
    // k: the modulus length in bytes.
    virtual std::size_t size() const noexcept = 0;
    // Safe to call from several threads at once.
};

// A key in memory, as the identity cache hands it out.
class SoftwareKey final : public PrivateKeyHolder {
public:
    explicit SoftwareKey(std::shared_ptr<const RsaPrivate> key) noexcept : key_(std::move(key)) {}
    Result<Bytes> sign_digest(const Sha256Digest& digest) const override {
        return key_->sign_digest(digest);
    }
    Result<SecretBytes> unwrap_key_material(ByteView c14) const override {
        return key_->unwrap_key_material(c14);
    }
    bool check_public_key(const RsaPublic& public_key) const noexcept override {
        return key_->check_public_key(public_key);
    }
    std::size_t size() const noexcept override { return key_->size(); }
    const RsaPrivate& key() const noexcept { return *key_; }

private:
    std::shared_ptr<const RsaPrivate> key_;
};

}  // namespace vesk::ciphers
