/*
 * Turns the bytes of a user's key or certificate file into what the key loader reads: clear PEM
 * for a private key, PEM for a certificate. load_user_key looks for PEM blocks first, then tries
 * binary DER as a PKCS#12 bundle, an encrypted PKCS#8 key and a clear PKCS#8 key, and passes
 * anything else on unchanged. Encrypted forms ask a PassphraseSource for the passphrase and
 * decrypt through OpenSSL, in a separate library context when the cipher is an old one. OpenSSL's
 * per-thread error queue is shared state here: helpers read it right after a failure to choose the
 * message, and clear it so that old entries do not mislead a later check.
 */
#include "vesk_file/user_identity.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include "util/der.hpp"
#include "vesk_file/util/openssl.hpp"

namespace vesk::identities {
namespace {

struct FreeBio {
    void operator()(BIO* p) const noexcept { BIO_free(p); }
};
struct FreePkcs12 {
    void operator()(PKCS12* p) const noexcept { PKCS12_free(p); }
};
struct FreeSig {
    void operator()(X509_SIG* p) const noexcept { X509_SIG_free(p); }
};
struct FreeP8 {
    void operator()(PKCS8_PRIV_KEY_INFO* p) const noexcept { PKCS8_PRIV_KEY_INFO_free(p); }
};
// Frees the elements as well as the stack, since PKCS12_unpack_authsafes hands over ownership of
// both.
struct FreeAuthsafes {
    void operator()(STACK_OF(PKCS7) * p) const noexcept { sk_PKCS7_pop_free(p, PKCS7_free); }
};
struct FreeBags {
    void operator()(STACK_OF(PKCS12_SAFEBAG) * p) const noexcept {
        sk_PKCS12_SAFEBAG_pop_free(p, PKCS12_SAFEBAG_free);
    }
};
// PEM_read_bio's outputs: the name, the header lines and the decoded body,
// which may hold a secret once decrypted in place.
struct PemBlock {
    // The fields start out null so that the destructor also works when PEM_read_bio fails before
    // filling them.
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    PemBlock() = default;
    // A copy would free the same three buffers twice.
    PemBlock(const PemBlock&) = delete;
    PemBlock& operator=(const PemBlock&) = delete;
    ~PemBlock() {
        OPENSSL_free(name);
        OPENSSL_free(header);
        // The body is wiped before it is freed, using the length as PEM_do_header may have updated
        // it. The null check keeps the wipe away from a block that was never read.
        if (data != nullptr) OPENSSL_clear_free(data, static_cast<std::size_t>(length));
    }
};

using Bio = std::unique_ptr<BIO, FreeBio>;

// The legacy provider lives in a library context of its own, loaded the first
// time a file needs it, so that nothing else in the process ever uses RC2 or
// DES by accident. Its providers are unloaded at exit.
class LegacyContext {
public:
    LegacyContext() : ctx_(OSSL_LIB_CTX_new()) {
        if (ctx_ == nullptr) return;
        legacy_ = OSSL_PROVIDER_load(ctx_, "legacy");
        // Loading a provider explicitly into a context turns off OpenSSL's automatic fallback to
        // the default one. The old schemes still need digests such as SHA-1 from it, so it has to
        // be loaded by name beside the legacy provider.
        base_ = OSSL_PROVIDER_load(ctx_, "default");
        // A failed load leaves entries in the error queue. The outcome is already held in the two
        // pointers, and the entries would confuse later checks of the queue.
        ossl::clear_errors();
    }
    LegacyContext(const LegacyContext&) = delete;
    LegacyContext& operator=(const LegacyContext&) = delete;
    ~LegacyContext() {
        // Providers go first and the context last, because they belong to it.
        if (legacy_ != nullptr) OSSL_PROVIDER_unload(legacy_);
        if (base_ != nullptr) OSSL_PROVIDER_unload(base_);
        if (ctx_ != nullptr) OSSL_LIB_CTX_free(ctx_);
    }
    // The context with both providers, or null when either failed to load.
    OSSL_LIB_CTX* get() const noexcept {
        return legacy_ != nullptr && base_ != nullptr ? ctx_ : nullptr;
    }

private:
    OSSL_LIB_CTX* ctx_;
    OSSL_PROVIDER* legacy_ = nullptr;
    OSSL_PROVIDER* base_ = nullptr;
};

// Returns the shared context, or null when it could not be set up. Callers must treat null as
// "cannot decrypt": passed on to OpenSSL, a null context means the process-wide default one.
OSSL_LIB_CTX* legacy_context() {
    // A function-local static is built once, even when several threads arrive together. A failure
    // to load is remembered too, so there is no second attempt within the process.
    static const LegacyContext context;
    return context.get();
}

// Password-based schemes whose ciphers only the legacy provider has.
bool needs_legacy(const X509_ALGOR* algorithm) noexcept {
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
    switch (OBJ_obj2nid(oid)) {
        case NID_pbe_WithSHA1And128BitRC4:
        case NID_pbe_WithSHA1And40BitRC4:
        case NID_pbe_WithSHA1And128BitRC2_CBC:
        case NID_pbe_WithSHA1And40BitRC2_CBC:
        case NID_pbeWithMD5AndDES_CBC:
        case NID_pbeWithMD5AndRC2_CBC:
        case NID_pbeWithSHA1AndDES_CBC:
        case NID_pbeWithSHA1AndRC2_CBC:
        case NID_pbeWithMD2AndDES_CBC:
        case NID_pbeWithMD2AndRC2_CBC:
            return true;
        // Other schemes, PBES2 among them, run in the default library context. If that context
        // lacks the cipher after all, unsupported_algorithm_error picks it up from the failed
        // decryption.
        default:
            return false;
    }
}

// Whether OpenSSL's last failure says an algorithm is missing, rather than
// that a decryption went wrong.
bool unsupported_algorithm_error() noexcept {
    // Must run straight after the failing call, because it looks at the newest queue entry and
    // then empties the queue. A second call for the same failure would return false.
    const unsigned long error = ERR_peek_last_error();
    const int reason = ERR_GET_REASON(error);
    // ERR_R_UNSUPPORTED is a common reason code that several OpenSSL libraries raise, so its
    // library is not checked. The EVP_R_ codes are numbered per library, and the same number from
    // another library means something else, hence the ERR_LIB_EVP test.
    const bool missing = reason == ERR_R_UNSUPPORTED ||
                         (ERR_GET_LIB(error) == ERR_LIB_EVP &&
                          (reason == EVP_R_UNSUPPORTED_CIPHER || reason == EVP_R_UNKNOWN_CIPHER ||
                           reason == EVP_R_UNSUPPORTED_ALGORITHM ||
                           reason == EVP_R_UNSUPPORTED_KEY_DERIVATION_FUNCTION ||
                           reason == EVP_R_UNKNOWN_PBE_ALGORITHM));
    ossl::clear_errors();
    return missing;
}

// PEM text of `der` under `label`, 64 base64 characters a line, built in a
// SecretBytes so that a key's encoding leaves no copy behind.
SecretBytes pem_encode(ByteView der, std::string_view label) {
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string begin = "-----BEGIN " + std::string(label) + "-----\n";
    const std::string end = "-----END " + std::string(label) + "-----\n";
    // Each started group of 3 bytes gives 4 characters, and each started row of 64 characters
    // gives one line break. For 100 bytes that is 34 groups, 136 characters and (136 + 63) / 64 =
    // 3 breaks.
    const std::size_t chars = (der.size() + 2) / 3 * 4;
    // The full size is reserved up front, so the buffer never grows and leaves no key bytes in an
    // abandoned allocation. put does not check bounds, so this sum has to match what the loop
    // below writes.
    SecretBytes out(begin.size() + chars + (chars + 63) / 64 + end.size());
    std::size_t at = 0;
    const auto put = [&](std::string_view text) {
        std::copy(text.begin(), text.end(), out.data() + at);
        at += text.size();
    };
    put(begin);
    std::size_t line = 0;
    for (std::size_t i = 0; i < der.size(); i += 3) {
        const std::size_t left = der.size() - i;
        // Packs up to three bytes into 24 bits, with zeros for those past the end. The left tests
        // also keep der[i + 1] and der[i + 2] from being read beyond the input.
        const std::uint32_t group = (std::uint32_t{der[i]} << 16) |
                                    (left > 1 ? std::uint32_t{der[i + 1]} << 8 : 0U) |
                                    (left > 2 ? std::uint32_t{der[i + 2]} : 0U);
        // Four 6-bit slices, highest first, with '=' for a slice that has no input byte behind it.
        // The single byte 0x4D gives 19, 16 and two pads: "TQ==".
        const std::array<char, 4> quad = {kAlphabet[(group >> 18) & 63],
                                          kAlphabet[(group >> 12) & 63],
                                          left > 1 ? kAlphabet[(group >> 6) & 63] : '=',
                                          left > 2 ? kAlphabet[group & 63] : '='};
        put({quad.data(), quad.size()});
        line += 4;
        if (line == 64) {
            put("\n");
            line = 0;
        }
    }
    // Ends a partly filled last line. A full one has already had its break: 48 bytes make exactly
    // 64 characters and leave line at 0, so no blank line appears before the END marker.
    if (line != 0) put("\n");
    put(end);
    out.resize(at);
    return out;
}

// DER of a decrypted PKCS#8 structure, as clear PKCS#8 PEM.
Result<SecretBytes> p8_to_pem(const PKCS8_PRIV_KEY_INFO* p8) {
    // Starting from null makes i2d allocate the buffer and pass ownership to this function.
    unsigned char* der = nullptr;
    const int length = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
    if (length <= 0) {
        ossl::clear_errors();
        return fail(kDamagedEncryptedKey);
    }
    SecretBytes pem = pem_encode({der, static_cast<std::size_t>(length)}, "PRIVATE KEY");
    // This DER is the clear private key, so it is wiped and not merely freed.
    OPENSSL_clear_free(der, static_cast<std::size_t>(length));
    return pem;
}

// An RSAPrivateKey (PKCS#1) wrapped in a PrivateKeyInfo, as PKCS#8 PEM.
SecretBytes pkcs1_to_pkcs8_pem(ByteView pkcs1) {
    // SEQUENCE { INTEGER 0, SEQUENCE { rsaEncryption, NULL }, OCTET STRING }
    constexpr std::array<std::uint8_t, 18> kPrefix = {0x02, 0x01, 0x00, 0x30, 0x0D, 0x06,
                                                      0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                      0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
    // DER length encoding: one byte below 128, otherwise 0x80 plus the number of length bytes,
    // then the length itself, highest byte first. 300 is 0x012C and becomes 82 01 2C.
    const auto length_octets = [](std::size_t n) {
        std::vector<std::uint8_t> out;
        if (n < 0x80) {
            out.push_back(static_cast<std::uint8_t>(n));
            return out;
        }
        std::vector<std::uint8_t> digits;
        // Collects the bytes lowest first, which is why they are appended through reverse
        // iterators below.
        for (; n != 0; n >>= 8) digits.push_back(static_cast<std::uint8_t>(n));
        out.push_back(static_cast<std::uint8_t>(0x80 | digits.size()));
        out.insert(out.end(), digits.rbegin(), digits.rend());
        return out;
    };
    const auto octet_length = length_octets(pkcs1.size());
    // Content length of the outer SEQUENCE: the fixed prefix, the OCTET STRING tag, its length
    // bytes and the key. A key of 1190 bytes has a 3-byte length, so this is 18 + 1 + 3 + 1190 =
    // 1212.
    const std::size_t inner = kPrefix.size() + 1 + octet_length.size() + pkcs1.size();
    // Has to come after the inner length is known, since the outer length covers the OCTET
    // STRING's own tag and length bytes.
    const auto outer_length = length_octets(inner);
    // Everything before the key itself is public.
    std::vector<std::uint8_t> head{der::kSequence};
    head.insert(head.end(), outer_length.begin(), outer_length.end());
    head.insert(head.end(), kPrefix.begin(), kPrefix.end());
    head.push_back(0x04);  // OCTET STRING
    head.insert(head.end(), octet_length.begin(), octet_length.end());
    // Only this buffer and the PEM made from it receive key bytes, and both are SecretBytes.
    SecretBytes der(head.size() + pkcs1.size());
    const std::span<std::uint8_t> out = der.span();
    std::ranges::copy(head, out.begin());
    std::ranges::copy(pkcs1, out.begin() + static_cast<std::ptrdiff_t>(head.size()));
    return pem_encode(der.view(), "PRIVATE KEY");
}

// Asks for the passphrase once, on first use.
class Passphrase {
public:
    Passphrase(PassphraseSource& source, std::string_view form) : source_(source), form_(form) {}
    Result<void> ask() {
        // The flag is set only once the source has answered, so a failed request is not remembered
        // as an answer. An empty passphrase does count as one.
        if (asked_) return {};
        VESK_ASSIGN_OR_RETURN(value_, source_.passphrase(form_));
        asked_ = true;
        return {};
    }
    const char* data() const noexcept {
        // Gives "" rather than null for an empty passphrase, because OpenSSL's PKCS#12 code treats
        // the two differently. The pointer refers to value_, so it must not outlive this object.
        return value_.empty() ? "" : reinterpret_cast<const char*>(value_.data());
    }
    int size() const noexcept { return static_cast<int>(value_.size()); }

private:
    PassphraseSource& source_;
    std::string_view form_;
    SecretBytes value_;
    bool asked_ = false;
};

// What a bundle's safe bags held, decrypted.
struct BundleContents {
    std::vector<SecretBytes> keys;  // clear PKCS#8 DER
    std::vector<Bytes> certs;       // X.509 DER
};

// Why reading a bundle stopped. load_pkcs12 turns each case into a message, and kWrongPassphrase
// can also lead it to ask for a passphrase and read again.
enum class BagFailure { kWrongPassphrase, kDamaged, kLegacyUnavailable };

using BagResult = std::expected<void, BagFailure>;

// Walks one list of bags and appends the keys and certificates it finds to out. On failure out
// keeps what was read before the bad bag, so a caller that tries again must empty it first.
BagResult read_bags(const STACK_OF(PKCS12_SAFEBAG) * bags, const char* pass, int pass_length,
                    BundleContents& out, int depth = 0) {
    // Bags can nest through safeContentsBag, and the depth comes from the file. Depths 0 to 4 are
    // read and a fifth level of nesting is refused, which bounds the recursion.
    if (depth > 4) return std::unexpected(BagFailure::kDamaged);
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
            case NID_keyBag:
            case NID_pkcs8ShroudedKeyBag: {
                // Owns a decrypted key until the case ends. For a plain keyBag it stays empty and
                // p8 only borrows from the bag, so p8 must not be used after either owner is gone.
                std::unique_ptr<PKCS8_PRIV_KEY_INFO, FreeP8> decrypted;
                const PKCS8_PRIV_KEY_INFO* p8 = nullptr;
                if (PKCS12_SAFEBAG_get_nid(bag) == NID_keyBag) {
                    p8 = PKCS12_SAFEBAG_get0_p8inf(bag);
                } else {
                    const X509_ALGOR* algorithm = nullptr;
                    X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &algorithm, nullptr);
                    OSSL_LIB_CTX* ctx = nullptr;
                    if (needs_legacy(algorithm)) {
                        ctx = legacy_context();
                        if (ctx == nullptr) return std::unexpected(BagFailure::kLegacyUnavailable);
                    }
                    // A null ctx selects the default library context.
                    decrypted.reset(PKCS12_decrypt_skey_ex(bag, pass, pass_length, ctx, nullptr));
                    // Without a missing algorithm to blame, a failed decryption is put down to the
                    // passphrase: a wrong one shows up as bad padding or as bytes that do not
                    // decode.
                    if (!decrypted) {
                        return std::unexpected(unsupported_algorithm_error()
                                                   ? BagFailure::kLegacyUnavailable
                                                   : BagFailure::kWrongPassphrase);
                    }
                    p8 = decrypted.get();
                }
                if (p8 == nullptr) return std::unexpected(BagFailure::kDamaged);
                unsigned char* der = nullptr;
                const int length = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
                if (length <= 0) return std::unexpected(BagFailure::kDamaged);
                out.keys.emplace_back(ByteView{der, static_cast<std::size_t>(length)});
                OPENSSL_clear_free(der, static_cast<std::size_t>(length));
                break;
            }
            case NID_certBag: {
                // Other certificate types are skipped without an error.
                if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;
                ossl::Owned<X509> cert(PKCS12_SAFEBAG_get1_cert(bag));
                if (!cert) return std::unexpected(BagFailure::kDamaged);
                unsigned char* der = nullptr;
                const int length = i2d_X509(cert.get(), &der);
                if (length <= 0) return std::unexpected(BagFailure::kDamaged);
                out.certs.emplace_back(der, der + length);
                OPENSSL_free(der);
                break;
            }
            case NID_safeContentsBag: {
                // Nested bags use the same passphrase and add to the same lists, so the result is
                // flat however the bundle is nested.
                auto nested = read_bags(PKCS12_SAFEBAG_get0_safes(bag), pass, pass_length, out,
                                        depth + 1);
                if (!nested) return nested;
                break;
            }
            default:
                break;  // CRLs and secrets are no business of an identity
        }
    }
    return {};
}

// Opens each safe of the bundle, decrypting it where needed, and lets read_bags sort its contents.
// The passphrase serves both layers, as an encrypted safe may in turn hold separately encrypted
// key bags.
BagResult read_bundle(const PKCS12* p12, const char* pass, int pass_length, BundleContents& out) {
    std::unique_ptr<STACK_OF(PKCS7), FreeAuthsafes> safes(PKCS12_unpack_authsafes(p12));
    if (!safes) return std::unexpected(BagFailure::kDamaged);
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
        std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), FreeBags> bags;
        switch (OBJ_obj2nid(p7->type)) {
            case NID_pkcs7_data:
                bags.reset(PKCS12_unpack_p7data(p7));
                if (!bags) return std::unexpected(BagFailure::kDamaged);
                break;
            case NID_pkcs7_encrypted: {
                // The encrypted content is optional in the PKCS#7 syntax, so a file can parse and
                // still leave these pointers null.
                if (p7->d.encrypted == nullptr || p7->d.encrypted->enc_data == nullptr ||
                    p7->d.encrypted->enc_data->enc_data == nullptr) {
                    return std::unexpected(BagFailure::kDamaged);
                }
                const X509_ALGOR* algorithm = p7->d.encrypted->enc_data->algorithm;
                OSSL_LIB_CTX* ctx = nullptr;
                if (needs_legacy(algorithm)) {
                    ctx = legacy_context();
                    if (ctx == nullptr) return std::unexpected(BagFailure::kLegacyUnavailable);
                }
                // Decrypts and decodes in one step, so a null result covers both bad padding and
                // clear bytes that are not a list of bags. The argument 1 has OpenSSL wipe its
                // decrypted buffer after decoding.
                bags.reset(static_cast<STACK_OF(PKCS12_SAFEBAG)*>(PKCS12_item_decrypt_d2i_ex(
                    algorithm, ASN1_ITEM_rptr(PKCS12_SAFEBAGS), pass, pass_length,
                    p7->d.encrypted->enc_data->enc_data, 1, ctx, nullptr)));
                if (!bags) {
                    return std::unexpected(unsupported_algorithm_error()
                                               ? BagFailure::kLegacyUnavailable
                                               : BagFailure::kWrongPassphrase);
                }
                break;
            }
            default:
                return std::unexpected(BagFailure::kDamaged);  // public-key protected safes
        }
        if (auto read = read_bags(bags.get(), pass, pass_length, out); !read) return read;
    }
    return {};
}

// The bundle's certificate for its key: the one whose public key is the
// key's, else its only certificate (a later check then reports the
// mismatch), else none.
std::optional<Bytes> certificate_for(const BundleContents& contents) {
    if (contents.certs.empty()) return std::nullopt;
    // Needs at least one key: load_pkcs12 rejects a bundle without keys before it calls this.
    const unsigned char* key_at = contents.keys.front().data();
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, FreeP8> p8(d2i_PKCS8_PRIV_KEY_INFO(
        nullptr, &key_at, static_cast<long>(contents.keys.front().size())));
    ossl::Owned<EVP_PKEY> key(p8 ? EVP_PKCS82PKEY(p8.get()) : nullptr);
    // When the key cannot be turned into an EVP_PKEY there is nothing to compare, and the choice
    // falls to the single-certificate rule below.
    if (key) {
        for (const Bytes& der : contents.certs) {
            const unsigned char* at = der.data();
            ossl::Owned<X509> cert(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
            // Compared with 1 because EVP_PKEY_eq returns negative values for keys of different
            // types, which would count as true. In a bundle with a user certificate and two CA
            // certificates, this picks the user's, whatever the order.
            if (cert && EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()) == 1) return der;
        }
    }
    ossl::clear_errors();
    if (contents.certs.size() == 1) return contents.certs.front();
    return std::nullopt;
}

// Settles the passphrase against the MAC first, then decrypts the safes, then insists on exactly
// one key. The passphrase object lives for the whole function because pass may point into it.
Result<UserKey> load_pkcs12(PKCS12* p12, PassphraseSource& source) {
    Passphrase passphrase(source, kFormPkcs12);
    // Bundles exported without a password carry a MAC under the empty one,
    // written as an empty string or as no string at all: neither is asked for.
    const char* pass = "";
    int pass_length = 0;
    const bool has_mac = PKCS12_mac_present(p12) == 1;
    if (has_mac) {
        bool empty = false;
        // The two candidates derive different keys: "" is encoded as a two-byte terminator, null
        // as no bytes at all. The one that fits the MAC is kept in pass, so decryption uses the
        // same form.
        for (const char* candidate : {"", static_cast<const char*>(nullptr)}) {
            if (PKCS12_verify_mac(p12, candidate, 0) == 1) {
                pass = candidate;
                empty = true;
                break;
            }
        }
        // Clears what the trial runs left behind. The mismatch test below relies on an empty queue
        // before the real passphrase is checked.
        ossl::clear_errors();
        if (!empty) {
            VESK_TRY(passphrase.ask());
            if (PKCS12_verify_mac(p12, passphrase.data(), passphrase.size()) != 1) {
                // A MAC that differs raises nothing; one that cannot be
                // computed (an unknown algorithm, a broken field) does.
                const bool mismatch = ERR_peek_last_error() == 0;
                ossl::clear_errors();
                return fail(mismatch ? kWrongPassphrase : kDamagedPkcs12);
            }
            pass = passphrase.data();
            pass_length = passphrase.size();
        }
    }
    BundleContents contents;
    auto read = read_bundle(p12, pass, pass_length, contents);
    // With a MAC present the passphrase has already been checked, so asking again is only for
    // bundles without one.
    if (!read && read.error() == BagFailure::kWrongPassphrase && !has_mac) {
        // No MAC to check a passphrase against: the empty one failed, so ask.
        contents = {};
        VESK_TRY(passphrase.ask());
        read = read_bundle(p12, passphrase.data(), passphrase.size(), contents);
    }
    ossl::clear_errors();
    if (!read) {
        switch (read.error()) {
            case BagFailure::kWrongPassphrase: return fail(kWrongPassphrase);
            case BagFailure::kLegacyUnavailable: return fail(kPkcs12LegacyUnavailable);
            case BagFailure::kDamaged: return fail(kDamagedPkcs12);
        }
    }
    if (contents.keys.empty()) return fail(kPkcs12NoKey);
    if (contents.keys.size() > 1) return fail(kPkcs12ManyKeys);
    UserKey key{.key_pem = pem_encode(contents.keys.front().view(), "PRIVATE KEY"),
                .cert_pem = std::nullopt};
    if (auto der = certificate_for(contents)) {
        // The encoder returns SecretBytes, but a certificate is public, so it is copied into plain
        // Bytes.
        const SecretBytes pem = pem_encode(*der, "CERTIFICATE");
        key.cert_pem = Bytes(pem.view().begin(), pem.view().end());
    }
    return key;
}

// An EncryptedPrivateKeyInfo (DER), decrypted into clear PKCS#8 PEM.
Result<SecretBytes> decrypt_pkcs8(ByteView der, PassphraseSource& source) {
    const unsigned char* at = der.data();
    std::unique_ptr<X509_SIG, FreeSig> sig(
        d2i_X509_SIG(nullptr, &at, static_cast<long>(der.size())));
    // d2i moves the pointer past what it parsed. Stopping short of the end means extra bytes after
    // the structure, which counts as damage.
    if (!sig || at != der.data() + der.size()) {
        ossl::clear_errors();
        return fail(kDamagedEncryptedKey);
    }
    const X509_ALGOR* algorithm = nullptr;
    X509_SIG_get0(sig.get(), &algorithm, nullptr);
    OSSL_LIB_CTX* ctx = nullptr;
    // Checked before the passphrase is requested, so the user is not asked for one that could not
    // be used.
    if (needs_legacy(algorithm)) {
        ctx = legacy_context();
        if (ctx == nullptr) return fail(kEncryptedKeyUnsupported);
    }
    Passphrase passphrase(source, kFormEncryptedKey);
    VESK_TRY(passphrase.ask());
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, FreeP8> p8(
        PKCS8_decrypt_ex(sig.get(), passphrase.data(), passphrase.size(), ctx, nullptr));
    if (!p8) return fail(unsupported_algorithm_error() ? kEncryptedKeyUnsupported : kWrongPassphrase);
    return p8_to_pem(p8.get());
}

// Hands the stored passphrase to PEM_do_header.
int pem_passphrase(char* buffer, int size, int /*rwflag*/, void* user) {
    const auto* passphrase = static_cast<const Passphrase*>(user);
    // Refuses a passphrase that does not fit rather than cutting it short. PEM_do_header takes the
    // negative result as a failure, which decrypt_legacy_pem reports as a wrong passphrase.
    if (passphrase->size() > size) return -1;
    std::memcpy(buffer, passphrase->data(), static_cast<std::size_t>(passphrase->size()));
    return passphrase->size();
}

// A legacy encrypted PEM key ("Proc-Type: 4,ENCRYPTED" and "DEK-Info"),
// decrypted into clear PKCS#8 PEM.
Result<SecretBytes> decrypt_legacy_pem(std::string_view block, PassphraseSource& source) {
    Bio bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
    if (!bio) return fail(kDamagedEncryptedKey);
    PemBlock pem;
    if (PEM_read_bio(bio.get(), &pem.name, &pem.header, &pem.data, &pem.length) != 1) {
        ossl::clear_errors();
        return fail(kDamagedEncryptedKey);
    }
    EVP_CIPHER_INFO cipher{};
    // OpenSSL also reports success when there is no encryption header, leaving the cipher null.
    // Here the block was taken for an encrypted one, so that counts as damage.
    if (PEM_get_EVP_CIPHER_INFO(pem.header, &cipher) != 1 || cipher.cipher == nullptr) {
        // The reason is read before the queue is cleared; the two outcomes need different
        // messages.
        const bool missing = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_UNSUPPORTED_ENCRYPTION;
        ossl::clear_errors();
        return fail(missing ? kEncryptedKeyUnsupported : kDamagedEncryptedKey);
    }
    Passphrase passphrase(source, kFormEncryptedKey);
    VESK_TRY(passphrase.ask());
    // Decrypts pem.data in place and lowers pem.length to the size without padding, so the view of
    // the clear key must be made after this call.
    if (PEM_do_header(&cipher, pem.data, &pem.length, pem_passphrase, &passphrase) != 1) {
        return fail(unsupported_algorithm_error() ? kEncryptedKeyUnsupported : kWrongPassphrase);
    }
    const ByteView clear{pem.data, static_cast<std::size_t>(pem.length)};
    // A wrong passphrase passes the padding check once in 256 tries or so and
    // leaves noise: one DER element spanning the block tells the two apart.
    der::Reader reader(clear);
    if (!reader.get_element(der::kSequence) || !reader.expect_end()) return fail(kWrongPassphrase);
    // An RSA PRIVATE KEY body is a bare PKCS#1 structure and needs the PKCS#8 wrapper. The other
    // label that load_user_key sends here is PRIVATE KEY, whose body is PKCS#8 already and only
    // needs new PEM text.
    if (std::string_view(pem.name) == "RSA PRIVATE KEY") return pkcs1_to_pkcs8_pem(clear);
    return pem_encode(clear, "PRIVATE KEY");
}

// A PEM block in a text: its label and where it starts and ends (after its
// END line's line break, when there is one).
struct Block {
    std::string_view label;
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Lists the blocks in file order, without overlap. A malformed or unclosed block ends the search,
// and the blocks found before it are kept.
std::vector<Block> find_blocks(std::string_view text) {
    constexpr std::string_view kBegin = "-----BEGIN ";
    constexpr std::string_view kDashes = "-----";
    std::vector<Block> blocks;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t start = text.find(kBegin, at);
        if (start == std::string_view::npos) break;
        // A marker counts only at the start of the text or of a line; one in the middle of a line
        // is stepped over.
        if (start != 0 && text[start - 1] != '\n') {
            at = start + kBegin.size();
            continue;
        }
        const std::size_t label_at = start + kBegin.size();
        const std::size_t label_end = text.find(kDashes, label_at);
        const std::size_t line_end = text.find('\n', label_at);
        // The closing dashes must be on the BEGIN line itself. Without a line break line_end is
        // npos, the largest value, so the comparison does not trigger.
        if (label_end == std::string_view::npos || label_end > line_end) break;
        const std::string_view label = text.substr(label_at, label_end - label_at);
        // The END line must repeat the label, so an END with a different label does not close the
        // block.
        const std::string end_line = "-----END " + std::string(label) + "-----";
        const std::size_t end_at = text.find(end_line, label_end);
        if (end_at == std::string_view::npos) break;
        std::size_t stop = end_at + end_line.size();
        // Takes in a CRLF or a bare LF, so that a block cut out of the text keeps its final line
        // break.
        if (stop < text.size() && text[stop] == '\r') ++stop;
        if (stop < text.size() && text[stop] == '\n') ++stop;
        blocks.push_back({label, start, stop});
        at = stop;
    }
    return blocks;
}

bool is_key_label(std::string_view label) noexcept {
    return label == "PRIVATE KEY" || label == "RSA PRIVATE KEY" || label == "ENCRYPTED PRIVATE KEY";
}

// The DER body of the PEM block `block` (headers allowed), or nothing.
std::optional<Bytes> block_der(std::string_view block) {
    Bio bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
    if (!bio) return std::nullopt;
    PemBlock pem;
    if (PEM_read_bio(bio.get(), &pem.name, &pem.header, &pem.data, &pem.length) != 1) {
        ossl::clear_errors();
        return std::nullopt;
    }
    // Copied out because PemBlock frees its buffer on return. No decryption happens here: for an
    // ENCRYPTED PRIVATE KEY block the result is still the encrypted structure.
    return Bytes(pem.data, pem.data + pem.length);
}

// Returns the bundle only if it fills the whole input, else null. This is a probe where failure is
// an ordinary answer, so the errors it raises are cleared. No passphrase is needed, as the outer
// structure of a bundle is not encrypted.
std::unique_ptr<PKCS12, FreePkcs12> parse_pkcs12(ByteView bytes) {
    const unsigned char* at = bytes.data();
    std::unique_ptr<PKCS12, FreePkcs12> p12(
        d2i_PKCS12(nullptr, &at, static_cast<long>(bytes.size())));
    ossl::clear_errors();
    if (p12 && at != bytes.data() + bytes.size()) p12.reset();
    return p12;
}

bool is_encrypted_pkcs8_der(ByteView bytes) {
    const unsigned char* at = bytes.data();
    std::unique_ptr<X509_SIG, FreeSig> sig(
        d2i_X509_SIG(nullptr, &at, static_cast<long>(bytes.size())));
    ossl::clear_errors();
    return sig && at == bytes.data() + bytes.size();
}

std::unique_ptr<PKCS8_PRIV_KEY_INFO, FreeP8> parse_clear_pkcs8_der(ByteView bytes) {
    const unsigned char* at = bytes.data();
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, FreeP8> p8(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &at, static_cast<long>(bytes.size())));
    ossl::clear_errors();
    if (p8 && at != bytes.data() + bytes.size()) p8.reset();
    return p8;
}

// A SEQUENCE with a long-form length: every key, bundle and certificate, and
// never a text (a text starting with "0" has a printable character next).
bool binary_der(ByteView bytes) noexcept {
    // The top bit of the second byte marks a length of 128 or more, as in 30 82 04 BC. Printable
    // ASCII stays below 0x80. The size test comes first, so short input is not read past its end.
    return bytes.size() > 2 && bytes[0] == der::kSequence && (bytes[1] & 0x80) != 0;
}

std::string_view as_text(ByteView bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// The first block with a key label is used, and the first CERTIFICATE block goes along with it.
// The passphrase source is consulted only on the paths that decrypt.
Result<UserKey> load_user_key(ByteView file_bytes, PassphraseSource& passphrases) {
    const std::string_view text = as_text(file_bytes);
    const std::vector<Block> blocks = find_blocks(text);
    const auto key_block = std::ranges::find_if(blocks, [](const Block& b) {
        return is_key_label(b.label);
    });
    if (key_block != blocks.end()) {
        UserKey key;
        const auto cert_block = std::ranges::find_if(blocks, [](const Block& b) {
            return b.label == "CERTIFICATE";
        });
        if (cert_block != blocks.end()) {
            const std::string_view cert = text.substr(cert_block->begin, cert_block->end - cert_block->begin);
            key.cert_pem = Bytes(cert.begin(), cert.end());
        }
        const std::string_view block = text.substr(key_block->begin, key_block->end - key_block->begin);
        const bool encrypted_legacy =
            key_block->label != "ENCRYPTED PRIVATE KEY" &&
            block.substr(0, block.find("\n\n")).find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
        if (key_block->label == "ENCRYPTED PRIVATE KEY") {
            auto der = block_der(block);
            if (!der) return fail(kDamagedEncryptedKey);
            VESK_ASSIGN_OR_RETURN(key.key_pem, decrypt_pkcs8(*der, passphrases));
        } else if (encrypted_legacy) {
            VESK_ASSIGN_OR_RETURN(key.key_pem, decrypt_legacy_pem(block, passphrases));
        } else if (key_block->begin == 0 && blocks.size() == 1) {
            // A clear key as the loader has always read it: untouched.
            key.key_pem = SecretBytes(file_bytes);
        } else {
            // The file holds more than the key, such as a certificate or leading text, so only the
            // key's own block is handed on.
            key.key_pem = SecretBytes(as_bytes(block));
        }
        return key;
    }
    // The trials do not compete for the same input: an encrypted key opens with its algorithm
    // SEQUENCE, a clear one with a version INTEGER, and a bundle has a content SEQUENCE where a
    // clear key has its algorithm.
    if (blocks.empty() && binary_der(file_bytes)) {
        if (auto p12 = parse_pkcs12(file_bytes)) return load_pkcs12(p12.get(), passphrases);
        if (is_encrypted_pkcs8_der(file_bytes)) {
            VESK_ASSIGN_OR_RETURN(auto pem, decrypt_pkcs8(file_bytes, passphrases));
            return UserKey{.key_pem = std::move(pem), .cert_pem = std::nullopt};
        }
        if (auto p8 = parse_clear_pkcs8_der(file_bytes)) {
            VESK_ASSIGN_OR_RETURN(auto pem, p8_to_pem(p8.get()));
            return UserKey{.key_pem = std::move(pem), .cert_pem = std::nullopt};
        }
        // Binary DER of some other kind ends here, for instance a bare PKCS#1 key or a
        // certificate.
        return fail(kUnknownDerKey);
    }
    // Anything else goes to the key loader as it is, for its own messages.
    return UserKey{.key_pem = SecretBytes(file_bytes), .cert_pem = std::nullopt};
}

Result<Bytes> load_user_cert(ByteView file_bytes) {
    const std::vector<Block> blocks = find_blocks(as_text(file_bytes));
    if (!blocks.empty()) {
        // Any block without a key label is enough to pass, whatever that label is. Only a file
        // made up of key blocks alone is turned down.
        const bool has_cert = std::ranges::any_of(blocks, [](const Block& b) {
            return !is_key_label(b.label);
        });
        if (!has_cert) return fail(kCertIsKey);
        return Bytes(file_bytes.begin(), file_bytes.end());
    }
    if (binary_der(file_bytes)) {
        // A bundle is also binary DER and would otherwise be wrapped as a certificate below, so it
        // is recognised first and gets its own message.
        if (parse_pkcs12(file_bytes)) return fail(kCertIsPkcs12);
        // The bytes are put under the CERTIFICATE label without being parsed here.
        const SecretBytes pem = pem_encode(file_bytes, "CERTIFICATE");
        return Bytes(pem.view().begin(), pem.view().end());
    }
    // Neither PEM nor binary DER, an empty file included: returned as it came.
    return Bytes(file_bytes.begin(), file_bytes.end());
}

// The first call may load the providers as a side effect; after that the answer stays the same for
// the life of the process.
bool legacy_provider_available() noexcept { return legacy_context() != nullptr; }

}  // namespace vesk::identities
