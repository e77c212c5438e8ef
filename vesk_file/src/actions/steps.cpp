/*
 * Loads the certificates and keys of a protect or a restore, and builds or checks the header that
 * ties a payload to them. On protect, load_protect_parties feeds seal_header, which wraps the
 * payload key, signs the digest and passes both results to make_header. On restore,
 * load_restore_parties supplies the certificates for check_header and verify_signature and the
 * private key for unwrap, while final_stages picks what happens to the payload afterwards. The
 * functions share no state of their own; each returns at its first failure, so the order of the
 * calls decides which message a caller sees.
 */
#include "actions/steps.hpp"

#include <memory>
#include <utility>

namespace vesk::actions::steps {

namespace {

// The header of a protected file: C04 from the parameters, the parties'
// fields, the wrapped key and the signature; kKeySize's or kSignatureSize's
// message when either has another size than its field.
ActionResult<header::Header> make_header(const EncryptParams& params, const cert::LoadedCert& origin,
                                   const cert::LoadedCert& destination, Bytes encrypted_key,
                                   Bytes signature) {
    header::Header h;
    // An explicit treatment from the caller wins, even over what the compressor would imply; the
    // default is used only when none was given.
    h.c04_special_treatment =
        params.special_treatment.value_or(header::default_treatment(params.compressor));
    // These six party fields are the ones check_header compares on restore, so a change to how one
    // is filled needs the same change there.
    h.c06_destination_key_algo = destination.key_type;
    h.c08_origin_key_algo = origin.key_type;
    h.c10_destination_ca = destination.certificate.issuer();
    h.c11_destination_serial = destination.certificate.serial();
    h.c12_origin_ca = origin.certificate.issuer();
    h.c13_origin_serial = origin.certificate.serial();
    auto c14 = header::NullableBuffer::from_bytes(std::move(encrypted_key));
    if (!c14) return fail(msg::kKeySize);
    auto c15 = header::Buffer::from_bytes(std::move(signature));
    if (!c15) return fail(msg::kSignatureSize);
    // Dereferencing is allowed only because both size checks above have returned on failure.
    h.c14_encrypted_key = *c14;
    h.c15_signature = *c15;
    return h;
}

}  // namespace

// Both routes end in a non-null key: a null held key is refused here, which lets load_key_holder
// and seal_header dereference it without a test.
ActionResult<HeldKey> hold_key(const KeyInput& key, StepText step) {
    if (const auto* held = std::get_if<HeldKey>(&key)) {
        if (*held == nullptr) return fail(step, msg::kNoKey);
        return *held;
    }
    // The held alternative has returned by now, so the variant can only contain the PEM view.
    VESK_ASSIGN_OR_RETURN(auto loaded, identities::private_key(std::get<ByteView>(key)), step);
    return std::make_shared<const ciphers::SoftwareKey>(std::move(loaded));
}

ActionResult<KeyHolder> load_key_holder(ByteView cert_pem, const KeyInput& key, bool verify,
                                  const PartyTexts& texts) {
    VESK_ASSIGN_OR_RETURN(auto cert, identities::certificate(cert_pem), texts.cert);
    VESK_ASSIGN_OR_RETURN(auto held, hold_key(key, texts.key));
    // Without `verify` a key that does not match its certificate passes unnoticed here.
    if (verify && !held->check_public_key(cert->public_key)) return fail(texts.mismatch);
    return KeyHolder{std::move(cert), std::move(held)};
}

ActionResult<ProtectParties> load_protect_parties(ByteView origin_cert, const KeyInput& origin_key,
                                            ByteView destination_cert, bool verify) {
    // The origin is loaded completely, its mismatch test included, before the destination
    // certificate is looked at. `verify` concerns the origin alone, since no private key of the
    // destination is present.
    VESK_ASSIGN_OR_RETURN(auto origin, load_key_holder(origin_cert, origin_key, verify, kOrigin));
    VESK_ASSIGN_OR_RETURN(auto destination, identities::certificate(destination_cert),
                          msg::kDestinationCert);
    return ProtectParties{std::move(origin), std::move(destination)};
}

ActionResult<RestoreParties> load_restore_parties(ByteView origin_cert, ByteView destination_cert,
                                            const KeyInput& destination_key, bool verify) {
    VESK_ASSIGN_OR_RETURN(auto origin, identities::certificate(origin_cert), msg::kOriginCert);
    // Here `verify` tests the destination's pair, the only one with a private key.
    VESK_ASSIGN_OR_RETURN(auto destination, load_key_holder(destination_cert, destination_key,
                                                            verify, kDestination));
    return RestoreParties{std::move(origin), std::move(destination)};
}

ActionResult<void> check_header(const header::Header& h, const DecryptParams& params,
                          const cert::LoadedCert& origin, const cert::LoadedCert& destination) {
    if (params.verify_header) {
        if (auto valid = h.validate(); !valid) {
            auto failure = fail(msg::kInvalidHeader, valid.error());
            // The failure carries the list of bad fields besides the message, so a caller can name
            // them.
            failure.error().invalid_fields = h.invalid_fields();
            return failure;
        }
    }
    // Independent of the field checks above: with both flags off every header passes. The origin
    // is compared before the destination, so a header with a wrong origin issuer and a wrong
    // destination serial reports kOriginIssuer.
    if (params.verify_certs) {
        if (h.c13_origin_serial != origin.certificate.serial()) return fail(msg::kOriginSerial);
        if (h.c12_origin_ca != origin.certificate.issuer()) return fail(msg::kOriginIssuer);
        if (h.c08_origin_key_algo != origin.key_type) return fail(msg::kOriginKeyType);
        if (h.c11_destination_serial != destination.certificate.serial()) {
            return fail(msg::kDestinationSerial);
        }
        if (h.c10_destination_ca != destination.certificate.issuer()) {
            return fail(msg::kDestinationIssuer);
        }
        if (h.c06_destination_key_algo != destination.key_type) {
            return fail(msg::kDestinationKeyType);
        }
    }
    return {};
}

ActionResult<ciphers::Aes256> unwrap(ByteView wrapped, const ciphers::PrivateKeyHolder& key) {
    // Implicit rejection: a C14 below n always yields 44 bytes, and a forged
    // one fails later, at the tag, like any damaged payload.
    VESK_ASSIGN_OR_RETURN(const SecretBytes material, key.unwrap_key_material(wrapped),
                          msg::kDecryptKey);
    // Shares its message with the unwrapping step, so a caller cannot tell which of the two
    // failed.
    VESK_ASSIGN_OR_RETURN(auto aes, ciphers::Aes256::create(material.view()), msg::kDecryptKey);
    return aes;
}

ActionResult<header::Header> seal_header(const EncryptParams& params, const ProtectParties& parties,
                                   const ciphers::Aes256* aes,
                                   Result<ciphers::Sha256Digest> digest) {
    // Stays all zero when `aes` is null, giving C14 its full block size in an unencrypted file
    // too; otherwise the wrapped key replaces it.
    Bytes encrypted_key(header::kRsaBlockSize, 0);
    if (aes != nullptr) {
        const SecretBytes material = aes->export_key();
        VESK_ASSIGN_OR_RETURN(encrypted_key, parties.destination->public_key.encrypt(material.view()),
                              msg::kEncryptKey);
    }
    // A signing failure is reported after any failure of the encryption steps.
    VESK_TRY(digest, msg::kSign);
    // The signature covers the payload's digest only, not the header fields that make_header fills
    // in afterwards.
    VESK_ASSIGN_OR_RETURN(auto signature, parties.origin.key->sign_digest(*digest), msg::kSign);
    return make_header(params, *parties.origin.cert, *parties.destination,
                       std::move(encrypted_key), std::move(signature));
}

ActionResult<void> verify_signature(Result<ciphers::Sha256Digest> digest, const header::Header& h,
                              const cert::LoadedCert& origin) {
    // A digest that could not be computed and a signature that does not match give the same
    // message.
    VESK_TRY(digest, msg::kSignature);
    VESK_TRY(origin.public_key.verify_digest(*digest, h.c15_signature.bytes), msg::kSignature);
    return {};
}

// With `decompress` off and `decode` on, both stages come out false and keeps_payload() is true.
// With both on and a C04 that does not ask for decompression, only `decodes` is true.
FinalStages final_stages(const DecryptParams& params, header::SpecialTreatment c04) noexcept {
    return FinalStages{.inflates = params.decompress && header::asks_decompression(c04),
                       .decodes = params.decompress && params.decode};
}

}  // namespace vesk::actions::steps
