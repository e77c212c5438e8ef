#pragma once
// Private keys that stay in a smart card, token or HSM, reached through a
// PKCS#11 module loaded at run time and named by an RFC 7512 "pkcs11:" URI.
//
// The token signs (CKM_RSA_PKCS over the SHA-256 DigestInfo) and unwraps C14
// (CKM_RSA_PKCS decryption); the key never enters this process.
//
// Implicit rejection with a token: a C14 whose padding the token refuses
// gives 44 bytes of HMAC-SHA256 output under a key drawn at random when the
// token key is opened, the same for the same C14 during the run, so the
// restore fails at the payload's tag like any damaged payload. The token's
// answer is the only thing branched on, and the host sees that answer
// anyway; the choice between the token's bytes and the substitute is made
// without a branch. What this cannot hide: the token's own time, which may
// differ between a good and a bad padding, and its error code, which any
// program that talks to the token can read. A token that decrypts in
// constant time and answers CKR_ENCRYPTED_DATA_INVALID for every refusal
// gives an observer no more than the software key does, apart from that code.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vesk_file/ciphers/key_holder.hpp"
#include "vesk_file/ciphers/rsa.hpp"
#include "vesk_file/user_identity.hpp"
#include "vesk_file/util/bytes.hpp"
#include "vesk_file/util/result.hpp"

namespace vesk::pkcs11 {

// p11-kit's proxy: every module the system has registered, behind one.
inline constexpr std::string_view kDefaultModule = "/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so";

inline constexpr std::string_view kBadUri = "URI PKCS#11 inválida: ";
inline constexpr std::string_view kPinInUri =
    "URI PKCS#11 inválida: pin-value não é aceito (a URI aparece em ps); "
    "o PIN vem como uma senha, ou de pin-source=ARQUIVO";
inline constexpr std::string_view kModuleNotLoaded = "Módulo PKCS#11 não carregado: ";
inline constexpr std::string_view kTokenNotFound = "Token PKCS#11 não encontrado";
inline constexpr std::string_view kKeyNotFound = "Chave privada RSA não encontrada no token";
inline constexpr std::string_view kManyKeys =
    "A URI PKCS#11 designa mais de uma chave privada; acrescente id= ou object=";
inline constexpr std::string_view kWrongPin = "PIN incorreto";
inline constexpr std::string_view kPinLocked = "PIN bloqueado";
inline constexpr std::string_view kPinSourceUnreadable = "pin-source ilegível: ";
inline constexpr std::string_view kTokenError = "Erro do token PKCS#11: ";
inline constexpr std::string_view kNotBuiltIn =
    "Suporte a PKCS#11 ausente: compilado sem p11-kit/pkcs11.h";

// The attributes of a "pkcs11:" URI this program uses, percent-decoded.
// (clang-tidy sees a throw in the implicit move of its optional strings,
// which libc++ declares noexcept.)
struct Uri {  // NOLINT(bugprone-exception-escape)
    std::optional<std::string> token;         // CKA token label
    std::optional<std::string> manufacturer;  // token manufacturer
    std::optional<std::string> serial;        // token serial number
    std::optional<std::string> model;         // token model
    std::optional<std::string> object;        // CKA_LABEL
    std::optional<Bytes> id;                  // CKA_ID
    std::optional<std::string> type;          // "private", "cert", ...
    std::optional<std::string> module_path;   // query: the module to load
    std::optional<std::string> pin_source;    // query: a file holding the PIN

    // Path attributes split by ';', query attributes by '&', each value
    // percent-decoded. Unknown attributes are ignored, as RFC 7512 allows;
    // a repeated one, a bad escape or pin-value is refused.
    static Result<Uri> parse(std::string_view text);
};

// Whether `text` is a "pkcs11:" URI rather than a file name.
bool is_uri(std::string_view text) noexcept;

// Whether this build opens tokens: false when it was configured without
// p11-kit/pkcs11.h, where TokenKey::open fails with kNotBuiltIn.
bool supported() noexcept;

// An RSA private key in a token. The module is loaded once per process and
// path (and finalised when the last key using it goes); the token is logged
// into once, when the key is opened, and stays so while the key lives: the
// first session stays open, because PKCS#11 logs an application out when its
// last session on a token closes. Each operation borrows a session of its
// own, opened on first need, so concurrent workers never share one, and as
// many sessions exist as operations ever ran at once.
class TokenKey final : public ciphers::PrivateKeyHolder {
public:
    // Loads the module (`uri.module_path`, else `module`), picks the first
    // token matching the URI's token attributes, logs in when the token asks
    // for it (the PIN from pin-source, else from `pins`, asked once), and
    // finds the one RSA private key matching object= and id=.
    static Result<std::shared_ptr<TokenKey>> open(const Uri& uri, identities::PassphraseSource& pins,
                                                  std::string_view module = kDefaultModule);

    // The X.509 certificate the token holds under the key's CKA_ID, as PEM,
    // when there is one.
    const std::optional<Bytes>& certificate_pem() const noexcept;
    // The key's public half, read from the token.
    const ciphers::RsaPublic& public_key() const noexcept;

    Result<Bytes> sign_digest(const ciphers::Sha256Digest& digest) const override;
    Result<SecretBytes> unwrap_key_material(ByteView c14) const override;
    bool check_public_key(const ciphers::RsaPublic& public_key) const noexcept override;
    std::size_t size() const noexcept override;

    ~TokenKey() override;
    struct State;

private:
    explicit TokenKey(std::unique_ptr<State> state) noexcept;
    std::unique_ptr<State> state_;
};

}  // namespace vesk::pkcs11
