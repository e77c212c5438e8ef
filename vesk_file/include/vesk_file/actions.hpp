#pragma once
// The two file actions: protect a file for a destination (encrypt) and
// restore it there (decrypt). Each runs its whole pipeline within the call
// and returns the output bytes or one Portuguese message naming the step.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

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
// nothing is decoded, and when the restore failed before.
struct Decoding {
    bool by_payload = false;
    std::optional<encode::EncoderGuess> made = std::nullopt;
};

// The output file, or the one message of the step that failed.
using ActionOutcome = Result<Bytes>;

// Step texts. Those ending in a line break are followed by the lower layer's message.
namespace msg {
inline constexpr std::string_view kOriginCert = "Falha no certificado da origem\n";
inline constexpr std::string_view kOriginKey = "Falha na chave privada da origem\n";
inline constexpr std::string_view kOriginKeyMismatch =
    "Chave privada da origem não coresponde ao seu certificado";
inline constexpr std::string_view kDestinationCert = "Falha no certificado do destino\n";
inline constexpr std::string_view kDestinationKey = "Falha na chave privada do destino\n";
inline constexpr std::string_view kDestinationKeyMismatch =
    "Chave privada do destino não coresponde ao seu certificado";
inline constexpr std::string_view kReadData = "Falha ao ler dados a serem descriptografados\n";
inline constexpr std::string_view kOutOfMemory = "out of memory";
inline constexpr std::string_view kEncode = "Falha no encode dos dados UTF-8\n";
inline constexpr std::string_view kCompress = "Falha na compactação do arquivo\n";
inline constexpr std::string_view kEncryptData = "Falha na criptografia do arquivo\n";
inline constexpr std::string_view kEncryptKey = "Falha na criptografia da chave simétrica\n";
// Signing fails only for an unusable origin key (too small for the encoding).
inline constexpr std::string_view kSign = "Falha na assinatura do arquivo\n";
inline constexpr std::string_view kKeySize = "Tamanho da chave simétrica incorreto";
inline constexpr std::string_view kSignatureSize = "Tamanho da assinatura incorreto";
inline constexpr std::string_view kReadHeader = "Falha na leitura do cabelho de segurança\n";
inline constexpr std::string_view kInvalidHeader = "Cabeçalho de segurança inválido\n";
inline constexpr std::string_view kOriginSerial = "Certificado da origem não coincide";
inline constexpr std::string_view kOriginIssuer = "Emissor do certificado da origem não coincide";
inline constexpr std::string_view kOriginKeyType =
    "Tipo da chave do certificado da origem não coincide";
inline constexpr std::string_view kDestinationSerial = "Certificado do destino não coincide";
inline constexpr std::string_view kDestinationIssuer =
    "Emissor do certificado do destino não coincide";
inline constexpr std::string_view kDestinationKeyType =
    "Tipo da chave do certificado do destino não coincide";
inline constexpr std::string_view kDecryptKey = "Falha ao descriptografar chave simétrica\n";
inline constexpr std::string_view kDecryptData = "Falha ao descriptografar os dados\n";
inline constexpr std::string_view kSignature = "Assinatura dos dados inválida\n";
inline constexpr std::string_view kDecode = "Falha no decode dos dados\n";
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
Result<void> encrypt(ByteView origin_cert, ByteView origin_key, ByteView destination_cert,
                     const EncryptParams& params, InputCursor& file, OutputSink& out);

// Restores the protected file at the cursor's position into `out`.
Result<void> decrypt(ByteView origin_cert, ByteView destination_cert, ByteView destination_key,
                     const DecryptParams& params, InputCursor& file, OutputSink& out);

// The same with the private key already held: a token's key signs or
// unwraps C14 in the token. Messages and order as above; a C14 the token
// refuses fails at the payload, like any damaged payload.
Result<void> encrypt(ByteView origin_cert, const HeldKey& origin_key, ByteView destination_cert,
                     const EncryptParams& params, InputCursor& file, OutputSink& out);
Result<void> decrypt(ByteView origin_cert, ByteView destination_cert,
                     const HeldKey& destination_key, const DecryptParams& params,
                     InputCursor& file, OutputSink& out);
// The same, decoding as `decoding` says.
Result<void> decrypt(ByteView origin_cert, ByteView destination_cert, ByteView destination_key,
                     const DecryptParams& params, Decoding& decoding, InputCursor& file,
                     OutputSink& out);
Result<void> decrypt(ByteView origin_cert, ByteView destination_cert,
                     const HeldKey& destination_key, const DecryptParams& params,
                     Decoding& decoding, InputCursor& file, OutputSink& out);

// The same, returning the output as new bytes.
ActionOutcome encrypt(ByteView origin_cert, ByteView origin_key, ByteView destination_cert,
                      const EncryptParams& params, InputCursor& file);
ActionOutcome decrypt(ByteView origin_cert, ByteView destination_cert, ByteView destination_key,
                      const DecryptParams& params, InputCursor& file);

}  // namespace vesk::actions
