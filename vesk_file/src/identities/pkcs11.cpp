/*
 * Uses an RSA private key that stays on a PKCS#11 token, named by a pkcs11: URI. Uri::parse splits
 * the URI into optional attributes, and TokenKey::open uses them to load the module, pick the
 * token, log in and find one private key with its public half and certificate. Signing and
 * unwrapping then borrow a session from a pool kept in State, run one token operation and give the
 * session back or close it. One session stays open for the life of the key to hold the login.
 * Without the PKCS#11 headers the URI is still parsed, but opening a key fails.
 */
#include "vesk_file/pkcs11.hpp"

#ifndef VESK_HAVE_PKCS11
// A build that does not define the macro gets the variant that opens no token; the value also
// decides what supported() answers.
#define VESK_HAVE_PKCS11 0
#endif

#if VESK_HAVE_PKCS11
#include <dlfcn.h>
#endif

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#if VESK_HAVE_PKCS11
#include <p11-kit/pkcs11.h>
#endif

#include "ciphers/aes256.hpp"
#include "vesk_file/util/random.hpp"

namespace vesk::pkcs11 {
namespace {

// ---- the URI ----

int hex_value(char c) noexcept {
    // Gives 0 to 15, or -1 for a character that is not a hex digit; percent_decode uses the same
    // -1 for an escape cut short.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Turns each %XX into one byte and copies the rest as it stands, so a '+' stays a '+'. The result
// can hold any byte value, zero included.
Result<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text. In "a%4" the '%' is at 1 and 1 + 2 is not below 3,
        // so the escape is refused without reading past the end.
        const int high = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
        if (high < 0 || low < 0) return fail("escape % inválido em ", text);
        // For "%4A" this is 4 * 16 + 10 = 74, the letter J. The two digits are skipped below and
        // the loop's own step skips the '%'.
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// Sets `slot` from `value` unless an earlier attribute did.
Result<void> set_once(std::optional<std::string>& slot, std::string_view name, std::string_view value) {
    // Tests whether the slot is set, not whether it has text: "token=;token=A" is refused too, as
    // the first one stored an empty string.
    if (slot) return fail("atributo repetido: ", name);
    VESK_ASSIGN_OR_RETURN(slot, percent_decode(value));
    return {};
}

// Stores one attribute from the part before '?'. The values are decoded only here, after
// splitting, so an escaped ';' (%3B) can be part of a value.
Result<void> path_attribute(Uri& uri, std::string_view name, std::string_view value) {
    if (name == "token") return set_once(uri.token, name, value);
    if (name == "manufacturer") return set_once(uri.manufacturer, name, value);
    if (name == "serial") return set_once(uri.serial, name, value);
    if (name == "model") return set_once(uri.model, name, value);
    if (name == "object") return set_once(uri.object, name, value);
    if (name == "type") return set_once(uri.type, name, value);
    if (name == "id") {
        if (uri.id) return fail("atributo repetido: ", name);
        VESK_ASSIGN_OR_RETURN(auto id, percent_decode(value));
        // The id is binary, so it is kept as bytes: "%01%02" becomes the two bytes 1 and 2.
        uri.id = Bytes(id.begin(), id.end());
        return {};
    }
    // A name not listed above is accepted and ignored, and its value is not even decoded.
    return {};
}

// Stores one attribute from the part after '?'. A PIN written in the URI itself is refused;
// pin-source only names where to read it. Other names are ignored.
Result<void> query_attribute(Uri& uri, std::string_view name, std::string_view value) {
    if (name == "module-path") return set_once(uri.module_path, name, value);
    if (name == "pin-source") return set_once(uri.pin_source, name, value);
    if (name == "pin-value") return fail(kPinInUri);
    return {};
}

// Hands each name=value item of `text` to `attribute` and stops at the first one that fails.
// Attributes set before the failure stay in `uri`, which the caller then discards.
template <class Attribute>
Result<void> split_attributes(std::string_view text, char separator, Uri& uri, Attribute attribute) {
    while (!text.empty()) {
        // find gives npos for the last item; the minimum turns that into the end of the text. The
        // same bound below keeps the removal of the separator from going past the end.
        const std::size_t end = std::min(text.find(separator), text.size());
        const std::string_view item = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        // Doubled or trailing separators do no harm: "token=A;;id=%01;" gives two items.
        if (item.empty()) continue;
        const std::size_t equals = item.find('=');
        // The name must not be empty, but the value may be. Only the first '=' divides, so
        // "object=a=b" has the value "a=b".
        if (equals == std::string_view::npos || equals == 0) {
            return fail("atributo sem valor: ", item);
        }
        VESK_TRY(attribute(uri, item.substr(0, equals), item.substr(equals + 1)));
    }
    return {};
}

#if VESK_HAVE_PKCS11

// ---- the module ----

std::string rv_text(std::string_view function, CK_RV rv) {
    // A blank, "0x", at most 16 digits for a 64-bit code and the final zero make 20 characters, so
    // 32 are enough. CKR_PIN_INCORRECT, for example, ends the message with " 0x000000A0".
    std::array<char, 32> code{};
    static_cast<void>(std::snprintf(code.data(), code.size(), " 0x%08lX", static_cast<unsigned long>(rv)));
    return std::string(kTokenError) + std::string(function) + code.data();
}

// A module loaded and initialised once per path, for as long as a key uses it.
class Module {
public:
    // The map holds weak pointers, so it does not keep a module alive: when the last key using a
    // path goes, the module is unloaded and the next call loads it afresh. The mutex is held
    // throughout, so two threads asking for one path at once cannot both initialise it.
    static Result<std::shared_ptr<Module>> load(const std::string& path) {
        static std::mutex mutex;
        static std::map<std::string, std::weak_ptr<Module>> loaded;
        const std::lock_guard lock(mutex);
        if (auto module = loaded[path].lock()) return module;
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = dlerror();
            // dlerror may have nothing to say; the path then stands in for the reason.
            return fail(kModuleNotLoaded, why != nullptr ? std::string_view(why) : path);
        }
        // From here the Module owns the handle: if initialise fails, its destructor closes the
        // library. The map is filled only after success, so a failed load is tried again next
        // time.
        auto module = std::shared_ptr<Module>(new Module(handle));
        VESK_TRY(module->initialise(path));
        loaded[path] = module;
        return module;
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    ~Module() {
        // C_Finalize must run before dlclose, as functions_ points into the library. It is skipped
        // when this object did not do the initialising, since finalising would end the module for
        // whoever did.
        if (finalise_ && functions_ != nullptr) functions_->C_Finalize(nullptr);
        dlclose(handle_);
    }
    // Lets callers write module->C_Sign(...). The pointer is not null in a Module that load
    // returned, because initialise fails without a function list.
    CK_FUNCTION_LIST* operator->() const noexcept { return functions_; }

private:
    explicit Module(void* handle) noexcept : handle_(handle) {}
    Result<void> initialise(const std::string& path) {
        CK_C_GetFunctionList get_list = nullptr;
        void* symbol = dlsym(handle_, "C_GetFunctionList");
        static_assert(sizeof symbol == sizeof get_list);
        // dlsym gives an object pointer, which C++ does not promise to convert to a function
        // pointer; the bytes are copied instead, after the assertion that both have the same size.
        // A missing symbol arrives as null and is caught below.
        std::memcpy(&get_list, &symbol, sizeof get_list);
        if (get_list == nullptr || get_list(&functions_) != CKR_OK || functions_ == nullptr) {
            functions_ = nullptr;
            return fail(kModuleNotLoaded, path + ": sem C_GetFunctionList");
        }
        // The module may be called from several threads; it uses the
        // system's locks.
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        const CK_RV rv = functions_->C_Initialize(&args);
        // Another part of the process may have initialised it already; it
        // then finalises it too.
        if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) return {};
        if (rv != CKR_OK) return fail(rv_text("C_Initialize", rv));
        // Set only once C_Initialize has succeeded here; it gives the destructor the duty to call
        // C_Finalize.
        finalise_ = true;
        return {};
    }
    void* handle_;
    CK_FUNCTION_LIST* functions_ = nullptr;
    bool finalise_ = false;
};

// A blank-padded fixed-width field of CK_TOKEN_INFO, without its padding.
std::string_view padded(const unsigned char* field, std::size_t width) {
    // The view points into the caller's structure and is valid only while that exists. Only
    // trailing padding goes; blanks inside a label stay.
    std::string_view text(reinterpret_cast<const char*>(field), width);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.remove_suffix(1);
    return text;
}

// An attribute missing from the URI matches every token, so a URI with none of the four accepts
// any. Those given must all match exactly, case included: "token=CARD" matches a 32-byte label of
// CARD and 28 blanks.
bool token_matches(const Uri& uri, const CK_TOKEN_INFO& info) {
    const auto same = [](const std::optional<std::string>& wanted, const unsigned char* field,
                         std::size_t width) {
        return !wanted || *wanted == padded(field, width);
    };
    return same(uri.token, info.label, sizeof info.label) &&
           same(uri.manufacturer, info.manufacturerID, sizeof info.manufacturerID) &&
           same(uri.serial, info.serialNumber, sizeof info.serialNumber) &&
           same(uri.model, info.model, sizeof info.model);
}

// Reads the PIN from the first line of a file, named with or without "file:". Later lines are
// ignored, and an empty file gives an empty PIN.
Result<SecretBytes> read_pin_source(const std::string& source) {
    std::string_view path = source;
    if (path.starts_with("file:")) path.remove_prefix(5);
    std::ifstream in{std::string(path), std::ios::binary};
    if (!in) return fail(kPinSourceUnreadable, source);
    std::string line;
    std::getline(in, line);
    // getline drops only the '\n', so a file with Windows line ends would otherwise add a '\r' to
    // the PIN.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    SecretBytes pin(as_bytes(line));
    // An ordinary string does not clear its memory when freed, so this copy of the PIN is wiped by
    // hand once SecretBytes has been built from it.
    OPENSSL_cleanse(line.data(), line.size());
    return pin;
}

// The bytes of one attribute of `object`, or nothing when the token has none
// to give.
std::optional<Bytes> attribute(const Module& module, CK_SESSION_HANDLE session,
                               CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    // The first call has a null pointer and only asks for the length; the second fills a buffer of
    // that size. The final resize follows the length the second call reported, which may be
    // shorter.
    CK_ATTRIBUTE query{type, nullptr, 0};
    if (module->C_GetAttributeValue(session, object, &query, 1) != CKR_OK ||
        query.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        return std::nullopt;
    }
    Bytes value(query.ulValueLen);
    query.pValue = value.data();
    if (module->C_GetAttributeValue(session, object, &query, 1) != CKR_OK) return std::nullopt;
    value.resize(query.ulValueLen);
    return value;
}

// Up to `limit` objects matching `match`.
Result<std::vector<CK_OBJECT_HANDLE>> find(const Module& module, CK_SESSION_HANDLE session,
                                           std::vector<CK_ATTRIBUTE>& match, CK_ULONG limit) {
    CK_RV rv = module->C_FindObjectsInit(session, match.data(), match.size());
    if (rv != CKR_OK) return fail(rv_text("C_FindObjectsInit", rv));
    std::vector<CK_OBJECT_HANDLE> found(limit);
    CK_ULONG count = 0;
    rv = module->C_FindObjects(session, found.data(), limit, &count);
    // Called before the result is looked at: the search would otherwise stay active on the session
    // after a failure, and a session can have only one at a time.
    module->C_FindObjectsFinal(session);
    if (rv != CKR_OK) return fail(rv_text("C_FindObjects", rv));
    found.resize(count);
    return found;
}

// SEQUENCE { SEQUENCE { id-sha256, NULL }, OCTET STRING (32) }, before the digest.
constexpr std::array<std::uint8_t, 19> kSha256DigestInfo = {
    0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
// PKCS#1 v1.5 padding takes at least 11 bytes, and the prefix and digest take 19 + 32 = 51, which
// makes 62.
constexpr std::size_t kMinSignatureKeySize = 62;
constexpr std::size_t kMaterialSize = ciphers::Aes256::kMaterialSize;
constexpr std::string_view kRejectionLabel = "vesk token implicit rejection";

// 44 bytes from HMAC-SHA256 under `key`: one block over the ciphertext as
// the derivation key, then counter blocks, as the software key does it.
bool rejection_material(ByteView key, ByteView c, std::span<std::uint8_t> out) {
    // The same key and ciphertext always give the same output. For 44 bytes the loop runs twice:
    // counter 1 gives 32 bytes and counter 2 the last 12. Each input is the counter as two
    // big-endian bytes, then the label. Both work buffers are wiped on success and failure alike.
    std::array<std::uint8_t, 32> kdk{};
    std::array<std::uint8_t, 32> block{};
    std::size_t length = 0;
    bool ok = EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                        c.data(), c.size(), kdk.data(), kdk.size(), &length) != nullptr;
    for (std::size_t at = 0, counter = 1; ok && at < out.size(); at += block.size(), ++counter) {
        Bytes input{static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
        input.insert(input.end(), kRejectionLabel.begin(), kRejectionLabel.end());
        ok = EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, kdk.data(), kdk.size(),
                       input.data(), input.size(), block.data(), block.size(), &length) != nullptr;
        const std::size_t piece = std::min(block.size(), out.size() - at);
        std::copy_n(block.begin(), piece, out.begin() + static_cast<std::ptrdiff_t>(at));
    }
    OPENSSL_cleanse(kdk.data(), kdk.size());
    OPENSSL_cleanse(block.data(), block.size());
    return ok;
}

// C_Decrypt's answers that say the token, the session or the login is
// unusable, whatever the data: these fail the operation. CKR_DEVICE_ERROR
// and CKR_FUNCTION_FAILED are left out on purpose: some cards answer a bad
// padding with them, and failing on them would tell the padding apart.
bool token_gone(CK_RV rv) noexcept {
    switch (rv) {
        case CKR_DEVICE_REMOVED:
        case CKR_TOKEN_NOT_PRESENT:
        case CKR_SESSION_CLOSED:
        case CKR_SESSION_HANDLE_INVALID:
        case CKR_USER_NOT_LOGGED_IN:
        case CKR_PIN_EXPIRED:
        case CKR_KEY_HANDLE_INVALID:
        case CKR_OPERATION_NOT_INITIALIZED:
        // The output buffer given to C_Decrypt is as long as the modulus, more than any PKCS#1
        // v1.5 message needs, so this answer does not depend on the data.
        case CKR_BUFFER_TOO_SMALL:
        case CKR_CRYPTOKI_NOT_INITIALIZED:
        case CKR_HOST_MEMORY:
        case CKR_DEVICE_MEMORY:
        case CKR_FUNCTION_CANCELED:
            return true;
        // CKR_OK comes here too, along with all the codes that may describe the padding;
        // unwrap_key_material tells those two apart without reporting it.
        default:
            return false;
    }
}

// Each 48 bytes become one line of 64 characters; the 65th place in `line` is for the zero
// EVP_EncodeBlock adds. As 48 is a multiple of 3, '=' can appear only on the last line. 100 bytes
// give lines of 64, 64 and 8 characters.
SecretBytes pem_of_certificate(ByteView der) {
    std::string text = "-----BEGIN CERTIFICATE-----\n";
    std::array<unsigned char, 65> line{};
    for (std::size_t at = 0; at < der.size(); at += 48) {
        const std::size_t piece = std::min<std::size_t>(48, der.size() - at);
        const int written = EVP_EncodeBlock(line.data(), der.data() + at, static_cast<int>(piece));
        text.append(reinterpret_cast<const char*>(line.data()), static_cast<std::size_t>(written));
        text += '\n';
    }
    text += "-----END CERTIFICATE-----\n";
    return SecretBytes(as_bytes(text));
}

#endif  // VESK_HAVE_PKCS11

}  // namespace

// Parses the path attributes, then the query ones, into one Uri. It touches no token, so it works
// the same in either build.
Result<Uri> Uri::parse(std::string_view text) {
    constexpr std::string_view kScheme = "pkcs11:";
    if (!is_uri(text)) return fail(kBadUri, "falta o prefixo pkcs11:");
    text.remove_prefix(kScheme.size());
    // Only the first '?' divides, and without one the whole text is the path.
    // "pkcs11:token=A?pin-source=file:p" gives the path "token=A" and the query
    // "pin-source=file:p".
    const std::size_t question = std::min(text.find('?'), text.size());
    Uri uri;
    auto path = split_attributes(text.substr(0, question), ';', uri, path_attribute);
    // An error that already begins with kBadUri is passed on as it is, so the prefix does not
    // appear twice.
    if (!path) return path.error().starts_with(kBadUri) ? fail(path.error()) : fail(kBadUri, path.error());
    if (question < text.size()) {
        auto query = split_attributes(text.substr(question + 1), '&', uri, query_attribute);
        if (!query) {
            return query.error().starts_with(kBadUri) ? fail(query.error())
                                                      : fail(kBadUri, query.error());
        }
    }
    return uri;
}

// The comparison is case-sensitive: "PKCS11:" is not recognised.
bool is_uri(std::string_view text) noexcept { return text.starts_with("pkcs11:"); }

bool supported() noexcept { return VESK_HAVE_PKCS11 != 0; }

#if VESK_HAVE_PKCS11


// What an open key owns. The destructor's body closes the sessions while `module` still holds the
// library; only afterwards are the members released. An early return from open relies on this too,
// so each resource is stored here as soon as it is obtained.
struct TokenKey::State {
    std::shared_ptr<Module> module;
    CK_SLOT_ID slot = 0;
    CK_OBJECT_HANDLE key = 0;
    // Keeps the login alive: closed last, with the key.
    CK_SESSION_HANDLE login_session = 0;
    std::unique_ptr<const ciphers::RsaPublic> public_key;  // set before the key is handed out
    std::optional<Bytes> certificate_pem;
    // Drawn at random when the key is opened: the HMAC key of implicit rejection.
    SecretBytes rejection_key{32};

    std::mutex mutex;
    std::vector<CK_SESSION_HANDLE> idle;  // guarded by mutex

    ~State() {
        // The module is null when loading it failed; no session can have been opened then.
        if (!module) return;
        for (const CK_SESSION_HANDLE session : idle) (*module)->C_CloseSession(session);
        if (login_session != 0) (*module)->C_CloseSession(login_session);
    }

    // A session for one operation, this thread's alone until given back.
    Result<CK_SESSION_HANDLE> borrow() {
        {
            // The lock covers only the pool, not the opening of a session, so a slow token does
            // not hold up threads that are giving sessions back. The pool grows to the largest
            // number of operations that ran at once.
            const std::lock_guard lock(mutex);
            if (!idle.empty()) {
                const CK_SESSION_HANDLE session = idle.back();
                idle.pop_back();
                return session;
            }
        }
        CK_SESSION_HANDLE session = 0;
        // A new session needs no login of its own: in PKCS#11 the login belongs to the
        // application's sessions on the token as a whole, and login_session keeps it in force.
        const CK_RV rv = (*module)->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
        if (rv != CKR_OK) return fail(rv_text("C_OpenSession", rv));
        return session;
    }
    // The session must have no operation in progress, or the next borrower's C_SignInit or
    // C_DecryptInit would be refused.
    void give_back(CK_SESSION_HANDLE session) {
        const std::lock_guard lock(mutex);
        idle.push_back(session);
    }
    // A session whose call failed for a reason other than the data is
    // closed rather than reused: it may be broken.
    void drop(CK_SESSION_HANDLE session) { (*module)->C_CloseSession(session); }
};

TokenKey::TokenKey(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
TokenKey::~TokenKey() = default;

// The order matters: the token is chosen before the session, and the login comes before the
// search, since private objects are not visible without it. Any failure returns at once, and
// State's destructor closes what was opened so far.
Result<std::shared_ptr<TokenKey>> TokenKey::open(const Uri& uri, identities::PassphraseSource& pins,
                                                 std::string_view module_path) {
    auto state = std::make_unique<State>();
    // A module-path in the URI takes precedence over the path passed by the caller.
    VESK_ASSIGN_OR_RETURN(state->module,
                          Module::load(uri.module_path ? *uri.module_path : std::string(module_path)));
    const Module& module = *state->module;

    CK_ULONG slots = 0;
    // CK_TRUE asks only for slots with a token in them. The first call counts and the second
    // fills; the resize below drops entries left over if a token was removed in between.
    CK_RV rv = module->C_GetSlotList(CK_TRUE, nullptr, &slots);
    if (rv != CKR_OK) return fail(rv_text("C_GetSlotList", rv));
    std::vector<CK_SLOT_ID> slot_ids(slots);
    rv = module->C_GetSlotList(CK_TRUE, slot_ids.data(), &slots);
    if (rv != CKR_OK) return fail(rv_text("C_GetSlotList", rv));
    slot_ids.resize(slots);
    std::optional<CK_TOKEN_INFO> token;
    for (const CK_SLOT_ID slot : slot_ids) {
        CK_TOKEN_INFO info{};
        // A slot whose information cannot be read is passed over, and the first match wins even if
        // later tokens match as well.
        if (module->C_GetTokenInfo(slot, &info) == CKR_OK && token_matches(uri, info)) {
            state->slot = slot;
            token = info;
            break;
        }
    }
    if (!token) return fail(kTokenNotFound);

    rv = module->C_OpenSession(state->slot, CKF_SERIAL_SESSION, nullptr, nullptr,
                               &state->login_session);
    if (rv != CKR_OK) return fail(rv_text("C_OpenSession", rv));
    if ((token->flags & CKF_LOGIN_REQUIRED) != 0) {
        SecretBytes pin;
        if ((token->flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0) {
            // The PIN goes in on the reader's own keypad.
        } else if (uri.pin_source) {
            // A pin-source in the URI comes before the interactive source, which is asked only
            // when there is none.
            VESK_ASSIGN_OR_RETURN(pin, read_pin_source(*uri.pin_source));
        } else {
            const std::string label(padded(token->label, sizeof token->label));
            VESK_ASSIGN_OR_RETURN(pin, pins.passphrase("token " + label));
        }
        // An empty PIN is passed as a null pointer; with a keypad reader that is how PKCS#11 asks
        // for the PIN to be entered on the device.
        rv = module->C_Login(state->login_session, CKU_USER, pin.empty() ? nullptr : pin.data(),
                             pin.size());
        switch (rv) {
            case CKR_OK:
            // Another key opened on the same token in this process may have logged in already;
            // that login covers this session too.
            case CKR_USER_ALREADY_LOGGED_IN:
                break;
            case CKR_PIN_INCORRECT:
            case CKR_PIN_INVALID:
            case CKR_PIN_LEN_RANGE:
                return fail(kWrongPin);
            case CKR_PIN_LOCKED:
                return fail(kPinLocked);
            default:
                return fail(rv_text("C_Login", rv));
        }
    }

    CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
    CK_KEY_TYPE key_type = CKK_RSA;
    std::vector<CK_ATTRIBUTE> match{{CKA_CLASS, &key_class, sizeof key_class},
                                    {CKA_KEY_TYPE, &key_type, sizeof key_type}};
    // The module takes non-const pointers, though it only reads them.
    std::string label = uri.object.value_or("");
    // The match entries hold pointers to these locals, not copies, so label, id, key_class and
    // key_type must stay alive and unmoved until the search is done.
    Bytes id = uri.id.value_or(Bytes{});
    if (uri.object) match.push_back(CK_ATTRIBUTE{CKA_LABEL, label.data(), label.size()});
    if (uri.id) match.push_back(CK_ATTRIBUTE{CKA_ID, id.data(), id.size()});
    // Asking for two is enough to tell a single key from an ambiguous URI, which is refused rather
    // than settled by the token's order.
    VESK_ASSIGN_OR_RETURN(auto keys, find(module, state->login_session, match, 2));
    if (keys.empty()) return fail(kKeyNotFound);
    if (keys.size() > 1) return fail(kManyKeys);
    state->key = keys.front();

    // The public half: on the private key object itself in most tokens, on
    // the public key object with the same id otherwise.
    auto modulus = attribute(module, state->login_session, state->key, CKA_MODULUS);
    auto exponent = attribute(module, state->login_session, state->key, CKA_PUBLIC_EXPONENT);
    auto key_id = attribute(module, state->login_session, state->key, CKA_ID);
    // The fallback needs the id to pair the two halves. When it finds a public key, both numbers
    // are read again from it, so they are not mixed from two objects.
    if ((!modulus || !exponent) && key_id) {
        CK_OBJECT_CLASS public_class = CKO_PUBLIC_KEY;
        std::vector<CK_ATTRIBUTE> pub{{CKA_CLASS, &public_class, sizeof public_class},
                                      {CKA_ID, key_id->data(), key_id->size()}};
        VESK_ASSIGN_OR_RETURN(auto found, find(module, state->login_session, pub, 1));
        if (!found.empty()) {
            modulus = attribute(module, state->login_session, found.front(), CKA_MODULUS);
            exponent = attribute(module, state->login_session, found.front(), CKA_PUBLIC_EXPONENT);
        }
    }
    if (!modulus || !exponent) return fail(kTokenError, "a chave não expõe o módulo nem o expoente");
    VESK_ASSIGN_OR_RETURN(auto public_key, ciphers::RsaPublic::create(*modulus, *exponent),
                          kTokenError);
    state->public_key = std::make_unique<const ciphers::RsaPublic>(std::move(public_key));

    // The certificate is optional: with no id, no matching object or no readable value,
    // certificate_pem stays empty and the key still opens.
    if (key_id && !key_id->empty()) {
        CK_OBJECT_CLASS cert_class = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE cert_type = CKC_X_509;
        std::vector<CK_ATTRIBUTE> cert{{CKA_CLASS, &cert_class, sizeof cert_class},
                                       {CKA_CERTIFICATE_TYPE, &cert_type, sizeof cert_type},
                                       {CKA_ID, key_id->data(), key_id->size()}};
        VESK_ASSIGN_OR_RETURN(auto found, find(module, state->login_session, cert, 1));
        if (!found.empty()) {
            if (auto der = attribute(module, state->login_session, found.front(), CKA_VALUE)) {
                const SecretBytes pem = pem_of_certificate(*der);
                state->certificate_pem = Bytes(pem.view().begin(), pem.view().end());
            }
        }
    }
    // Must succeed before the key is handed out, as unwrap_key_material derives its substitute
    // from these bytes. They stay the same for the life of this object, so a repeated ciphertext
    // gets the same substitute.
    VESK_TRY(random_bytes(state->rejection_key.span()));
    return std::shared_ptr<TokenKey>(new TokenKey(std::move(state)));
}

const std::optional<Bytes>& TokenKey::certificate_pem() const noexcept {
    return state_->certificate_pem;
}

const ciphers::RsaPublic& TokenKey::public_key() const noexcept { return *state_->public_key; }

std::size_t TokenKey::size() const noexcept { return state_->public_key->size(); }

bool TokenKey::check_public_key(const ciphers::RsaPublic& public_key) const noexcept {
    const ciphers::RsaPublic& own = *state_->public_key;
    // BN_cmp calls two null numbers equal, so without this test two keys that both lack a number
    // could pass as the same key.
    if (own.n() == nullptr || own.e() == nullptr || public_key.n() == nullptr ||
        public_key.e() == nullptr) {
        return false;
    }
    return BN_cmp(own.n(), public_key.n()) == 0 && BN_cmp(own.e(), public_key.e()) == 0;
}

// CKM_RSA_PKCS adds the padding but neither hashes nor names the hash, so the 51 bytes of prefix
// and digest are put together here before the token sees them.
Result<Bytes> TokenKey::sign_digest(const ciphers::Sha256Digest& digest) const {
    const std::size_t k = size();
    if (k < kMinSignatureKeySize) return fail(ciphers::kKeyTooSmallToSign);
    std::array<std::uint8_t, kSha256DigestInfo.size() + 32> info{};
    std::ranges::copy(kSha256DigestInfo, info.begin());
    std::ranges::copy(digest, info.begin() + kSha256DigestInfo.size());

    State& state = *state_;
    VESK_ASSIGN_OR_RETURN(const CK_SESSION_HANDLE session, state.borrow());
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    Bytes signature(k);
    CK_ULONG length = k;
    CK_RV rv = (*state.module)->C_SignInit(session, &mechanism, state.key);
    if (rv == CKR_OK) {
        rv = (*state.module)->C_Sign(session, info.data(), info.size(), signature.data(), &length);
    }
    if (rv != CKR_OK) {
        // After a failure the session may still have a signing operation active, so it does not go
        // back to the pool.
        state.drop(session);
        return fail(rv_text("C_Sign", rv));
    }
    // Given back before the signature is checked: the token's operation is over by now, and the
    // check uses only the public key held in memory.
    state.give_back(session);
    signature.resize(length);
    // A signature is checked before it leaves, as the software key does:
    // a faulty token must not hand out a wrong one.
    if (length != k || !state.public_key->verify_digest(digest, signature)) {
        return fail(ciphers::kInternalError);
    }
    return signature;
}

// Returns the 44 bytes the token decrypted or, when the padding or the length is wrong, 44 derived
// from the ciphertext. The caller gets no error in the second case. Errors are kept for
// ciphertexts out of range and for a token that cannot work.
Result<SecretBytes> TokenKey::unwrap_key_material(ByteView c14) const {
    const std::size_t k = size();
    // Public checks first, as the software key makes them: only the value
    // counts, and a value of n or above is refused.
    std::size_t zeros = 0;
    while (zeros < c14.size() && c14[zeros] == 0) ++zeros;
    const ByteView digits = c14.subspan(zeros);
    if (digits.size() > k) return fail(ciphers::kDecryptionError);
    // Right-aligns the value in exactly k bytes. With k = 256, a 512-byte block with 256 leading
    // zeros keeps its last 256 bytes, while a 200-byte value gets 56 zeros in front.
    Bytes c(k, 0);
    std::ranges::copy(digits, c.end() - static_cast<std::ptrdiff_t>(digits.size()));
    Bytes modulus(k);
    if (BN_bn2binpad(state_->public_key->n(), modulus.data(), static_cast<int>(k)) < 0) {
        return fail(ciphers::kInternalError);
    }
    // Both arrays are big-endian and k bytes long, so comparing bytes in order is the same as
    // comparing the numbers.
    if (std::memcmp(c.data(), modulus.data(), k) >= 0) return fail(ciphers::kDecryptionError);

    // Computed every time, used or not.
    SecretBytes synthetic(kMaterialSize);
    if (!rejection_material(state_->rejection_key.view(), c, synthetic.span())) {
        return fail(ciphers::kInternalError);
    }
    State& state = *state_;
    VESK_ASSIGN_OR_RETURN(const CK_SESSION_HANDLE session, state.borrow());
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    SecretBytes plain(k);
    CK_ULONG length = k;
    CK_RV rv = (*state.module)->C_DecryptInit(session, &mechanism, state.key);
    // The ciphertext has not been passed to the token yet, so an error here can be reported
    // without saying anything about its padding.
    if (rv != CKR_OK) {
        state.drop(session);
        return fail(rv_text("C_DecryptInit", rv));
    }
    rv = (*state.module)->C_Decrypt(session, c.data(), k, plain.data(), &length);
    if (token_gone(rv)) {
        state.drop(session);
        return fail(rv_text("C_Decrypt", rv));
    }
    // Tokens word a bad padding in different ways (CKR_ENCRYPTED_DATA_INVALID,
    // CKR_DATA_INVALID, SoftHSM2's CKR_GENERAL_ERROR, ...): whatever is not
    // the token or the session breaking down is the data's fault.
    const bool refused = rv != CKR_OK;
    // A refused ciphertext also ends the operation, so the session can be used again, just as
    // after a success.
    state.give_back(session);
    // The token's answer is public to the host; the choice below is made
    // without a branch, and a message shorter than 44 bytes counts as refused.
    const std::size_t taken = refused ? 0 : std::min<std::size_t>(length, k);
    // All ones or all zeros: for taken = 44 the comparison is 1 and 0 - 1 wraps to 0xFF in the low
    // byte; for 43 it gives 0x00.
    const auto take = static_cast<std::uint8_t>(0U - static_cast<unsigned>(taken >= kMaterialSize));
    SecretBytes material(kMaterialSize);
    for (std::size_t i = 0; i < kMaterialSize; ++i) {
        // The bound matters only for a modulus shorter than 44 bytes, where `plain` ends early;
        // `take` is zero then, so the filler is not used.
        const std::uint8_t own = i < k ? plain[i] : 0;
        // Both sources are read for every byte and the mask keeps one of them. A message longer
        // than 44 bytes contributes its first 44.
        material[i] = static_cast<std::uint8_t>((own & take) | (synthetic[i] & ~take));
    }
    return material;
}

#else  // built without p11-kit/pkcs11.h: no token can be opened

// Holds just what the accessors below refer to, so that the class has the same interface in both
// builds.
struct TokenKey::State {
    std::optional<Bytes> certificate_pem;
    std::unique_ptr<const ciphers::RsaPublic> public_key;
};

TokenKey::TokenKey(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
TokenKey::~TokenKey() = default;

// Fails before looking at its arguments, so no PIN is asked for and no module is loaded.
Result<std::shared_ptr<TokenKey>> TokenKey::open(const Uri& /*uri*/,
                                                 identities::PassphraseSource& /*pins*/,
                                                 std::string_view /*module_path*/) {
    return fail(kNotBuiltIn);
}

// No TokenKey exists in this build: open() is the only way to make one.
const std::optional<Bytes>& TokenKey::certificate_pem() const noexcept {
    return state_->certificate_pem;
}
const ciphers::RsaPublic& TokenKey::public_key() const noexcept { return *state_->public_key; }
std::size_t TokenKey::size() const noexcept { return 0; }
bool TokenKey::check_public_key(const ciphers::RsaPublic& /*public_key*/) const noexcept {
    return false;
}
Result<Bytes> TokenKey::sign_digest(const ciphers::Sha256Digest& /*digest*/) const {
    return fail(kNotBuiltIn);
}
Result<SecretBytes> TokenKey::unwrap_key_material(ByteView /*c14*/) const {
    return fail(kNotBuiltIn);
}

#endif

}  // namespace vesk::pkcs11
