/*
 * Runs whole files through encrypt and decrypt, and checks the bytes that come out, the error
 * texts and the step a failure names. Most tests build a file with `protect`, change a copy of it
 * at known header offsets and hand the copy to `restore`, so that the change alone explains the
 * error. The order of the checks is tested as well: where two things are wrong, the expected
 * message says which one is reported. Later tests fill C14 with chosen blocks, and the last one
 * watches an OutputSink to see whether its bytes are committed or abandoned.
 */
#include "vesk_file/actions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ciphers/aes256.hpp"
#include "ciphers/load_key.hpp"
#include "ciphers/rsa_raw.hpp"
#include "vesk_file/cert.hpp"
#include "vesk_file/util/openssl.hpp"
#include "test_support.hpp"

namespace vesk::actions {
namespace {

using actions::Step;
using header::SpecialTreatment;
namespace layout = header::layout;
using test::read_fixture;

using test::Identity;
using test::origin;
using test::destination;
using test::other;
using test::small;

ByteView view(const std::string& s) { return as_bytes(s); }

// UTF-8 text with accents, non-Latin letters and a character outside the BMP.
const std::string kText = "Protegido: ação, naïve, Ωμέγα, 日本語 e 😀 — fim.\n";

ActionOutcome protect(const std::string& input, const EncryptParams& params,
                      const Identity& origin_id = origin(),
                      const Identity& destination_id = destination()) {
    InputCursor cursor(Bytes(input.begin(), input.end()));
    return encrypt(view(origin_id.cert), view(origin_id.key), view(destination_id.cert), params,
                   cursor);
}

// The mirror of `protect`: the destination's private key opens the file, while the origin gives
// only its certificate, so origin_id.key is ignored. The default parties match those of `protect`,
// so a file made with defaults restores with defaults.
ActionOutcome restore(const Bytes& file, const DecryptParams& params,
                      const Identity& origin_id = origin(),
                      const Identity& destination_id = destination()) {
    InputCursor cursor(file);
    return decrypt(view(origin_id.cert), view(destination_id.cert), view(destination_id.key),
                   params, cursor);
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The records most cases use: the bytes as they are, sealed or in the clear,
// and text encoded and compressed, sealed.
constexpr EncryptParams kSealedBytes{
    .crypt = true, .compressor = Compressors::Plain, .encoder = Encoders::Plain};
// Turning encryption off does not turn off the signature: C15 is still filled and a changed
// payload is still refused, as TamperingIsDetected expects.
constexpr EncryptParams kClearBytes{
    .crypt = false, .compressor = Compressors::Plain, .encoder = Encoders::Plain};
// The order is encode, then compress, then seal. Undoing it by hand therefore takes an AES
// decrypt, a gunzip and a comparison with UTF-16BE text, as HeaderOfAnEncryptedFile does.
constexpr EncryptParams kSealedText{
    .crypt = true, .compressor = Compressors::Gzip, .encoder = Encoders::Utf16be};

// Expected values come from the library's own encoder, so comparisons with this check that encrypt
// and decrypt apply the encoding at the right stage, not that the encoding itself is right.
Bytes utf16be(const std::string& s) {
    auto out = encode::init(Encoders::Utf16be)->encode(view(s));
    EXPECT_TRUE(out.has_value());
    return *out;
}

// Tests compare inflated data rather than gzip bytes, so they do not depend on the exact output of
// the compressor. A failed inflate is recorded and gives an empty result, which the caller's
// comparison then sees.
Bytes gunzip(const Bytes& b) {
    auto out = compress::Gzip{}.decompress(b);
    EXPECT_TRUE(out.has_value());
    return out.value_or(Bytes{});
}

// Covers 144 files: two choices each for encryption, compressor, encoder and certificate checks
// make 16, times nine treatments (none given, or one of eight C04 codes).
TEST(Actions, RoundTripsOverEveryParameterCombination) {
    std::vector<std::optional<SpecialTreatment>> treatments = {std::nullopt};
    for (int code : {0x00, 0x01, 0x02, 0x03, 0x04, 0x06, 0x08, 0x0A}) {
        treatments.push_back(SpecialTreatment::from_byte(static_cast<std::uint8_t>(code)));
    }
    for (bool crypt : {true, false})
        for (auto compressor : {Compressors::Plain, Compressors::Gzip})
            for (auto encoder : {Encoders::Plain, Encoders::Utf16be})
                for (bool verify_certs : {true, false})
                    for (const auto& treatment : treatments) {
                        // An assertion in the loop body shows only the values it compared, so the
                        // trace adds the combination that produced them. A c04 of -1 means that no
                        // treatment was given.
                        SCOPED_TRACE(testing::Message()
                                     << "crypt " << crypt << " gzip " << int(compressor)
                                     << " utf16 " << int(encoder) << " verify " << verify_certs
                                     << " c04 " << (treatment ? int(treatment->to_byte()) : -1));
                        EncryptParams ep{.crypt = crypt,
                                         .compressor = compressor,
                                         .encoder = encoder,
                                         .verify_certs = verify_certs,
                                         .special_treatment = treatment};
                        auto file = protect(kText, ep);
                        ASSERT_TRUE(file.has_value()) << file.error();
                        const auto c04 = treatment.value_or(header::default_treatment(compressor));
                        // Byte 4 of the file is C04. A treatment given by the caller wins over the
                        // one derived from the compressor, even where the two disagree about
                        // compression.
                        EXPECT_EQ((*file)[4], c04.to_byte());
                        const bool inflates = header::asks_decompression(c04);
                        const bool decode = encoder == Encoders::Utf16be;
                        // Decoding is asked for only when the bytes left at that point are
                        // UTF-16BE. With gzip and a C04 that does not ask for decompression they
                        // are still a gzip member, which is not text to decode.
                        DecryptParams dp{
                            .decode = decode && (inflates || compressor == Compressors::Plain),
                            .verify_certs = verify_certs};
                        auto restored = restore(*file, dp);
                        ASSERT_TRUE(restored.has_value()) << restored.error();
                        if (compressor == Compressors::Gzip && !inflates) {
                            // C04, not the data, decides decompression: the gzip member comes back.
                            Bytes expected = decode ? utf16be(kText) : Bytes(kText.begin(), kText.end());
                            // The member must still hold what was compressed: UTF-16BE when the
                            // encoder ran, the input bytes otherwise.
                            EXPECT_EQ(gunzip(*restored), expected);
                        } else {
                            // A payload that was never compressed must come back as the text
                            // whatever its C04 says, including codes given against the compressor
                            // in use.
                            EXPECT_EQ(text_of(*restored), kText);
                        }
                    }
}

TEST(Actions, DecompressFalseReturnsThePayloadAsItIs) {
    auto file = protect(kText, kSealedText);
    ASSERT_TRUE(file.has_value()) << file.error();
    // Decoding stays at its default, which is on (the "decode" case of DecryptMessages relies on
    // that). The gzip member is still expected untouched, so switching decompression off must also
    // keep the decoder away from the compressed bytes.
    auto restored = restore(*file, {.decompress = false});
    ASSERT_TRUE(restored.has_value()) << restored.error();
    EXPECT_EQ(gunzip(*restored), utf16be(kText));

    // Here only the last stage is off: the payload is inflated and its UTF-16BE bytes are returned
    // without being turned back into UTF-8.
    auto utf16 = restore(*file, {.decode = false});
    ASSERT_TRUE(utf16.has_value()) << utf16.error();
    EXPECT_EQ(*utf16, utf16be(kText));
}

TEST(Actions, HeaderOfAnEncryptedFile) {
    auto file = protect(kText, kSealedText);
    ASSERT_TRUE(file.has_value()) << file.error();
    const Bytes& f = *file;
    auto o = cert::load_cert_and_key(view(origin().cert));
    auto d = cert::load_cert_and_key(view(destination().cert));
    ASSERT_TRUE(o && d);
    // Pins the fixed start of the header byte by byte. Byte 4 is the C04 that gzip gets by
    // default, bytes 6 and 8 are the key types of destination and origin, and byte 10 is the
    // destination's issuer.
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 11),
              (Bytes{0x02, 0x4C, 0x03, 0x00, 0x08, 0x00, d->key_type.to_byte(), 0x02,
                     o->key_type.to_byte(), 0x03, d->certificate.issuer().to_byte()}));
    EXPECT_EQ(f[6], 0x02);  // both parties hold 2048-bit keys
    EXPECT_EQ(f[8], 0x02);
    // Without this, the issuer comparison above could hold with both sides unknown and prove
    // nothing about recognising the authority.
    EXPECT_FALSE(d->certificate.issuer().is_unknown());
    const auto d_serial = d->certificate.serial().bytes;
    const auto o_serial = o->certificate.serial().bytes;
    // The destination's issuer and serial (C10, C11) come before the origin's (C12, C13). Checking
    // each serial against its own certificate catches a swap of the two parties.
    EXPECT_TRUE(std::equal(d_serial.begin(), d_serial.end(), f.begin() + layout::kC11));
    EXPECT_EQ(f[layout::kC12], o->certificate.issuer().to_byte());
    EXPECT_TRUE(std::equal(o_serial.begin(), o_serial.end(), f.begin() + layout::kC13));
    // C14 carries a wrapped key; the payload is the ciphertext plus the tag.
    EXPECT_TRUE(std::any_of(f.begin() + layout::kC14, f.begin() + layout::kC15,
                            [](auto b) { return b != 0; }));
    // The same bytes go through the header reader, so writer and reader are held to one layout;
    // the parsed C14 and C15 are used below.
    InputCursor cursor(f);
    auto h = header::Header::read_from_file(cursor);
    ASSERT_TRUE(h.has_value());
    EXPECT_TRUE(h->validate().has_value());

    // The wrapped key opens with the destination's key, and the signature
    // covers the prepared payload (gzip of the UTF-16BE text), not the ciphertext.
    auto key = ciphers::load_key(view(destination().key));
    ASSERT_TRUE(key.has_value());
    // The key is unwrapped directly here because decrypt does not report what C14 held, and this
    // test needs the material itself to open the payload.
    auto material = ciphers::detail::pkcs1_decrypt(*key, h->c14_encrypted_key.value().value());
    ASSERT_TRUE(material.has_value());
    // The material has a fixed length of 44 bytes; a C14 that unwraps to fewer ends in a
    // decryption error, as DecryptMessages shows.
    ASSERT_EQ(material->size(), 44u);
    auto aes = ciphers::Aes256::create(material->view());
    ASSERT_TRUE(aes.has_value());
    auto prepared = aes->decrypt(ByteView(f).subspan(layout::kSize));
    ASSERT_TRUE(prepared.has_value());
    EXPECT_EQ(gunzip(*prepared), utf16be(kText));
    EXPECT_TRUE(o->public_key.verify(*prepared, h->c15_signature.bytes).has_value());
    // The same signature must fail over the ciphertext. This, together with the check above, fixes
    // the order as sign first, then seal; a change of that order would break existing files.
    EXPECT_FALSE(o->public_key.verify(ByteView(f).subspan(layout::kSize), h->c15_signature.bytes));
}

TEST(Actions, PlainFileIsTheHeaderFollowedByThePreparedPayload) {
    auto file = protect(kText, kClearBytes);
    ASSERT_TRUE(file.has_value()) << file.error();
    // In the clear there is no tag, so the file is exactly the header plus the prepared payload. A
    // longer result would mean that something was appended.
    ASSERT_EQ(file->size(), layout::kSize + kText.size());
    EXPECT_EQ(std::string(file->begin() + layout::kSize, file->end()), kText);
    // With no symmetric key to wrap, C14 keeps its place in the header but is all zeros, so the
    // offsets after it do not move.
    EXPECT_TRUE(std::all_of(file->begin() + layout::kC14, file->begin() + layout::kC15,
                            [](auto b) { return b == 0; }));
    EXPECT_EQ((*file)[4], 0x04);
    auto o = cert::load_cert_and_key(view(origin().cert));
    ASSERT_TRUE(o.has_value());
    // An unencrypted file is signed too: the 256 bytes from kC15 must verify over everything
    // behind the header, using only the origin's public key.
    EXPECT_TRUE(o->public_key
                    .verify(ByteView(*file).subspan(layout::kSize),
                            ByteView(*file).subspan(layout::kC15, 256))
                    .has_value());
}

TEST(Actions, EncryptReadsFromTheCursorPosition) {
    const std::string input = "0123456789rest of the file";
    // The cursor starts at 10, past the digits, so only the 16 bytes of "rest of the file" belong
    // to the payload.
    InputCursor cursor(Bytes(input.begin(), input.end()), 10);
    auto file = encrypt(view(origin().cert), view(origin().key), view(destination().cert),
                        kClearBytes, cursor);
    ASSERT_TRUE(file.has_value()) << file.error();
    // encrypt must read to the end: the position goes from 10 to 26, and a caller sharing the
    // cursor finds nothing left to read.
    EXPECT_EQ(cursor.position(), input.size());
    EXPECT_EQ(std::string(file->begin() + layout::kSize, file->end()), "rest of the file");
}

TEST(Actions, SmallDestinationWithoutEncryptionSucceeds) {
    // The 1024-bit key is accepted only because nothing is wrapped with it. With encryption on,
    // the same destination is refused with Step::HeaderSize, as EncryptMessages expects.
    auto file = protect(kText, kClearBytes,
                        origin(), small());
    ASSERT_TRUE(file.has_value()) << file.error();
    // Byte 6 still records the destination's key type, 0x01 for the 1024-bit key against 0x02 for
    // the 2048-bit ones, although C14 is unused.
    EXPECT_EQ((*file)[6], 0x01);
}

TEST(Actions, HeaderOnlyFiles) {
    // Empty input is not an error: the result is a bare header whose signature covers zero bytes,
    // and it must pass the check on the way back.
    auto empty = protect("", kClearBytes);
    ASSERT_TRUE(empty.has_value()) << empty.error();
    ASSERT_EQ(empty->size(), layout::kSize);
    auto restored = restore(*empty, {});
    ASSERT_TRUE(restored.has_value()) << restored.error();
    // The default parameters ask for decoding as well, so zero bytes must also count as valid
    // UTF-16BE.
    EXPECT_TRUE(restored->empty());

    auto sealed = protect(kText, kSealedBytes);
    ASSERT_TRUE(sealed.has_value()) << sealed.error();
    // Cutting a sealed file down to its header removes the tag too. Unlike the empty file in the
    // clear, this must fail, and with the same message as a wrong tag.
    sealed->resize(layout::kSize);
    auto failed = restore(*sealed, {});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, std::string(msg::kDecryptData) + std::string(ciphers::kAeadError));
}

TEST(Actions, TamperingIsDetected) {
    auto sealed = protect(kText, kSealedBytes);
    auto plain = protect(kText, kClearBytes);
    ASSERT_TRUE(sealed && plain);
    // Flips one bit in every seventh byte behind the header, each time on a fresh copy, so every
    // pass has a single change. Header bytes are left alone here because other tests change them.
    for (std::size_t i = layout::kSize; i < sealed->size(); i += 7) {
        Bytes f = *sealed;
        f[i] ^= 0x01;
        auto r = restore(f, {});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, std::string(msg::kDecryptData) + std::string(ciphers::kAeadError));
    }
    for (std::size_t i = layout::kSize; i < plain->size(); i += 7) {
        Bytes f = *plain;
        // With no tag in the clear, the signature is what catches the change, hence the different
        // message.
        f[i] ^= 0x80;
        auto r = restore(f, {});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "Assinatura dos dados inválida\n"
                             "Assinatura inválida: signature error: verification error");
    }
}

// Joins the prefix that names the failed step and the cause from the layer below, the form these
// two-part messages have. The cases use it where both parts exist as constants, and spell the text
// out elsewhere.
std::string with(std::string_view step, std::string_view lower) {
    return std::string(step) + std::string(lower);
}

// Checks both the text and the Step of a failure, because callers can branch on the step while
// users read the text; a new failure path needs both.
TEST(Actions, EncryptMessages) {
    const EncryptParams defaults;
    struct Case {
        const char* name;
        std::string origin_cert, origin_key, destination_cert, input;
        EncryptParams params;
        std::string message;
        Step step;
    };
    // A row spoils one input and leaves the others valid. In the "encode" row, `a` at index 0 is
    // accepted and 0xFF at index 1 cannot start a character, which gives "1 bytes from index 1".
    // The last two rows use 1024-bit keys, whose 128-byte results do not fit the 256-byte fields
    // C14 and C15.
    const Case cases[] = {
        {"origin certificate", "no pem here", origin().key, destination().cert, kText, defaults,
         "Falha no certificado da origem\nCertificado inválido: error decoding PEM data: "
         "malformedframing", Step::OriginCert},
        {"origin key", origin().cert, " " + origin().key, destination().cert, kText, defaults,
         "Falha na chave privada da origem\nChave inválida: Formato da chave RSA não reconhecido", Step::OriginKey},
        {"origin key of another party", origin().cert, other().key, destination().cert, kText,
         defaults, "Chave privada da origem não coresponde ao seu certificado", Step::OriginKey},
        {"destination certificate", origin().cert, origin().key, "", kText, defaults,
         "Falha no certificado do destino\nCertificado inválido: error decoding PEM data: "
         "malformedframing", Step::DestinationCert},
        {"encode", origin().cert, origin().key, destination().cert, "a\xff", defaults,
         "Falha no encode dos dados UTF-8\nFalha ao ler dados como UTF-8: invalid utf-8 sequence "
         "of 1 bytes from index 1", Step::Encode},
        {"1024-bit destination with encryption", origin().cert, origin().key, small().cert, kText,
         defaults, "Tamanho da chave simétrica incorreto", Step::HeaderSize},
        {"1024-bit origin", small().cert, small().key, destination().cert, kText, defaults,
         "Tamanho da assinatura incorreto", Step::HeaderSize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InputCursor cursor(Bytes(c.input.begin(), c.input.end()));
        // Calls encrypt directly, since the rows mix certificates and keys of different parties
        // and the origin's two halves vary separately.
        auto r = encrypt(view(c.origin_cert), view(c.origin_key), view(c.destination_cert), c.params,
                         cursor);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(r.error().step, c.step);
    }
    // Without the key check, another party's key signs a file that names the certificate.
    EncryptParams unchecked;
    unchecked.verify_certs = false;
    InputCursor cursor(Bytes(kText.begin(), kText.end()));
    auto r = encrypt(view(origin().cert), view(other().key), view(destination().cert), unchecked,
                     cursor);
    ASSERT_TRUE(r.has_value()) << r.error();
    auto restored = restore(*r, {});
    // The signature was made with the other party's key but is checked with the key in the
    // origin's certificate, so skipping the check when encrypting only moves the failure to the
    // reader.
    ASSERT_FALSE(restored.has_value());
    EXPECT_EQ(restored.error().message, with(msg::kSignature, ciphers::kInvalidSignature));
}

TEST(Actions, DecryptMessages) {
    auto sealed = protect(kText, kSealedBytes);
    // Three bytes cannot be UTF-16BE, whose units take two. The "decode" row depends on this odd
    // length, so the text must not become even.
    auto plain = protect("abc", kClearBytes);
    ASSERT_TRUE(sealed && plain);
    // Returns a changed copy of the sealed file; `sealed` itself must stay good because later rows
    // start from it.
    const auto patched = [&](std::size_t offset, std::uint8_t byte) {
        Bytes f = *sealed;
        f[offset] = byte;
        return f;
    };
    // Picks a different issuer code: 3 becomes 4, and anything else becomes 3. An unrecognised
    // code would fail earlier, as an invalid header, and never reach the comparison with the
    // certificate.
    const auto second_issuer = [&](std::size_t offset) {
        // Another recognised authority keeps the header valid.
        return static_cast<std::uint8_t>((*sealed)[offset] == 3 ? 4 : 3);
    };
    Bytes both = patched(layout::kC13 + 31, 'Z' == (*sealed)[layout::kC13 + 31] ? 'Y' : 'E');
    both[layout::kC10] = second_issuer(layout::kC10);
    Bytes foreign_key = *sealed;
    // Bytes run from 1 up to 86 (255 / 3 + 1). The first byte is 1, while a 2048-bit modulus
    // starts with at least 0x80, so the number is below n and the unwrap goes ahead.
    for (std::size_t i = 0; i < 256; ++i) foreign_key[layout::kC14 + i] = static_cast<std::uint8_t>(i / 3 + 1);

    // A forged C14 that unwraps to fewer than the 44 bytes of key material.
    Bytes short_material = *sealed;
    {
        auto d = cert::load_cert_and_key(view(destination().cert));
        ASSERT_TRUE(d.has_value());
        // Wraps 10 bytes with the destination's real public key, so the padding is correct and
        // only the length of the material is wrong.
        auto wrapped = d->public_key.encrypt(Bytes(10, 0x42));
        ASSERT_TRUE(wrapped.has_value());
        std::copy(wrapped->begin(), wrapped->end(), short_material.begin() + layout::kC14);
    }

    Bytes c14_all_ones = *sealed;
    // 256 bytes of 0xFF are the largest 2048-bit number, so they cannot be below n. RSA refuses
    // the value before there is any block to look at, and the error may therefore name the key
    // step.
    std::fill_n(c14_all_ones.begin() + layout::kC14, 256, 0xFF);

    const DecryptParams defaults;
    struct Case {
        const char* name;
        Identity origin_id, destination_id;
        Bytes file;
        DecryptParams params;
        std::string message;
        Step step;
    };
    // The rows follow the order of the checks: certificates, destination key, reading the header,
    // its validity, the origin's identity, the destination's, unwrapping, opening and decoding. A
    // row reaches its step only if the earlier ones pass, so moving a check can change the result
    // of several rows.
    const Case cases[] = {
        {"origin certificate", {"x", ""}, destination(), *sealed, defaults,
         "Falha no certificado da origem\nCertificado inválido: error decoding PEM data: "
         "malformedframing", Step::OriginCert},
        {"destination certificate", origin(), {"", destination().key}, *sealed, defaults,
         "Falha no certificado do destino\nCertificado inválido: error decoding PEM data: "
         "malformedframing", Step::DestinationCert},
        {"destination key", origin(), {destination().cert, "short"}, *sealed, defaults,
         "Falha na chave privada do destino\nChave inválida: Formato da chave RSA não reconhecido", Step::DestinationKey},
        {"destination key of another party", origin(), {destination().cert, other().key}, *sealed,
         defaults, "Chave privada do destino não coresponde ao seu certificado", Step::DestinationKey},
        {"short file", origin(), destination(), Bytes(587, 0), defaults,
         "Falha na leitura do cabelho de segurança\nfailed to fill whole buffer", Step::ReadHeader},
        {"invalid header", origin(), destination(), patched(2, 0x01), defaults,
         "Cabeçalho de segurança inválido\nC02 inválido", Step::InvalidHeader},
        {"origin serial", other(), destination(), *sealed, defaults,
         "Certificado da origem não coincide", Step::OriginMismatch},
        {"origin issuer", origin(), destination(), patched(layout::kC12, second_issuer(layout::kC12)),
         defaults, "Emissor do certificado da origem não coincide", Step::OriginMismatch},
        {"origin key type", origin(), destination(), patched(8, 0x01), defaults,
         "Tipo da chave do certificado da origem não coincide", Step::OriginMismatch},
        {"destination serial", origin(), destination(), patched(layout::kC11 + 31, 'F'), defaults,
         "Certificado do destino não coincide", Step::DestinationMismatch},
        {"destination issuer", origin(), destination(),
         patched(layout::kC10, second_issuer(layout::kC10)), defaults,
         "Emissor do certificado do destino não coincide", Step::DestinationMismatch},
        {"destination key type", origin(), destination(), patched(6, 0x01), defaults,
         "Tipo da chave do certificado do destino não coincide", Step::DestinationMismatch},
        {"two mismatches: the origin is compared first", origin(), destination(), both, defaults,
         "Certificado da origem não coincide", Step::OriginMismatch},
        // A forged C14 below n unwraps to key material all the same, which
        // the tag then refuses: the message never says what C14 held.
        {"unwrap", origin(), destination(), foreign_key, defaults,
         with(msg::kDecryptData, ciphers::kAeadError), Step::DecryptData},
        {"short key material", origin(), destination(), short_material, defaults,
         with(msg::kDecryptData, ciphers::kAeadError), Step::DecryptData},
        {"C14 not below n", origin(), destination(), c14_all_ones, defaults,
         "Falha ao descriptografar chave simétrica\ndecryption error", Step::DecryptKey},
        {"payload", origin(), destination(), patched(sealed->size() - 1, sealed->back() ^ 1),
         defaults, with(msg::kDecryptData, ciphers::kAeadError), Step::DecryptData},
        {"decode", origin(), destination(), *plain, defaults,
         "Falha no decode dos dados\nTamanho de dados inválido para UTF-16BE", Step::Decode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = restore(c.file, c.params, c.origin_id, c.destination_id);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(r.error().step, c.step);
    }
    // The fields that failed are told as a value too: an authority the
    // header cannot name (C10 of 0x00) beside a bad C02.
    Bytes two_fields = patched(2, 0x01);
    two_fields[layout::kC10] = 0;
    auto r = restore(two_fields, defaults);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Cabeçalho de segurança inválido\nC02 inválido, C10 inválido");
    // Field Cnn sits at bit nn - 1: C02 sets bit 1 and C10 sets bit 9. Comparing the whole set
    // also proves that no other field was marked.
    EXPECT_EQ(r.error().invalid_fields, (std::bitset<header::kFieldCount>{}.set(1).set(9)));
}

TEST(Actions, DecryptChecksTheKeyBeforeReadingTheFile) {
    // An empty file with a mismatched key reports the key, not the short file.
    auto r = restore(Bytes{}, {}, origin(), {destination().cert, other().key});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Chave privada do destino não coresponde ao seu certificado");
}

TEST(Actions, FileForAnotherDestinationFailsToUnwrap) {
    // Wrapped for `other`; restored by the destination with the identity checks off.
    auto f = protect(kText, kSealedBytes,
                     origin(), other());
    ASSERT_TRUE(f.has_value());
    // With verify_certs off, the serials, issuers and key types are not compared, so the unwrap
    // runs with a key the file was not made for. The failure must then look like any other payload
    // that does not open.
    auto r = restore(*f, {.decode = false, .verify_certs = false});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, with(msg::kDecryptData, ciphers::kAeadError));
}

// A public-key operation without padding: C14 for a chosen block.
Bytes raw_wrap(const ciphers::RsaPublic& key, const Bytes& em) {
    // The block is read as a big-endian number. Callers set its first byte to 0x00, which keeps it
    // below n; a larger number would be reduced and would not come back as the same block.
    ossl::Owned<BIGNUM> m(BN_bin2bn(em.data(), static_cast<int>(em.size()), nullptr));
    ossl::Owned<BIGNUM> c(BN_new());
    ossl::Owned<BN_CTX> ctx(BN_CTX_new());
    // Computes m^e mod n. The allocations are tested first in the chain, so BN_mod_exp is not
    // called with a null pointer.
    EXPECT_TRUE(m && c && ctx && BN_mod_exp(c.get(), m.get(), key.e(), key.n(), ctx.get()) > 0);
    Bytes out(256);
    // Pads with zeros on the left to 256 bytes. A result that happens to start with zero bytes
    // would otherwise be shorter and sit at the wrong place in C14.
    EXPECT_EQ(BN_bn2binpad(c.get(), out.data(), 256), 256);
    return out;
}

TEST(Actions, EveryForgedC14BelowNEndsInTheSameMessage) {
    auto sealed = protect(kText, kSealedBytes);
    ASSERT_TRUE(sealed.has_value());
    auto d = cert::load_cert_and_key(view(destination().cert));
    ASSERT_TRUE(d.has_value());
    const ciphers::RsaPublic& pub = d->public_key;
    // The blocks below are laid out for 256 bytes, so a destination key of another size would make
    // their offsets wrong.
    ASSERT_EQ(pub.size(), 256u);

    // 00 02 PS 00 M with M of `size` bytes.
    const auto block = [](std::size_t size) {
        // Padding and message are both filled with a nonzero byte, so the only zeros are the first
        // byte and the separator set below.
        Bytes em(256, 0xA7);
        em[0] = 0x00;
        em[1] = 0x02;
        // For a size of 44 the separator is at 256 - 44 - 1 = 211, the message fills 212 to 255,
        // and the padding runs from 2 to 210.
        em[256 - size - 1] = 0x00;
        return em;
    };
    const auto wrapped = [&](std::size_t size) {
        // Uses the library's own padding, so these blocks are well formed and only the message
        // length varies. The longest is 245 bytes, since PKCS#1 v1.5 takes at least 11 of the 256.
        auto c = pub.encrypt(Bytes(size, 0x42));
        EXPECT_TRUE(c.has_value());
        return c.value_or(Bytes(256, 0));
    };
    Bytes no_structure(256);
    for (std::size_t i = 0; i < 256; ++i) no_structure[i] = static_cast<std::uint8_t>(i * 29 + 3);
    // A first byte of 0x00 keeps the number below n. The second byte is 29 + 3 = 32 rather than 2,
    // so the block already fails the padding format there.
    no_structure[0] = 0x00;
    Bytes type_one = block(44);
    type_one[1] = 0x01;
    Bytes zero_in_padding = block(44);
    // The zero at index 5 ends the padding after three bytes (2 to 4), while PKCS#1 v1.5 requires
    // at least eight.
    zero_in_padding[5] = 0x00;
    Bytes random_value(256);
    // A fixed formula, so each run tests the same value. It is put into C14 as it stands, unlike
    // `no_structure`, which is the block that C14 unwraps to.
    for (std::size_t i = 0; i < 256; ++i) random_value[i] = static_cast<std::uint8_t>(i * 131 + 17);
    random_value[0] = 0x00;
    // n - 1: the largest value restore takes.
    Bytes below_n(256);
    {
        ossl::Owned<BIGNUM> v(BN_dup(pub.n()));
        // Works on a duplicate because BN_sub_word changes its argument, and pub's own modulus is
        // needed again below. Raised to the odd private exponent, n - 1 gives n - 1 again, so the
        // unwrapped block starts with the top byte of n and not with 0x00.
        ASSERT_TRUE(v && BN_sub_word(v.get(), 1) > 0);
        ASSERT_EQ(BN_bn2binpad(v.get(), below_n.data(), 256), 256);
    }

    // The 44-byte row has the right padding and the right length but not the key that sealed the
    // payload, so only the tag can refuse it. It must read the same as the rows with broken
    // padding or a wrong length.
    const struct {
        const char* name;
        Bytes c14;
    } cases[] = {
        {"random value below n", random_value},
        {"n - 1", below_n},
        {"PKCS#1 of 16 bytes", wrapped(16)},
        {"PKCS#1 of 0 bytes", wrapped(0)},
        {"PKCS#1 of 32 bytes", wrapped(32)},
        {"PKCS#1 of 43 bytes", wrapped(43)},
        {"PKCS#1 of 44 bytes", wrapped(44)},
        {"PKCS#1 of 45 bytes", wrapped(45)},
        {"PKCS#1 of 100 bytes", wrapped(100)},
        {"longest message", wrapped(245)},
        {"no padding structure", raw_wrap(pub, no_structure)},
        {"wrong second byte", raw_wrap(pub, type_one)},
        {"zero inside the padding", raw_wrap(pub, zero_in_padding)},
        {"value 1", [] {
             // 1 to any power is 1, so this C14 unwraps to 255 zero bytes followed by 0x01.
             Bytes v(256, 0x00);
             v.back() = 0x01;
             return v;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = *sealed;
        std::copy(c.c14.begin(), c.c14.end(), file.begin() + layout::kC14);
        // Repeating the case with verify_sign off shows that the refusal comes from opening the
        // payload and does not depend on the signature check.
        for (const DecryptParams& params : {DecryptParams{}, DecryptParams{.verify_sign = false}}) {
            auto r = restore(file, params);
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message, with(msg::kDecryptData, ciphers::kAeadError));
        }
    }
    // The file as made still restores.
    auto back = restore(*sealed, {.decode = false});
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(text_of(*back), kText);
}

}  // namespace
}  // namespace vesk::actions

namespace vesk::actions {
namespace {

// A sink that says what became of its bytes.
class WatchedSink final : public OutputSink {
public:
    // The span points into `bytes`, so it holds only until the next allocate or other change of
    // size. The bytes stay readable after commit or abandon, which lets the test inspect them.
    std::span<std::uint8_t> allocate(std::size_t size) override {
        bytes.assign(size, 0);
        return bytes;
    }
    void commit() noexcept override { ++commits; }
    void abandon() noexcept override { ++abandons; }
    Bytes bytes;
    // Counters rather than flags, so a second commit or abandon shows up as 2 instead of passing
    // unnoticed.
    int commits = 0;
    int abandons = 0;
};

// With nothing to decode or inflate, the whole form writes the payload into
// the sink as it opens it, before the signature is checked: a file that
// fails the check ends abandoned, never committed.
TEST(Actions, UncheckedBytesAreAbandonedNeverCommitted) {
    // Runs the sealed and the clear form, since one passes through the cipher on its way to the
    // sink and the other does not; both must obey the same rule.
    for (const EncryptParams& params : {kSealedBytes, kClearBytes}) {
        auto file = protect(kText, params);
        ASSERT_TRUE(file.has_value());
        (*file)[file->size() / 2] ^= 0x01;  // in the payload: the tag or the signature fails
        InputCursor cursor(*file);
        WatchedSink out;
        // This overload writes to the caller's sink, so the result says only whether it worked.
        // Decoding is off so that the payload can go to the sink without another stage.
        const auto done = decrypt(view(origin().cert), view(destination().cert),
                                  view(destination().key), DecryptParams{.decode = false},
                                  cursor, out);
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(out.commits, 0);
        // Exactly one abandon is required: a sink told nothing could not know that the bytes it
        // already holds must be dropped.
        EXPECT_EQ(out.abandons, 1);
    }
    auto file = protect(kText, kClearBytes);
    ASSERT_TRUE(file.has_value());
    InputCursor cursor(*file);
    WatchedSink out;
    // The good file is the counterpart: without it, a decrypt that abandoned every time would pass
    // the loop above.
    ASSERT_TRUE(decrypt(view(origin().cert), view(destination().cert), view(destination().key),
                        DecryptParams{.decode = false}, cursor, out));
    EXPECT_EQ(out.commits, 1);
    EXPECT_EQ(out.abandons, 0);
    EXPECT_EQ(text_of(out.bytes), kText);
}

}  // namespace
}  // namespace vesk::actions
