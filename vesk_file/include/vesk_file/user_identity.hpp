#pragma once
// Identities in the forms their holders keep them, turned into the clear PEM
// texts that identities::certificate and identities::private_key take.
//
// Keys: a PKCS#12 bundle (.pfx/.p12, modern or legacy ciphers), an encrypted
// PKCS#8 key (PEM or DER), a legacy PEM key with "Proc-Type: 4,ENCRYPTED", a
// clear key with a preamble before its PEM block (what `openssl pkcs12`
// writes: "Bag Attributes", "subject=", ...), a clear PKCS#8 DER key.
// Certificates: PEM as before, DER (.cer).
//
// A clear PEM key with nothing before its block passes through unchanged, so
// the loaders say what they always said about it. Passphrases and decrypted
// keys live only in SecretBytes and OpenSSL buffers that are cleansed.

#include <optional>
#include <string_view>

#include "vesk_file/util/bytes.hpp"
#include "vesk_file/util/result.hpp"

namespace vesk::identities {

// Where a passphrase (or a token's PIN) comes from: a prompt, a file, a
// descriptor. Asked at most once per load, and only when the file needs one.
class PassphraseSource {
public:
    PassphraseSource() = default;
    PassphraseSource(const PassphraseSource&) = delete;
    PassphraseSource& operator=(const PassphraseSource&) = delete;
    virtual ~PassphraseSource() = default;
    // The passphrase for a file of the form `form` ("PKCS#12", "chave cifrada",
    // "token <label>"), for a prompt to name. A failure ends the load with its text.
    virtual Result<SecretBytes> passphrase(std::string_view form) = 0;
};

struct UserKey {
    // A clear PEM private key for identities::private_key: the file itself
    // when it was one, its key block when a preamble preceded it, otherwise
    // PKCS#8 ("PRIVATE KEY") made from what the file protected.
    SecretBytes key_pem;
    // The certificate the file carried with the key (a PKCS#12 bundle, or a
    // PEM file with both blocks), as PEM for identities::certificate.
    std::optional<Bytes> cert_pem;
};

// The forms named in refusals.
inline constexpr std::string_view kFormPkcs12 = "PKCS#12";
inline constexpr std::string_view kFormEncryptedKey = "chave cifrada";

// Failures. A wrong passphrase is told apart from a damaged file: the first
// means the file opened and the passphrase did not fit it.
inline constexpr std::string_view kWrongPassphrase = "Senha incorreta";
inline constexpr std::string_view kDamagedPkcs12 = "Arquivo PKCS#12 danificado";
inline constexpr std::string_view kDamagedEncryptedKey = "Chave cifrada danificada";
inline constexpr std::string_view kPkcs12NoKey = "O arquivo PKCS#12 não contém chave privada";
inline constexpr std::string_view kPkcs12ManyKeys =
    "O arquivo PKCS#12 contém mais de uma chave privada; extraia a desejada com: "
    "openssl pkcs12 -in ARQUIVO.p12 -nocerts | openssl pkcs8 -topk8 -v2 aes-256-cbc -out chave.pem";
inline constexpr std::string_view kPkcs12LegacyUnavailable =
    "PKCS#12 com cifra legada (RC2, RC4 ou DES) e sem o provedor legado do OpenSSL; "
    "converta com: openssl pkcs12 -legacy -in ARQUIVO.p12 -nodes | openssl pkcs12 -export -out novo.p12";
inline constexpr std::string_view kEncryptedKeyUnsupported =
    "Chave cifrada com algoritmo não suportado; converta com: "
    "openssl pkcs8 -topk8 -v2 aes-256-cbc -in ARQUIVO -out chave.pem";
inline constexpr std::string_view kCertIsPkcs12 =
    "Certificado em PKCS#12: informe o arquivo como chave, ou extraia o certificado com: "
    "openssl pkcs12 -in ARQUIVO.p12 -clcerts -nokeys -out certificado.pem";
inline constexpr std::string_view kUnknownDerKey =
    "Arquivo DER não reconhecido como PKCS#12 nem PKCS#8; confira com: openssl asn1parse -inform DER -in ARQUIVO";
inline constexpr std::string_view kCertIsKey =
    "O arquivo do certificado contém uma chave privada e nenhum certificado";

// The private key in `file_bytes`, asking `passphrases` only when the file is
// protected. Binary DER that is neither PKCS#12 nor PKCS#8 is refused with
// kUnknownDerKey; any other text passes through unchanged, for the key
// loader's own messages.
Result<UserKey> load_user_key(ByteView file_bytes, PassphraseSource& passphrases);

// The certificate in `file_bytes` as PEM: PEM files unchanged, DER wrapped in
// a "CERTIFICATE" block (the certificate loader then judges the DER). A
// PKCS#12 bundle is refused with the line that extracts its certificate.
Result<Bytes> load_user_cert(ByteView file_bytes);

// Whether OpenSSL's legacy provider (RC2, RC4, DES) loads in this process,
// into a library context of its own: it is loaded only when a file needs it.
bool legacy_provider_available() noexcept;

}  // namespace vesk::identities
