#include "internal/action_steps.hpp"

#include <utility>

namespace vesk::actions::steps {

Result<KeyHolder> load_key_holder(ByteView cert_pem, ByteView key_pem, bool verify,
                                  const PartyTexts& texts) {
    auto cert = identities::certificate(cert_pem);
    if (!cert) return fail(texts.cert, cert.error());
    auto key = identities::private_key(key_pem);
    if (!key) return fail(texts.key, key.error());
    if (verify && !(*key)->check_public_key((*cert)->public_key)) return fail(texts.mismatch);
    return KeyHolder{std::move(*cert), std::move(*key)};
}

Result<void> check_header(const header::Header& h, const DecryptParams& params,
                          const cert::LoadedCert& from, const cert::LoadedCert& to) {
    if (params.verify_header) {
        if (auto valid = h.validate(); !valid) return fail(msg::kInvalidHeader, valid.error());
    }
    if (params.verify_certs) {
        if (h.c13_origin_serial != from.certificate.serial()) return fail(msg::kOriginSerial);
        if (h.c12_origin_ca != from.certificate.issuer()) return fail(msg::kOriginIssuer);
        if (h.c08_origin_key_algo != from.key_type) return fail(msg::kOriginKeyType);
        if (h.c11_destination_serial != to.certificate.serial()) {
            return fail(msg::kDestinationSerial);
        }
        if (h.c10_destination_ca != to.certificate.issuer()) return fail(msg::kDestinationIssuer);
        if (h.c06_destination_key_algo != to.key_type) return fail(msg::kDestinationKeyType);
    }
    return {};
}

Result<ciphers::Aes256> unwrap(ByteView wrapped, const ciphers::RsaPrivate& key) {
    // Implicit rejection: a C14 below n always yields 44 bytes, and a forged
    // one fails later, at the tag, like any damaged payload.
    auto material = key.unwrap_key_material(wrapped);
    if (!material) return fail(msg::kDecryptKey, material.error());
    auto aes = ciphers::Aes256::create(material->view());
    if (!aes) return fail(msg::kDecryptKey, aes.error());
    return aes;
}

Result<header::Header> make_header(const EncryptParams& params, const cert::LoadedCert& from,
                                   const cert::LoadedCert& to, Bytes encrypted_key,
                                   Bytes signature) {
    header::Header h;
    h.c04_special_treatment =
        params.special_treatment.value_or(header::default_treatment(params.compressor));
    h.c06_destination_key_algo = to.key_type;
    h.c08_origin_key_algo = from.key_type;
    h.c10_destination_ca = to.certificate.issuer();
    h.c11_destination_serial = to.certificate.serial();
    h.c12_origin_ca = from.certificate.issuer();
    h.c13_origin_serial = from.certificate.serial();
    auto c14 = header::NullableBuffer::from_bytes(std::move(encrypted_key));
    if (!c14) return fail(msg::kKeySize);
    auto c15 = header::Buffer::from_bytes(std::move(signature));
    if (!c15) return fail(msg::kSignatureSize);
    h.c14_encrypted_key = *c14;
    h.c15_signature = *c15;
    return h;
}

FinalStages final_stages(const DecryptParams& params, header::SpecialTreatment c04) noexcept {
    return FinalStages{.inflates = params.decompress && header::asks_decompression(c04),
                       .decodes = params.decompress && params.decode};
}

}  // namespace vesk::actions::steps
