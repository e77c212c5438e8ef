#include "vesk_file/actions.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <utility>

#include "actions/inflate_pipe.hpp"
#include "actions/session.hpp"
#include "ciphers/aes256.hpp"
#include "vesk_file/ciphers/sha256.hpp"
#include "vesk_file/identities.hpp"

namespace vesk::actions {

void initialise() noexcept {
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

namespace {

// The whole-buffer actions feed their session one piece, the whole input,
// read in place; the output is written once, straight into `out`.

ActionResult<void> protect(ByteView origin_cert, const steps::KeyInput& origin_key,
                     ByteView destination_cert, const EncryptParams& params, InputCursor& file,
                     OutputSink& out) {
    ProtectSession session(params, kHashHere);
    VESK_TRY(session.open(origin_cert, origin_key, destination_cert));
    // The prepared payload is the input itself unless a stage changed it; it
    // is hashed for the signature in the same pass that encrypts or copies it.
    VESK_ASSIGN_OR_RETURN(const auto prepared, session.prepare_whole(file.take_rest(), out));
    session.seal_whole(prepared);
    VESK_TRY(session.finish_payload());
    VESK_ASSIGN_OR_RETURN(const auto h, session.seal());
    h.write_to(prepared.room.first<header::layout::kSize>());
    return {};
}

ActionResult<void> restore(ByteView origin_cert, ByteView destination_cert,
                     const steps::KeyInput& destination_key, const DecryptParams& params,
                     Decoding& decoding, InputCursor& file, OutputSink& out) {
    // A choice left to the payload keeps the decoding stage until the
    // payload can be read.
    DecryptParams staged = params;
    if (decoding.by_payload) staged.decode = true;
    RestoreSession session(staged, kHashHere);
    VESK_TRY(session.open(origin_cert, destination_cert, destination_key));
    VESK_TRY(session.read_header(file));
    // The stages after the signature check, chosen now so that the payload
    // can be written straight into `out` when they leave it as it is.
    const auto stages = session.stages();
    const auto told = encode::init(stages.decodes ? Encoders::Utf16be : Encoders::Plain);
    VESK_ASSIGN_OR_RETURN(auto plain, session.open_whole(file.take_rest(),
                                                         stages.keeps_payload() ? &out : nullptr));
    VESK_TRY(session.verify({}));
    // Text in a large gzip member: inflated and decoded on two cores.
    if (stages.inflates && stages.decodes && !decoding.by_payload &&
        plain.size() >= kPipedPayload && piped_inflate_pays() &&
        inflate_and_decode(plain.view(), out, decoding.exact_member, decoding.content_cap)) {
        return {};
    }
    Payload restored = std::move(plain);
    if (stages.inflates && decoding.exact_member) {
        Bytes content;
        const auto inflated = compress::decompress_exact(
            restored.view(), content,
            decoding.content_cap != 0 ? decoding.content_cap : static_cast<std::size_t>(-1));
        if (!inflated) return fail(msg::kDecompress, msg::kNotOneMember);
        if (!*inflated) {
            decoding.over_cap = true;
            return fail(Step::Io, std::string(msg::kOverCap));
        }
        restored = Payload::owned(std::move(content));
    } else if (stages.inflates) {
        restored = compress::try_decompress(std::move(restored));
    }
    if (stages.decodes && decoding.by_payload) {
        decoding.made = encode::guess_payload_encoder(restored.view());
        if (decoding.made->unsure) return fail(msg::kDecode, msg::kUnsureDecoding);
        const auto guessed = encode::init(decoding.made->encoder);
        VESK_TRY(guessed->decode_to(std::move(restored), out), msg::kDecode);
        return {};
    }
    VESK_TRY(told->decode_to(std::move(restored), out), msg::kDecode);
    return {};
}

// `done` for `out`: committed on success, abandoned on failure.
ActionResult<void> settle(ActionResult<void> done, OutputSink& out) {
    if (done) {
        out.commit();
    } else {
        out.abandon();
    }
    return done;
}

// The outcome of an action run into a BytesSink.
template <class Run>
ActionOutcome into_bytes(Run run) {
    BytesSink out;
    VESK_TRY(run(out));
    return out.take();
}

}  // namespace

ActionResult<void> encrypt(ByteView origin_cert, ByteView origin_key, ByteView destination_cert,
                     const EncryptParams& params, InputCursor& file, OutputSink& out) {
    return settle(protect(origin_cert, origin_key, destination_cert, params, file, out), out);
}

ActionResult<void> encrypt(ByteView origin_cert, const HeldKey& origin_key, ByteView destination_cert,
                     const EncryptParams& params, InputCursor& file, OutputSink& out) {
    return settle(protect(origin_cert, origin_key, destination_cert, params, file, out), out);
}

ActionResult<void> decrypt(ByteView origin_cert, ByteView destination_cert, ByteView destination_key,
                     const DecryptParams& params, InputCursor& file, OutputSink& out) {
    Decoding as_told;
    return settle(
        restore(origin_cert, destination_cert, destination_key, params, as_told, file, out), out);
}

ActionResult<void> decrypt(ByteView origin_cert, ByteView destination_cert,
                     const HeldKey& destination_key, const DecryptParams& params,
                     InputCursor& file, OutputSink& out) {
    Decoding as_told;
    return settle(
        restore(origin_cert, destination_cert, destination_key, params, as_told, file, out), out);
}

ActionResult<void> decrypt(ByteView origin_cert, ByteView destination_cert, ByteView destination_key,
                     const DecryptParams& params, Decoding& decoding, InputCursor& file,
                     OutputSink& out) {
    return settle(
        restore(origin_cert, destination_cert, destination_key, params, decoding, file, out), out);
}

ActionResult<void> decrypt(ByteView origin_cert, ByteView destination_cert,
                     const HeldKey& destination_key, const DecryptParams& params,
                     Decoding& decoding, InputCursor& file, OutputSink& out) {
    return settle(
        restore(origin_cert, destination_cert, destination_key, params, decoding, file, out), out);
}

ActionOutcome encrypt(ByteView origin_cert, ByteView origin_key, ByteView destination_cert,
                      const EncryptParams& params, InputCursor& file) {
    return into_bytes([&](OutputSink& out) {
        return encrypt(origin_cert, origin_key, destination_cert, params, file, out);
    });
}

ActionOutcome decrypt(ByteView origin_cert, ByteView destination_cert, ByteView destination_key,
                      const DecryptParams& params, InputCursor& file) {
    return into_bytes([&](OutputSink& out) {
        return decrypt(origin_cert, destination_cert, destination_key, params, file, out);
    });
}

}  // namespace vesk::actions
