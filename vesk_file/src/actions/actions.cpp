#include "vesk_file/actions.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <span>

#include "vesk_file/ciphers/aes256.hpp"
#include "vesk_file/ciphers/sha256.hpp"
#include "vesk_file/identities.hpp"

namespace vesk::actions {

namespace {

using header::Header;
using header::SpecialTreatment;

// C04 when the caller names no special treatment: it follows the compressor.
SpecialTreatment default_treatment(Compressors compressor) noexcept {
    return compressor == Compressors::Gzip ? SpecialTreatment::Compress
                                           : SpecialTreatment::NotCompress;
}

// Pieces for the passes that copy and hash at once: the copy is still in
// cache when it is hashed.
constexpr std::size_t kPiece = std::size_t{64} * 1024;

// Copies `from` to `to` (the same size), hashing the bytes into `hash` when
// there is one, in one pass.
void copy_and_hash(ByteView from, std::span<std::uint8_t> to, ciphers::Sha256* hash) {
    for (std::size_t at = 0; at < from.size(); at += kPiece) {
        const std::size_t piece = std::min(kPiece, from.size() - at);
        std::memcpy(to.data() + at, from.data() + at, piece);
        if (hash != nullptr) hash->update(from.subspan(at, piece));
    }
}

// The payload before encryption: the input itself when both stages are
// Plain, else the encoded and compressed form in `owned`. Each intermediate
// form lives only until the next exists.
Result<ByteView> prepare_payload(ByteView input, const EncryptParams& params, Bytes& owned) {
    const bool encodes = params.encoder != Encoders::Plain;
    const bool compresses = params.compressor != Compressors::Plain;
    if (!encodes && !compresses) return input;
    if (encodes) {
        Bytes encoded;
        try {
            if (auto ok = encode::init(params.encoder)->encode(input, encoded); !ok) {
                return fail(msg::kEncode, ok.error());
            }
        } catch (const std::bad_alloc&) {
            // The encoded form is the first copy of the file the call makes.
            if (!compresses) return fail(msg::kReadData, msg::kOutOfMemory);
            throw;
        }
        if (!compresses) {
            owned = std::move(encoded);
            return ByteView(owned);
        }
        if (auto ok = compress::init(params.compressor)->compress(encoded, owned); !ok) {
            return fail(msg::kCompress, ok.error());
        }
        return ByteView(owned);
    }
    if (auto ok = compress::init(params.compressor)->compress(input, owned); !ok) {
        return fail(msg::kCompress, ok.error());
    }
    return ByteView(owned);
}

// Room for the whole output in `out`, or the step's out-of-memory message.
Result<std::span<std::uint8_t>> output_room(OutputSink& out, std::size_t size) {
    try {
        return out.allocate(size);
    } catch (const std::bad_alloc&) {
        return fail(msg::kReadData, msg::kOutOfMemory);
    }
}

}  // namespace

void prepare() noexcept {
    if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, /*settings=*/nullptr) <= 0) {
        ossl::clear_errors();
    }
    (void)ciphers::sha256_md();
    ciphers::Aes256::prepare();
    ciphers::RsaPublic::prepare();
}

void OutputSink::adopt(Bytes&& output) {
    const Bytes bytes = std::move(output);
    const auto room = allocate(bytes.size());
    std::copy(bytes.begin(), bytes.end(), room.begin());
}

std::span<std::uint8_t> BytesSink::allocate(std::size_t size) {
    bytes_ = Bytes();
    reserve_bytes(bytes_, size);
    bytes_.resize(size);
    return bytes_;
}

void BytesSink::adopt(Bytes&& output) { bytes_ = std::move(output); }

Result<void> encrypt(ByteView src_cert, ByteView src_key, ByteView dst_cert,
                     const EncryptParams& params, InputCursor& file, OutputSink& out) {
    auto origin = identities::certificate(src_cert);
    if (!origin) return fail(msg::kOriginCert, origin.error());
    auto origin_key = identities::private_key(src_key);
    if (!origin_key) return fail(msg::kOriginKey, origin_key.error());
    if (params.verify_certs && !(*origin_key)->check_public_key((*origin)->public_key)) {
        return fail(msg::kOriginKeyMismatch);
    }
    auto destination = identities::certificate(dst_cert);
    if (!destination) return fail(msg::kDestinationCert, destination.error());

    // The input is read in place; the prepared payload is the input itself
    // unless a stage changed it. The output is written once: the header
    // space, then the payload, which is hashed for the signature in the same
    // pass that encrypts or copies it.
    const ByteView input = file.take_rest();
    const std::size_t tag = params.crypt ? ciphers::Aes256::kTagSize : 0;
    Bytes owned;
    Result<ByteView> prepared;
    Result<std::span<std::uint8_t>> room;
    if (params.encoder == Encoders::Utf16be && params.compressor == Compressors::Plain) {
        // The encoded size is a quick count, so the encoder writes straight
        // into the output and the cipher then works there in place.
        const auto size = encode::Utf16be::encoded_size(input);
        if (!size) return fail(msg::kReadData, msg::kOutOfMemory);
        room = output_room(out, header::layout::kSize + *size + tag);
        if (!room) return std::unexpected(std::move(room.error()));
        const auto encoded = room->subspan(header::layout::kSize, *size);
        if (auto ok = encode::Utf16be().encode_into(input, encoded); !ok) {
            return fail(msg::kEncode, ok.error());
        }
        prepared = ByteView(encoded);
    } else {
        prepared = prepare_payload(input, params, owned);
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        room = output_room(out, header::layout::kSize + prepared->size() + tag);
        if (!room) return std::unexpected(std::move(room.error()));
    }
    const auto payload = room->subspan(header::layout::kSize);
    ciphers::Sha256 hash;

    Bytes encrypted_key(header::kRsaBlockSize, 0);
    if (params.crypt) {
        auto aes = ciphers::Aes256::generate_new_key();
        if (!aes) return fail(msg::kEncryptData, aes.error());
        auto sealed = aes->encrypt_to(*prepared, payload, [&](ByteView piece) { hash.update(piece); });
        if (!sealed) return fail(msg::kEncryptData, sealed.error());
        const SecretBytes material = aes->export_key();
        auto wrapped = (*destination)->public_key.encrypt(material.view());
        if (!wrapped) return fail(msg::kEncryptKey, wrapped.error());
        encrypted_key = std::move(*wrapped);
    } else if (prepared->data() == payload.data()) {
        hash.update(*prepared);
    } else {
        copy_and_hash(*prepared, payload, &hash);
    }
    // A signing failure is reported after any failure of the encryption steps.
    auto digest = hash.finish();
    if (!digest) return fail(msg::kSign, digest.error());
    auto signature = (*origin_key)->sign_digest(*digest);
    if (!signature) return fail(msg::kSign, signature.error());

    const cert::LoadedCert& from = **origin;
    const cert::LoadedCert& to = **destination;
    Header h;
    h.c04_special_treatment =
        params.special_treatment.value_or(default_treatment(params.compressor));
    h.c06_destination_key_algo = to.key_type;
    h.c08_origin_key_algo = from.key_type;
    h.c10_destination_ca = to.certificate.issuer();
    h.c11_destination_serial = to.certificate.serial();
    h.c12_origin_ca = from.certificate.issuer();
    h.c13_origin_serial = from.certificate.serial();
    auto c14 = header::NullableBuffer::from_bytes(std::move(encrypted_key));
    if (!c14) return fail(msg::kKeySize);
    auto c15 = header::Buffer::from_bytes(std::move(*signature));
    if (!c15) return fail(msg::kSignatureSize);
    h.c14_encrypted_key = *c14;
    h.c15_signature = *c15;
    h.write_to(room->first<header::layout::kSize>());
    return {};
}

Result<void> decrypt(ByteView src_cert, ByteView dst_cert, ByteView dst_key,
                     const DecryptParams& params, InputCursor& file, OutputSink& out) {
    auto origin = identities::certificate(src_cert);
    if (!origin) return fail(msg::kOriginCert, origin.error());
    auto destination = identities::certificate(dst_cert);
    if (!destination) return fail(msg::kDestinationCert, destination.error());
    auto destination_key = identities::private_key(dst_key);
    if (!destination_key) return fail(msg::kDestinationKey, destination_key.error());
    const cert::LoadedCert& from = **origin;
    const cert::LoadedCert& to = **destination;
    if (params.verify_certs && !(*destination_key)->check_public_key(to.public_key)) {
        return fail(msg::kDestinationKeyMismatch);
    }

    auto h = Header::read_from_file(file);
    if (!h) return fail(msg::kReadHeader, h.error());
    if (params.verify_header) {
        if (auto report = h->is_valid()) return fail(msg::kInvalidHeader, *report);
    }
    if (params.verify_certs) {
        if (h->c13_origin_serial != from.certificate.serial()) return fail(msg::kOriginSerial);
        if (h->c12_origin_ca != from.certificate.issuer()) return fail(msg::kOriginIssuer);
        if (h->c08_origin_key_algo != from.key_type) return fail(msg::kOriginKeyType);
        if (h->c11_destination_serial != to.certificate.serial()) {
            return fail(msg::kDestinationSerial);
        }
        if (h->c10_destination_ca != to.certificate.issuer()) return fail(msg::kDestinationIssuer);
        if (h->c06_destination_key_algo != to.key_type) return fail(msg::kDestinationKeyType);
    }

    // Without `decompress` nothing after the signature runs, the decoder
    // included: the output is then the (decrypted) payload itself, written
    // straight into the sink. Otherwise it is an intermediate form.
    const auto treatment = h->c04_special_treatment;
    const bool inflates = params.decompress && (treatment == SpecialTreatment::Compress ||
                                                treatment == SpecialTreatment::ComrpessWithoutCrypt);
    const bool decodes = params.decompress && params.decode;
    const bool final_form = !inflates && !decodes;

    // The payload is read in place and hashed in the pass that decrypts or
    // copies it.
    const ByteView payload = file.take_rest();
    std::optional<ciphers::Sha256> hash;
    if (params.verify_sign) hash.emplace();
    ByteView plain = payload;
    Bytes owned;
    if (const auto& wrapped = h->c14_encrypted_key.value()) {
        auto material = (*destination_key)->decrypt(*wrapped);
        if (!material) return fail(msg::kDecryptKey, material.error());
        auto aes = ciphers::Aes256::create(material->view());
        if (!aes) return fail(msg::kDecryptKey, aes.error());
        const auto size = ciphers::Aes256::plaintext_size(payload.size());
        if (!size) return fail(msg::kDecryptData, ciphers::kAeadError);
        std::span<std::uint8_t> target;
        if (final_form) {
            target = out.allocate(*size);
        } else {
            reserve_bytes(owned, *size);
            owned.resize(*size);
            target = owned;
        }
        auto opened = aes->decrypt_to(payload, target, [&](ByteView piece) {
            if (hash) hash->update(piece);
        });
        if (!opened) return fail(msg::kDecryptData, opened.error());
        plain = target;
    } else if (final_form) {
        const auto target = out.allocate(payload.size());
        copy_and_hash(payload, target, hash ? &*hash : nullptr);
        plain = target;
    } else if (hash) {
        hash->update(payload);
    }

    if (hash) {
        auto digest = hash->finish();
        if (!digest) return fail(msg::kSignature, digest.error());
        if (auto ok = from.public_key.verify_digest(*digest, h->c15_signature.bytes); !ok) {
            return fail(msg::kSignature, ok.error());
        }
    }
    if (final_form) return {};

    if (inflates) {
        auto inflated = compress::try_decompress(plain);
        if (!inflated) return std::unexpected(std::move(inflated.error()));
        owned = std::move(*inflated);
        plain = owned;
    }
    if (!decodes) {
        if (plain.data() == owned.data()) {
            out.adopt(std::move(owned));
        } else {
            copy_and_hash(plain, out.allocate(plain.size()), nullptr);
        }
        return {};
    }
    // A quick count of the decoded size lets the decoder write the output in
    // place, instead of into a buffer of its own that is then copied.
    const auto decoded_size = encode::Utf16be::decoded_size(plain);
    const auto target = decoded_size ? out.allocate(*decoded_size) : std::span<std::uint8_t>();
    if (auto ok = encode::Utf16be().decode_into(plain, target); !ok) {
        return fail(msg::kDecode, ok.error());
    }
    return {};
}

ActionOutcome encrypt(ByteView src_cert, ByteView src_key, ByteView dst_cert,
                      const EncryptParams& params, InputCursor& file) {
    BytesSink out;
    if (auto ok = encrypt(src_cert, src_key, dst_cert, params, file, out); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    return out.take();
}

ActionOutcome decrypt(ByteView src_cert, ByteView dst_cert, ByteView dst_key,
                      const DecryptParams& params, InputCursor& file) {
    BytesSink out;
    if (auto ok = decrypt(src_cert, dst_cert, dst_key, params, file, out); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    return out.take();
}

}  // namespace vesk::actions
