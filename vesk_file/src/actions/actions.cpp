#include "vesk_file/actions.hpp"

#include <new>
#include <span>

#include "vesk_file/cert.hpp"
#include "vesk_file/ciphers/aes256.hpp"
#include "vesk_file/ciphers/load_key.hpp"
#include "vesk_file/ciphers/rsa.hpp"

namespace vesk::actions {

namespace {

using header::Header;
using header::SpecialTreatment;

// C04 when the caller names no special treatment: it follows the compressor.
SpecialTreatment default_treatment(Compressors compressor) noexcept {
    return compressor == Compressors::Gzip ? SpecialTreatment::Compress
                                           : SpecialTreatment::NotCompress;
}

std::span<std::uint8_t, header::layout::kSize> header_space(Bytes& out) noexcept {
    return std::span<std::uint8_t, header::layout::kSize>(out.data(), header::layout::kSize);
}

// Encodes and compresses `input`, appending the prepared payload to `out`.
// Each intermediate form lives only until the next exists; a Plain stage
// passes its input through without a copy.
Result<void> prepare_payload(ByteView input, const EncryptParams& params, Bytes& out) {
    const bool encodes = params.encoder != Encoders::Plain;
    const bool compresses = params.compressor != Compressors::Plain;
    if (!encodes && !compresses) {
        out.insert(out.end(), input.begin(), input.end());
        return {};
    }
    const auto encoder = encode::init(params.encoder);
    const auto compressor = compress::init(params.compressor);
    if (!compresses) {
        if (auto ok = encoder->encode(input, out); !ok) return fail(msg::kEncode, ok.error());
        return {};
    }
    Bytes encoded;
    ByteView to_compress = input;
    if (encodes) {
        if (auto ok = encoder->encode(input, encoded); !ok) return fail(msg::kEncode, ok.error());
        to_compress = encoded;
    }
    if (auto ok = compressor->compress(to_compress, out); !ok) {
        return fail(msg::kCompress, ok.error());
    }
    return {};
}

// The bytes of the output a payload of `size` bytes needs, with the header
// in front and room for the tag.
std::size_t output_capacity(std::size_t size, const EncryptParams& params) noexcept {
    std::size_t payload = size;
    if (params.encoder == Encoders::Utf16be && params.compressor == Compressors::Plain) {
        payload = size * 2;  // at most two bytes out per byte in
    }
    if (params.compressor == Compressors::Gzip) payload = 0;  // the compressor sizes its own output
    return header::layout::kSize + payload + ciphers::Aes256::kTagSize;
}

}  // namespace

ActionOutcome encrypt(ByteView src_cert, ByteView src_key, ByteView dst_cert,
                      const EncryptParams& params, InputCursor& file) {
    auto origin = cert::load_cert_and_key(src_cert);
    if (!origin) return fail(msg::kOriginCert, origin.error());
    auto origin_key = ciphers::load_key(src_key);
    if (!origin_key) return fail(msg::kOriginKey, origin_key.error());
    if (params.verify_certs && !origin_key->check_public_key(origin->public_key)) {
        return fail(msg::kOriginKeyMismatch);
    }
    auto destination = cert::load_cert_and_key(dst_cert);
    if (!destination) return fail(msg::kDestinationCert, destination.error());

    // The input stays in the cursor; the output buffer, header space first,
    // is the only new home of the payload.
    const ByteView input = file.take_rest();
    Bytes out;
    try {
        reserve_bytes(out, output_capacity(input.size(), params));
    } catch (const std::bad_alloc&) {
        return fail(msg::kReadData, msg::kOutOfMemory);
    }
    out.resize(header::layout::kSize);
    if (auto ok = prepare_payload(input, params, out); !ok) return std::unexpected(ok.error());

    // The signature covers the prepared payload, so it is made before the
    // payload is encrypted in place; a signing failure is still reported
    // after any failure of the encryption steps.
    auto signature = origin_key->sign(ByteView(out).subspan(header::layout::kSize));

    Bytes encrypted_key(header::kRsaBlockSize, 0);
    if (params.crypt) {
        auto aes = ciphers::Aes256::generate_new_key();
        if (!aes) return fail(msg::kEncryptData, aes.error());
        out.resize(out.size() + ciphers::Aes256::kTagSize);
        auto sealed = aes->encrypt_in_place(std::span(out).subspan(header::layout::kSize));
        if (!sealed) return fail(msg::kEncryptData, sealed.error());
        const SecretBytes material = aes->export_key();
        auto wrapped = destination->public_key.encrypt(material.view());
        if (!wrapped) return fail(msg::kEncryptKey, wrapped.error());
        encrypted_key = std::move(*wrapped);
    }
    if (!signature) return fail(msg::kSign, signature.error());

    Header h;
    h.c04_special_treatment =
        params.special_treatment.value_or(default_treatment(params.compressor));
    h.c06_destination_key_algo = destination->key_type;
    h.c08_origin_key_algo = origin->key_type;
    h.c10_destination_ca = destination->certificate.issuer();
    h.c11_destination_serial = destination->certificate.serial();
    h.c12_origin_ca = origin->certificate.issuer();
    h.c13_origin_serial = origin->certificate.serial();
    auto c14 = header::NullableBuffer::from_bytes(std::move(encrypted_key));
    if (!c14) return fail(msg::kKeySize);
    auto c15 = header::Buffer::from_bytes(std::move(*signature));
    if (!c15) return fail(msg::kSignatureSize);
    h.c14_encrypted_key = *c14;
    h.c15_signature = *c15;
    h.write_to(header_space(out));
    return out;
}

ActionOutcome decrypt(ByteView src_cert, ByteView dst_cert, ByteView dst_key,
                      const DecryptParams& params, InputCursor& file) {
    auto origin = cert::load_cert_and_key(src_cert);
    if (!origin) return fail(msg::kOriginCert, origin.error());
    auto destination = cert::load_cert_and_key(dst_cert);
    if (!destination) return fail(msg::kDestinationCert, destination.error());
    auto destination_key = ciphers::load_key(dst_key);
    if (!destination_key) return fail(msg::kDestinationKey, destination_key.error());
    if (params.verify_certs && !destination_key->check_public_key(destination->public_key)) {
        return fail(msg::kDestinationKeyMismatch);
    }

    auto h = Header::read_from_file(file);
    if (!h) return fail(msg::kReadHeader, h.error());
    if (params.verify_header) {
        if (auto report = h->is_valid()) return fail(msg::kInvalidHeader, *report);
    }
    if (params.verify_certs) {
        if (h->c13_origin_serial != origin->certificate.serial()) return fail(msg::kOriginSerial);
        if (h->c12_origin_ca != origin->certificate.issuer()) return fail(msg::kOriginIssuer);
        if (h->c08_origin_key_algo != origin->key_type) return fail(msg::kOriginKeyType);
        if (h->c11_destination_serial != destination->certificate.serial()) {
            return fail(msg::kDestinationSerial);
        }
        if (h->c10_destination_ca != destination->certificate.issuer()) {
            return fail(msg::kDestinationIssuer);
        }
        if (h->c06_destination_key_algo != destination->key_type) {
            return fail(msg::kDestinationKeyType);
        }
    }

    // The payload is read in place from the cursor; only decryption,
    // decompression and decoding make new forms of it.
    ByteView payload = file.take_rest();
    Bytes owned;
    if (const auto& wrapped = h->c14_encrypted_key.value()) {
        auto material = destination_key->decrypt(*wrapped);
        if (!material) return fail(msg::kDecryptKey, material.error());
        auto aes = ciphers::Aes256::create(material->view());
        if (!aes) return fail(msg::kDecryptKey, aes.error());
        auto plain = aes->decrypt(payload);
        if (!plain) return fail(msg::kDecryptData, plain.error());
        owned = std::move(*plain);
        payload = owned;
    }

    if (params.verify_sign) {
        if (auto ok = origin->public_key.verify(payload, h->c15_signature.bytes); !ok) {
            return fail(msg::kSignature, ok.error());
        }
    }

    const auto take_payload = [&]() -> Bytes {
        if (payload.data() == owned.data()) return std::move(owned);
        return Bytes(payload.begin(), payload.end());
    };
    if (!params.decompress) return take_payload();

    const auto treatment = h->c04_special_treatment;
    if (treatment == SpecialTreatment::Compress ||
        treatment == SpecialTreatment::ComrpessWithoutCrypt) {
        auto inflated = compress::try_decompress(payload);
        if (!inflated) return std::unexpected(std::move(inflated.error()));
        owned = std::move(*inflated);
        payload = owned;
    }
    if (!params.decode) return take_payload();  // the pass-through decoder
    auto decoded = encode::init(Encoders::Utf16be)->decode(payload);
    if (!decoded) return fail(msg::kDecode, decoded.error());
    return std::move(*decoded);
}

}  // namespace vesk::actions
