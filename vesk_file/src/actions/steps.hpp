#pragma once
// The steps both forms of the actions share (whole-buffer, actions.cpp, and
// streaming, stream.cpp, through the sessions of session.hpp), each written
// once so the two cannot drift apart: loading the parties, checking a read
// header against them, unwrapping the payload key from C14, sealing the
// header and checking the signature.

#include <memory>
#include <string_view>
#include <variant>

#include "ciphers/aes256.hpp"
#include "vesk_file/actions.hpp"
#include "ciphers/aes256.hpp"
#include "vesk_file/ciphers/key_holder.hpp"
#include "vesk_file/ciphers/sha256.hpp"
#include "vesk_file/identities.hpp"

namespace vesk::actions::steps {

// The step texts of loading one party.
struct PartyTexts {
    StepText cert;
    StepText key;
    StepText mismatch;
};
inline constexpr PartyTexts kOrigin{msg::kOriginCert, msg::kOriginKey, msg::kOriginKeyMismatch};
inline constexpr PartyTexts kDestination{msg::kDestinationCert, msg::kDestinationKey,
                                         msg::kDestinationKeyMismatch};

// A private key as an action is given it: PEM text, loaded through the
// identity cache, or a key already held (in a token, or loaded once for a
// run by a program that reads it in another form).
using KeyInput = std::variant<ByteView, HeldKey>;

// The key behind the interface: a held one as it is, PEM through the
// identity cache wrapped as a SoftwareKey; `step`'s message on failure.
ActionResult<HeldKey> hold_key(const KeyInput& key, StepText step);

// The party whose private key the action uses (the origin signs, the
// destination opens). The actions use the key for two operations only,
// sign_digest and unwrap_key_material, so a key held elsewhere (a token)
// takes its place behind them; a key from PEM is wrapped as a SoftwareKey.
struct KeyHolder {
    identities::CertHandle cert;
    HeldKey key;
};

// Its certificate, then its key, then, with `verify`, the test that the key
// belongs to the certificate; the first failure's message.
ActionResult<KeyHolder> load_key_holder(ByteView cert_pem, const KeyInput& key, bool verify,
                                  const PartyTexts& texts);

// The parties of a protect: the origin signs, the destination's public key
// wraps the payload key. Loaded in that order; the first failure's message.
struct ProtectParties {
    KeyHolder origin;
    identities::CertHandle destination;
};
ActionResult<ProtectParties> load_protect_parties(ByteView origin_cert, const KeyInput& origin_key,
                                            ByteView destination_cert, bool verify);

// The parties of a restore: the origin's certificate checks the signature,
// the destination's key unwraps the payload key.
struct RestoreParties {
    identities::CertHandle origin;
    KeyHolder destination;
};
ActionResult<RestoreParties> load_restore_parties(ByteView origin_cert, ByteView destination_cert,
                                            const KeyInput& destination_key, bool verify);

// The checks of a header read from a file, in their order: its fields when
// `params.verify_header`, then, when `params.verify_certs`, that it names
// `origin` as the origin and `destination` as the destination.
ActionResult<void> check_header(const header::Header& h, const DecryptParams& params,
                          const cert::LoadedCert& origin, const cert::LoadedCert& destination);

// The payload's cipher from the wrapped key `wrapped` (C14), opened with the
// destination's `key`; kDecryptKey's message on failure.
ActionResult<ciphers::Aes256> unwrap(ByteView wrapped, const ciphers::PrivateKeyHolder& key);

// The end of a protect once the payload is written: the payload key wrapped
// for the destination (all zero bytes when `aes` is null: not encrypted),
// the signature over `digest`, then the header with C04 from the parameters
// and the parties' fields; the first failure's message.
ActionResult<header::Header> seal_header(const EncryptParams& params, const ProtectParties& parties,
                                   const ciphers::Aes256* aes,
                                   Result<ciphers::Sha256Digest> digest);

// The check of C15 over the payload's `digest` with the origin's key;
// kSignature's message on failure.
ActionResult<void> verify_signature(Result<ciphers::Sha256Digest> digest, const header::Header& h,
                              const cert::LoadedCert& origin);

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
