#include "vesk_file/actions.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <span>
#include <string_view>
#include <utility>

#include "internal/action_steps.hpp"
#include "vesk_file/ciphers/aes256.hpp"
#include "vesk_file/ciphers/sha256.hpp"
#include "vesk_file/identities.hpp"

namespace vesk::actions {

namespace {

using header::Header;

using steps::kDestination;
using steps::kOrigin;
using steps::load_key_holder;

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

// The payload before encryption: the input encoded, then compressed. A Plain
// stage hands its input on as it is, so with both stages Plain the payload
// is the input itself; each intermediate form lives only until the next exists.
Result<Payload> prepare_payload(ByteView input, const encode::Encode& encoder,
                                const compress::Compress& compressor) {
    auto encoded = encoder.encode(Payload::borrowed(input));
    if (!encoded) return fail(msg::kEncode, encoded.error());
    auto compressed = compressor.compress(std::move(*encoded));
    if (!compressed) return fail(msg::kCompress, compressed.error());
    return compressed;
}

// The payload after the header, decrypted when C14 carries a wrapped key and
// hashed into `hash` (when given) in the same pass. With `out` the result is
// the output's final form and is written straight into it; without, it is
// the input itself or, decrypted, bytes of its own.
Result<Payload> open_payload(ByteView payload, const Header& h, const ciphers::RsaPrivate& key,
                             ciphers::Sha256* hash, OutputSink* out) {
    const auto& wrapped = h.c14_encrypted_key.value();
    if (!wrapped) {
        if (out == nullptr) {
            if (hash != nullptr) hash->update(payload);
            return Payload::borrowed(payload);
        }
        const auto target = out->allocate(payload.size());
        copy_and_hash(payload, target, hash);
        return Payload::in_output(target);
    }
    auto aes = steps::unwrap(*wrapped, key);
    if (!aes) return std::unexpected(std::move(aes.error()));
    const auto size = ciphers::Aes256::plaintext_size(payload.size());
    if (!size) return fail(msg::kDecryptData, ciphers::kAeadError);
    Bytes owned;
    std::span<std::uint8_t> target;
    if (out != nullptr) {
        target = out->allocate(*size);
    } else {
        reserve_bytes(owned, *size);
        owned.resize(*size);
        target = owned;
    }
    auto opened = aes->decrypt_to(payload, target, [&](ByteView piece) {
        if (hash != nullptr) hash->update(piece);
    });
    if (!opened) return fail(msg::kDecryptData, opened.error());
    return out != nullptr ? Payload::in_output(target) : Payload::owned(std::move(owned));
}

// Room for the whole output in `out`, or the step's out-of-memory message.
Result<std::span<std::uint8_t>> output_room(OutputSink& out, std::size_t size) {
    try {
        return out.allocate(size);
    } catch (const std::bad_alloc&) {
        return fail(msg::kReadData, msg::kOutOfMemory);
    }
}

// The prepared payload, and the room for the whole output in `out`.
struct Prepared {
    Payload payload;
    std::span<std::uint8_t> room;
};

// When the encoder is the last stage to change the bytes, the size of its
// result is a quick count, so it encodes straight into the output, where the
// cipher then works in place. Otherwise the payload is prepared first and the
// output sized after it.
Result<Prepared> prepare_output(ByteView input, const EncryptParams& params, OutputSink& out) {
    const auto encoder = encode::init(params.encoder);
    const auto compressor = compress::init(params.compressor);
    const std::size_t tag = params.crypt ? ciphers::Aes256::kTagSize : 0;
    if (!encoder->keeps_bytes() && compressor->keeps_bytes()) {
        const auto size = encoder->encoded_size(input);
        if (!size) return fail(msg::kReadData, msg::kOutOfMemory);
        auto room = output_room(out, header::layout::kSize + *size + tag);
        if (!room) return std::unexpected(std::move(room.error()));
        const auto encoded = room->subspan(header::layout::kSize, *size);
        if (auto ok = encoder->encode_into(input, encoded); !ok) {
            return fail(msg::kEncode, ok.error());
        }
        return Prepared{Payload::in_output(encoded), *room};
    }
    auto payload = prepare_payload(input, *encoder, *compressor);
    if (!payload) return std::unexpected(std::move(payload.error()));
    auto room = output_room(out, header::layout::kSize + payload->size() + tag);
    if (!room) return std::unexpected(std::move(room.error()));
    return Prepared{std::move(*payload), *room};
}

}  // namespace

void prepare() noexcept {
    if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, /*settings=*/nullptr) <= 0) {
        ossl::clear_errors();
    }
    (void)ciphers::sha256_md();
    ciphers::Aes256::prepare();
    ciphers::RsaPublic::prepare();
    // The library's random generators seed themselves on first use; the RSA
    // padding draws from the public one, the blinding from the private one.
    std::uint8_t byte = 0;
    if (RAND_bytes(&byte, 1) <= 0 || RAND_priv_bytes(&byte, 1) <= 0) ossl::clear_errors();
    // The cache reads its setting from the environment on first use; read
    // it now, while the host runs one thread, as getenv can race with a
    // setenv of another thread (a Python thread writing os.environ while a
    // call runs without the interpreter lock).
    (void)identities::enabled();
}

Result<void> encrypt(ByteView src_cert, ByteView src_key, ByteView dst_cert,
                     const EncryptParams& params, InputCursor& file, OutputSink& out) {
    auto origin = load_key_holder(src_cert, src_key, params.verify_certs, kOrigin);
    if (!origin) return std::unexpected(std::move(origin.error()));
    auto destination = identities::certificate(dst_cert);
    if (!destination) return fail(msg::kDestinationCert, destination.error());

    // The input is read in place; the prepared payload is the input itself
    // unless a stage changed it. The output is written once: the header
    // space, then the payload, which is hashed for the signature in the same
    // pass that encrypts or copies it.
    auto prepared = prepare_output(file.take_rest(), params, out);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    const ByteView plain = prepared->payload.view();
    const auto payload = prepared->room.subspan(header::layout::kSize);
    ciphers::Sha256 hash;

    Bytes encrypted_key(header::kRsaBlockSize, 0);
    if (params.crypt) {
        auto aes = ciphers::Aes256::generate_new_key();
        if (!aes) return fail(msg::kEncryptData, aes.error());
        auto sealed = aes->encrypt_to(plain, payload,
                                      [&](ByteView piece) { hash.update(piece); });
        if (!sealed) return fail(msg::kEncryptData, sealed.error());
        const SecretBytes material = aes->export_key();
        auto wrapped = (*destination)->public_key.encrypt(material.view());
        if (!wrapped) return fail(msg::kEncryptKey, wrapped.error());
        encrypted_key = std::move(*wrapped);
    } else if (prepared->payload.is_output()) {
        hash.update(plain);
    } else {
        copy_and_hash(plain, payload, &hash);
    }
    // A signing failure is reported after any failure of the encryption steps.
    auto digest = hash.finish();
    if (!digest) return fail(msg::kSign, digest.error());
    auto signature = origin->key->sign_digest(*digest);
    if (!signature) return fail(msg::kSign, signature.error());

    auto h = steps::make_header(params, *origin->cert, **destination, std::move(encrypted_key),
                                std::move(*signature));
    if (!h) return std::unexpected(std::move(h.error()));
    h->write_to(prepared->room.first<header::layout::kSize>());
    return {};
}

Result<void> decrypt(ByteView src_cert, ByteView dst_cert, ByteView dst_key,
                     const DecryptParams& params, InputCursor& file, OutputSink& out) {
    auto origin = identities::certificate(src_cert);
    if (!origin) return fail(msg::kOriginCert, origin.error());
    auto destination = load_key_holder(dst_cert, dst_key, params.verify_certs, kDestination);
    if (!destination) return std::unexpected(std::move(destination.error()));
    const cert::LoadedCert& from = **origin;
    const cert::LoadedCert& to = *destination->cert;

    auto h = Header::read_from_file(file);
    if (!h) return fail(msg::kReadHeader, h.error());
    if (auto ok = steps::check_header(*h, params, from, to); !ok) return ok;

    // The stages after the signature check, chosen now so that the payload
    // can be written straight into `out` when they leave it as it is.
    const auto stages = steps::final_stages(params, h->c04_special_treatment);
    const bool inflates = stages.inflates;
    const auto decoder = encode::init(stages.decodes ? Encoders::Utf16be : Encoders::Plain);
    const bool final_form = stages.keeps_payload();

    std::optional<ciphers::Sha256> hash;
    if (params.verify_sign) hash.emplace();
    auto plain = open_payload(file.take_rest(), *h, *destination->key, hash ? &*hash : nullptr,
                              final_form ? &out : nullptr);
    if (!plain) return std::unexpected(std::move(plain.error()));
    if (hash) {
        auto digest = hash->finish();
        if (!digest) return fail(msg::kSignature, digest.error());
        if (auto ok = from.public_key.verify_digest(*digest, h->c15_signature.bytes); !ok) {
            return fail(msg::kSignature, ok.error());
        }
    }

    Payload restored = inflates ? compress::try_decompress(std::move(*plain)) : std::move(*plain);
    if (auto ok = decoder->decode_to(std::move(restored), out); !ok) {
        return fail(msg::kDecode, ok.error());
    }
    return {};
}

namespace {

// The outcome of an action run into a BytesSink.
template <class Run>
ActionOutcome into_bytes(Run run) {
    BytesSink out;
    if (auto ok = run(out); !ok) return std::unexpected(std::move(ok.error()));
    return out.take();
}

}  // namespace

ActionOutcome encrypt(ByteView src_cert, ByteView src_key, ByteView dst_cert,
                      const EncryptParams& params, InputCursor& file) {
    return into_bytes([&](OutputSink& out) {
        return encrypt(src_cert, src_key, dst_cert, params, file, out);
    });
}

ActionOutcome decrypt(ByteView src_cert, ByteView dst_cert, ByteView dst_key,
                      const DecryptParams& params, InputCursor& file) {
    return into_bytes([&](OutputSink& out) {
        return decrypt(src_cert, dst_cert, dst_key, params, file, out);
    });
}

}  // namespace vesk::actions
