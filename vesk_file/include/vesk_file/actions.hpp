#pragma once
// The two file actions: protect a file for a destination (encrypt) and
// restore it there (decrypt). Each runs its whole pipeline within the call
// and returns the output bytes or one Portuguese message naming the step,
// beside the step as a value.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "vesk_file/compress.hpp"
#include "vesk_file/encode.hpp"
#include "vesk_file/encode/guess.hpp"
#include "vesk_file/header.hpp"
#include "vesk_file/input_cursor.hpp"
#include "vesk_file/util/bytes.hpp"
#include "vesk_file/util/output_sink.hpp"
#include "vesk_file/util/result.hpp"

namespace vesk::ciphers {
class PrivateKeyHolder;  // vesk_file/ciphers/key_holder.hpp
}  // namespace vesk::ciphers

namespace vesk::actions {

// A private key already held: in a token (pkcs11.hpp), or loaded once for
// a run from a form the PEM-taking actions do not read (user_party.hpp).
using HeldKey = std::shared_ptr<const ciphers::PrivateKeyHolder>;

struct EncryptParams {
    bool crypt = true;
    Compressors compressor = Compressors::Plain;
    Encoders encoder = Encoders::Utf16be;
    bool verify_certs = true;
    // Absent: C04 follows the compressor (NotCompress for Plain, Compress for Gzip).
    std::optional<header::SpecialTreatment> special_treatment = std::nullopt;
    // gzip's level, 1 (fastest) to 9 (smallest), for `vesk --level`; the
    // module never sets it. 0: the library's defaults, measured for each
    // size (see compress.hpp).
    int gzip_level = 0;
};

struct DecryptParams {
    bool decompress = true;
    bool decode = true;
    bool verify_header = true;
    bool verify_certs = true;
    bool verify_sign = true;
};

// A restore that decides by the payload itself whether to decode it, since
// the header does not record the encoder (encode/guess.hpp has the rule).
// For callers in C++, beside DecryptParams: with `by_payload` its `decode`
// is not read. `made` holds the choice once the checks passed and the
// payload was decompressed; it stays empty without `decompress`, where
// nothing is decoded, and when the restore failed before. A payload the rule
// is unsure of fails the restore at the decoding step (kUnsureDecoding),
// with nothing written.
struct Decoding {
    bool by_payload = false;
    // A payload the header calls compressed must be one gzip member, whole
    // and alone, its CRC-32 and ISIZE right (compress::decompress_exact);
    // else the restore fails at Step::Decompress, with nothing written,
    // where the format's tolerant reading would pass the bytes on as they
    // are. The command line's restore asks for it.
    bool exact_member = false;
    // With exact_member, in the whole-buffer form: the most content a
    // compressed payload may inflate to in memory (0: no bound). Past it the
    // restore fails with `over_cap` set, having written nothing, and the
    // caller restores the file in pieces instead (stream.hpp), whose memory
    // stays bounded whatever the ratio.
    std::size_t content_cap = 0;
    bool over_cap = false;
    std::optional<encode::EncoderGuess> made = std::nullopt;
};

// The step of an action that failed. The message names it too, in words a
// peer parses; a program that says more than the message (a hint, an exit
// status) reads the step instead of the words.
enum class Step : std::uint8_t {
    OriginCert,           // loading the origin's certificate
    OriginKey,            // loading its key, or the key is not its certificate's
    DestinationCert,
    DestinationKey,
    ReadData,             // reading the input, or no memory for it
    Encode,
    Compress,
    EncryptData,
    EncryptKey,           // wrapping the payload key for the destination
    Sign,
    HeaderSize,           // the wrapped key or the signature does not fit its field
    ReadHeader,           // the input ends before the header does
    InvalidHeader,        // a field holds a value no file may hold
    OriginMismatch,       // the header names another origin than the one given
    DestinationMismatch,  // ... or another destination
    DecryptKey,
    DecryptData,          // the tag failed: any damage to the payload ends here
    Signature,
    Decode,
    Decompress,           // a strict reading only (Decoding::exact_member)
    Io,                   // the streaming forms: the output's or a spool's own failure
    Stopped,              // the streaming forms: stopped by the caller's Progress
};

// A step's text, which goes in front of a lower layer's message when it ends
// in a line break.
struct StepText {
    Step step;
    std::string_view text;
    constexpr operator std::string_view() const noexcept { return text; }  // NOLINT(google-explicit-constructor)
};

// What an action reports when it fails: its one message, the step, and for
// an invalid header the fields that failed (bit i: header::kFields[i]).
struct Failure {  // NOLINT(bugprone-exception-escape): as PartyProblem's
    Step step;
    std::string message;
    std::bitset<header::kFieldCount> invalid_fields = {};

    friend bool operator==(const Failure&, const Failure&) = default;
};

template <class T>
using ActionResult = std::expected<T, Failure>;

// The output file, or the failure of the step that failed.
using ActionOutcome = ActionResult<Bytes>;

// Step texts. Those ending in a line break are followed by the lower layer's message.
namespace msg {
inline constexpr StepText kOriginCert{Step::OriginCert, "Falha no certificado da origem\n"};
inline constexpr StepText kOriginKey{Step::OriginKey, "Falha na chave privada da origem\n"};
inline constexpr StepText kOriginKeyMismatch{
    Step::OriginKey, "Chave privada da origem não coresponde ao seu certificado"};
inline constexpr StepText kDestinationCert{Step::DestinationCert,
                                           "Falha no certificado do destino\n"};
inline constexpr StepText kDestinationKey{Step::DestinationKey,
                                          "Falha na chave privada do destino\n"};
inline constexpr StepText kDestinationKeyMismatch{
    Step::DestinationKey, "Chave privada do destino não coresponde ao seu certificado"};
inline constexpr StepText kReadData{Step::ReadData,
                                    "Falha ao ler dados a serem descriptografados\n"};
inline constexpr std::string_view kOutOfMemory = "out of memory";
inline constexpr StepText kEncode{Step::Encode, "Falha no encode dos dados UTF-8\n"};
inline constexpr StepText kCompress{Step::Compress, "Falha na compactação do arquivo\n"};
inline constexpr StepText kEncryptData{Step::EncryptData, "Falha na criptografia do arquivo\n"};
inline constexpr StepText kEncryptKey{Step::EncryptKey,
                                      "Falha na criptografia da chave simétrica\n"};
// Signing fails only for an unusable origin key (too small for the encoding).
inline constexpr StepText kSign{Step::Sign, "Falha na assinatura do arquivo\n"};
inline constexpr StepText kKeySize{Step::HeaderSize, "Tamanho da chave simétrica incorreto"};
inline constexpr StepText kSignatureSize{Step::HeaderSize, "Tamanho da assinatura incorreto"};
inline constexpr StepText kReadHeader{Step::ReadHeader,
                                      "Falha na leitura do cabelho de segurança\n"};
inline constexpr StepText kInvalidHeader{Step::InvalidHeader,
                                         "Cabeçalho de segurança inválido\n"};
inline constexpr StepText kOriginSerial{Step::OriginMismatch,
                                        "Certificado da origem não coincide"};
inline constexpr StepText kOriginIssuer{Step::OriginMismatch,
                                        "Emissor do certificado da origem não coincide"};
inline constexpr StepText kOriginKeyType{Step::OriginMismatch,
                                         "Tipo da chave do certificado da origem não coincide"};
inline constexpr StepText kDestinationSerial{Step::DestinationMismatch,
                                             "Certificado do destino não coincide"};
inline constexpr StepText kDestinationIssuer{Step::DestinationMismatch,
                                             "Emissor do certificado do destino não coincide"};
inline constexpr StepText kDestinationKeyType{
    Step::DestinationMismatch, "Tipo da chave do certificado do destino não coincide"};
inline constexpr StepText kDecryptKey{Step::DecryptKey,
                                      "Falha ao descriptografar chave simétrica\n"};
inline constexpr StepText kDecryptData{Step::DecryptData, "Falha ao descriptografar os dados\n"};
inline constexpr StepText kSignature{Step::Signature, "Assinatura dos dados inválida\n"};
inline constexpr StepText kDecode{Step::Decode, "Falha no decode dos dados\n"};
// Only where a compressed payload is read strictly (Decoding::exact_member).
inline constexpr StepText kDecompress{Step::Decompress, "Falha na descompactação do arquivo\n"};
// After kDecompress, whatever the fault, so that every form of a restore
// says the same.
// A whole-buffer restore past Decoding::content_cap (Step::Io).
inline constexpr std::string_view kOverCap = "the content is too large to restore whole";
inline constexpr std::string_view kNotOneMember =
    "the payload is not one whole gzip member: damaged, cut short, or followed by other bytes";
// After kDecode, where the payload decides its decoding (Decoding) and does
// not tell.
inline constexpr std::string_view kUnsureDecoding =
    "the payload reads as UTF-16BE text and as plain bytes alike";
// After kOriginKey or kDestinationKey: a HeldKey that holds nothing.
inline constexpr std::string_view kNoKey = "nenhuma chave";
}  // namespace msg

// Initialises OpenSSL (its configuration and providers) and fetches every
// algorithm the actions use, once for the process, so that the first action
// pays only for its own work. Optional: the actions do it as they go. A
// host calls it when it loads the library.
void initialise() noexcept;

// Protects the bytes from the cursor's position to its end (the position
// moves to the end) into `out`. The texts are PEM; they are only read.
// Loaded identities are kept between calls (see identities.hpp).
ActionResult<void> encrypt(ByteView origin_cert, ByteView origin_key, ByteView destination_cert,
                     const EncryptParams& params, InputCursor& file, OutputSink& out);

// Restores the protected file at the cursor's position into `out`.
ActionResult<void> decrypt(ByteView origin_cert, ByteView destination_cert, ByteView destination_key,
                     const DecryptParams& params, InputCursor& file, OutputSink& out);

// The same with the private key already held: a token's key signs or
// unwraps C14 in the token. Messages and order as above; a C14 the token
// refuses fails at the payload, like any damaged payload.
ActionResult<void> encrypt(ByteView origin_cert, const HeldKey& origin_key, ByteView destination_cert,
                     const EncryptParams& params, InputCursor& file, OutputSink& out);
ActionResult<void> decrypt(ByteView origin_cert, ByteView destination_cert,
                     const HeldKey& destination_key, const DecryptParams& params,
                     InputCursor& file, OutputSink& out);
// The same, decoding as `decoding` says.
ActionResult<void> decrypt(ByteView origin_cert, ByteView destination_cert, ByteView destination_key,
                     const DecryptParams& params, Decoding& decoding, InputCursor& file,
                     OutputSink& out);
ActionResult<void> decrypt(ByteView origin_cert, ByteView destination_cert,
                     const HeldKey& destination_key, const DecryptParams& params,
                     Decoding& decoding, InputCursor& file, OutputSink& out);

// The same, returning the output as new bytes.
ActionOutcome encrypt(ByteView origin_cert, ByteView origin_key, ByteView destination_cert,
                      const EncryptParams& params, InputCursor& file);
ActionOutcome decrypt(ByteView origin_cert, ByteView destination_cert, ByteView destination_key,
                      const DecryptParams& params, InputCursor& file);

}  // namespace vesk::actions

namespace vesk {

// The failure of `step`: its text, followed by `why` when given.
inline std::unexpected<actions::Failure> fail(actions::StepText step, std::string_view why = {}) {
    return std::unexpected<actions::Failure>(actions::Failure{step.step, vesk::fail(step.text, why).error()});
}

// A lower layer's failure that is no step of the action's own: writing the
// streaming forms' output, or being stopped.
inline std::unexpected<actions::Failure> fail(actions::Step step, std::string message) {
    return std::unexpected<actions::Failure>(actions::Failure{step, std::move(message)});
}

}  // namespace vesk

namespace vesk::detail {

// VESK_TRY and VESK_ASSIGN_OR_RETURN behind a step's text, for a lower
// layer's failure that is a step of its own (Io), and for a failure that
// already names its step.
inline std::unexpected<actions::Failure> propagate(std::string& message, actions::StepText step) {
    return vesk::fail(step, message);
}
inline std::unexpected<actions::Failure> propagate(std::string& message, actions::Step step) {
    return vesk::fail(step, std::move(message));
}
inline std::unexpected<actions::Failure> propagate(actions::Failure& failure) {
    return std::unexpected<actions::Failure>(std::move(failure));
}

}  // namespace vesk::detail
