#pragma once
// The steps both forms of the actions share (whole-buffer, actions.cpp, and
// streaming, stream.cpp), each written once so the two cannot drift apart:
// loading the party that holds a private key, checking a read header against
// the parties, and unwrapping the payload key from C14.

#include <string_view>

#include "vesk_file/actions.hpp"
#include "vesk_file/ciphers/aes256.hpp"
#include "vesk_file/identities.hpp"

namespace vesk::actions::steps {

// The step texts of loading one party.
struct PartyTexts {
    std::string_view cert;
    std::string_view key;
    std::string_view mismatch;
};
inline constexpr PartyTexts kOrigin{msg::kOriginCert, msg::kOriginKey, msg::kOriginKeyMismatch};
inline constexpr PartyTexts kDestination{msg::kDestinationCert, msg::kDestinationKey,
                                         msg::kDestinationKeyMismatch};

// The party whose private key the action uses (the origin signs, the
// destination opens).
struct KeyHolder {
    identities::CertHandle cert;
    identities::KeyHandle key;
};

// Its certificate, then its key, then, with `verify`, the test that the key
// belongs to the certificate; the first failure's message.
Result<KeyHolder> load_key_holder(ByteView cert_pem, ByteView key_pem, bool verify,
                                  const PartyTexts& texts);

// The checks of a header read from a file, in their order: its fields when
// `params.verify_header`, then, when `params.verify_certs`, that it names
// `from` as the origin and `to` as the destination.
Result<void> check_header(const header::Header& h, const DecryptParams& params,
                          const cert::LoadedCert& from, const cert::LoadedCert& to);

// The payload's cipher from the wrapped key `wrapped` (C14), opened with the
// destination's `key`; kDecryptKey's message on failure.
Result<ciphers::Aes256> unwrap(ByteView wrapped, const ciphers::RsaPrivate& key);

// The header of a protected file: C04 from the parameters, the parties'
// fields, the wrapped key (all zero bytes when the payload is not
// encrypted) and the signature; kKeySize's or kSignatureSize's message when
// either has another size than its field.
Result<header::Header> make_header(const EncryptParams& params, const cert::LoadedCert& from,
                                   const cert::LoadedCert& to, Bytes encrypted_key,
                                   Bytes signature);

// The restore's stages after the signature check, from the parameters and C04.
// `decode` counts only with `decompress`: the text was encoded before it was
// compressed, so without `decompress` the output is the payload as it was
// signed, never decoded.
struct FinalStages {
    bool inflates;  // try to read the payload as gzip
    bool decodes;   // UTF-16BE to UTF-8
    // Whether the checked payload is the output as it stands.
    bool keeps_payload() const noexcept { return !inflates && !decodes; }
};
FinalStages final_stages(const DecryptParams& params, header::SpecialTreatment c04) noexcept;

}  // namespace vesk::actions::steps
