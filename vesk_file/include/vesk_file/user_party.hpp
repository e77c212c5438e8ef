#pragma once
// A party's private key as its holder gives it to vesk: a file in any form
// user_identity.hpp reads, or a "pkcs11:" URI. One place loads them all and
// hands back the key behind the PrivateKeyHolder interface, with the
// certificate the file or the token carried. Checking that key and
// certificate belong together is the caller's, as for any party.

#include <memory>
#include <optional>
#include <string_view>

#include "vesk_file/ciphers/key_holder.hpp"
#include "vesk_file/pkcs11.hpp"
#include "vesk_file/user_identity.hpp"
#include "vesk_file/util/bytes.hpp"
#include "vesk_file/util/result.hpp"

namespace vesk::identities {

struct UserParty {
    std::shared_ptr<const ciphers::PrivateKeyHolder> key;
    // PEM, for identities::certificate; used when no certificate file is given.
    std::optional<Bytes> carried_cert_pem;
};

// A key file's bytes: load_user_key, then identities::private_key (cached
// by the clear text, so a batch decrypts each file once per load). The key
// loader's messages come through unchanged.
Result<UserParty> load_key_file(ByteView file_bytes, PassphraseSource& passphrases);

// A "pkcs11:" URI: the key stays in the token; `module` when the URI names none.
Result<UserParty> open_token_key(std::string_view uri, PassphraseSource& pins,
                                 std::string_view module = pkcs11::kDefaultModule);

}  // namespace vesk::identities
