/*
 * Turns either a key file or a key held on a PKCS#11 token into the same UserParty, a shared key
 * plus the certificate that came with it, and hands back the first failing step's error.
 */
#include "vesk_file/user_party.hpp"

#include <utility>

#include "vesk_file/identities.hpp"

namespace vesk::identities {

Result<UserParty> load_key_file(ByteView file_bytes, PassphraseSource& passphrases) {
    auto loaded = load_user_key(file_bytes, passphrases);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    VESK_ASSIGN_OR_RETURN(KeyHandle key, private_key(loaded->key_pem.view()));
    return UserParty{.key = std::make_shared<const ciphers::SoftwareKey>(std::move(key)),
                     .carried_cert_pem = std::move(loaded->cert_pem)};
}

Result<UserParty> open_token_key(std::string_view uri, PassphraseSource& pins,
                                 std::string_view module) {
    VESK_ASSIGN_OR_RETURN(const pkcs11::Uri parsed, pkcs11::Uri::parse(uri));
    VESK_ASSIGN_OR_RETURN(std::shared_ptr<pkcs11::TokenKey> key,
                          pkcs11::TokenKey::open(parsed, pins, module));
    // Read before `key` is moved into the result, since the moved-from pointer is null and could
    // not be asked afterwards.
    std::optional<Bytes> cert = key->certificate_pem();
    return UserParty{.key = std::move(key), .carried_cert_pem = std::move(cert)};
}

}  // namespace vesk::identities
