/*
 * Tests keys held in a PKCS#11 token, from the text of the URI to complete encrypt and decrypt
 * runs. The URI tests and the last two tests need no token. Those in between share one SoftHSM2
 * token, built once with command-line tools and filled with the key files that the software tests
 * use, so results from the token can be checked against the software key and the certificates. A
 * URI is parsed first, TokenKey::open then finds the token and the key and asks for the PIN, and
 * the opened key signs, unwraps and compares public keys.
 */
#include "vesk_file/pkcs11.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>  // mkdtemp, setenv
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ciphers/aes256.hpp"
#include "ciphers/load_key.hpp"
#include "test_support.hpp"
#include "vesk_file/cert.hpp"
#include "ciphers/aes256.hpp"
#include "ciphers/load_key.hpp"
#include "actions/stream_memory.hpp"
#include "vesk_file/actions.hpp"
#include "vesk_file/stream.hpp"
#include "vesk_file/user_party.hpp"
#include "vesk_file/util/random.hpp"

namespace vesk::pkcs11 {
namespace {

namespace fs = std::filesystem;

// Attributes before the question mark are separated by semicolons, those after it by ampersands.
// Unknown ones, here unknown and x, do not make the parse fail.
TEST(Pkcs11Uri, AttributesArePercentDecodedAndSplitWhereTheyBelong) {
    auto uri = Uri::parse(
        "pkcs11:token=Meu%20Token;manufacturer=ACME;serial=42;model=X;object=chave%3Bdois;"
        "id=%01%a0%FF;type=private;unknown=kept?module-path=/opt/m%C3%B3dulo.so&pin-source="
        "file:/run/pin&x=1");
    ASSERT_TRUE(uri) << uri.error();
    EXPECT_EQ(uri->token, "Meu Token");
    EXPECT_EQ(uri->manufacturer, "ACME");
    EXPECT_EQ(uri->serial, "42");
    EXPECT_EQ(uri->model, "X");
    // Splitting comes before decoding: the %3B becomes a semicolon inside the value and does not
    // end the attribute.
    EXPECT_EQ(uri->object, "chave;dois");
    // The id is kept as raw bytes, since it need not be text. Hex digits are taken in either case,
    // so %a0 gives 0xA0.
    EXPECT_EQ(uri->id, (Bytes{0x01, 0xA0, 0xFF}));
    EXPECT_EQ(uri->type, "private");
    EXPECT_EQ(uri->module_path, "/opt/módulo.so");
    EXPECT_EQ(uri->pin_source, "file:/run/pin");

    // The prefix alone is a valid URI. Attributes that were not given stay unset, which differs
    // from being empty.
    auto bare = Uri::parse("pkcs11:");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->token || bare->object || bare->id || bare->module_path);
}

TEST(Pkcs11Uri, RefusesWhatItCannotReadAndAPinInTheUri) {
    struct Case {
        std::string text;
        std::string error;
    };
    // The escape errors quote the value undecoded: a%2 lacks its second digit, a%zz has two that
    // are not hex. A repeated attribute is refused even when the values differ. The answer to
    // pin-value is a fixed text, so the PIN is not repeated in it.
    const std::vector<Case> cases = {
        {"token=x", "URI PKCS#11 inválida: falta o prefixo pkcs11:"},
        {"pkcs11:object=a%2", "URI PKCS#11 inválida: escape % inválido em a%2"},
        {"pkcs11:object=a%zz", "URI PKCS#11 inválida: escape % inválido em a%zz"},
        {"pkcs11:object=a;object=b", "URI PKCS#11 inválida: atributo repetido: object"},
        {"pkcs11:id=%01;id=%02", "URI PKCS#11 inválida: atributo repetido: id"},
        {"pkcs11:token", "URI PKCS#11 inválida: atributo sem valor: token"},
        {"pkcs11:token=t?pin-value=1234", std::string(kPinInUri)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto uri = Uri::parse(c.text);
        ASSERT_FALSE(uri);
        EXPECT_EQ(uri.error(), c.error);
    }
    EXPECT_TRUE(is_uri("pkcs11:token=t"));
    EXPECT_FALSE(is_uri("chave.pem"));
}

// Handed to open as the module to use when the URI names none; a module-path in the URI goes
// before it.
constexpr const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";
// Used both to set up the token and to log in, so the two cannot drift apart.
constexpr std::string_view kPin = "1234";

// Counts the PIN requests.
class FixedPin : public identities::PassphraseSource {
public:
    // Keeps its own copy of the PIN, so the argument may go away.
    explicit FixedPin(std::string_view pin) : pin_(pin) {}
    Result<SecretBytes> passphrase(std::string_view form) override {
        // Noted before answering, so the length of forms is the number of times the PIN was asked
        // for. There is no lock, so requests have to come from one thread at a time.
        forms.emplace_back(form);
        return SecretBytes(as_bytes(pin_));
    }
    std::vector<std::string> forms;

private:
    std::string pin_;
};

// Returns zero when the command succeeded. The parentheses make the redirection cover a whole
// chain joined with &&, not just its last command.
int run(const std::string& command) {
    return std::system(("(" + command + ") >/dev/null 2>&1").c_str());
}

// A SoftHSM2 token in a directory of its own, made once for the suite:
//   id 01 "origin"       the origin's key and certificate
//   id 02 "destination"  the destination's key, no certificate
//   id 03 "mismatch"     the destination's key beside the origin's certificate
class TokenTest : public ::testing::Test {
protected:
    // Any obstacle is written to skip_reason_ and ends the setup early; SetUp then turns it into a
    // skip for each test. The checks go from the build to the library to the tools, so the reason
    // names the first thing that is missing.
    static void SetUpTestSuite() {
        if (!supported()) {
            skip_reason_ = "built without PKCS#11 support (p11-kit/pkcs11.h was not found)";
            return;
        }
        if (!fs::exists(kSoftHsm)) {
            skip_reason_ = std::string("SoftHSM2 is not installed (") + kSoftHsm + "): apt-get install softhsm2";
            return;
        }
        if (run("command -v softhsm2-util && command -v pkcs11-tool && command -v openssl") != 0) {
            skip_reason_ = "softhsm2-util, pkcs11-tool or openssl missing: apt-get install softhsm2 opensc";
            return;
        }
        // mkdtemp replaces the six X characters in place, so the string has to be writable and
        // afterwards holds the real name.
        std::string dir_template = (fs::temp_directory_path() / "vesk-token-XXXXXX").string();
        if (mkdtemp(dir_template.data()) == nullptr) {
            skip_reason_ = "cannot make a temporary directory";
            return;
        }
        // Set once the directory exists, because the teardown removes whatever this names.
        dir_ = dir_template;
        fs::create_directory(dir_ / "tokens");
        std::ofstream(dir_ / "softhsm2.conf")
            << "directories.tokendir = " << (dir_ / "tokens").string()
            << "\nobjectstore.backend = file\nlog.level = ERROR\n";
        // Has to come before the tools run and before the module is loaded here: both find the
        // token directory through this variable, and child processes inherit it.
        setenv("SOFTHSM2_CONF", (dir_ / "softhsm2.conf").c_str(), 1);
        const std::string d = dir_.string();
        // The common start of each object write. It ends in a space because the file's path is
        // appended directly.
        const std::string tool = std::string("pkcs11-tool --module ") + kSoftHsm +
                                 " --login --pin " + std::string(kPin) + " --write-object ";
        // The order matters: the token must exist before objects are written to it, and the DER
        // files must be made before the writes that read them.
        const std::vector<std::string> steps = {
            "softhsm2-util --init-token --free --label vesk --so-pin 12345678 --pin " + std::string(kPin),
            "openssl pkcs8 -topk8 -nocrypt -outform DER -in " + test::fixture_path("origin.key.pem") +
                " -out " + d + "/origin.der",
            "openssl pkcs8 -topk8 -nocrypt -outform DER -in " +
                test::fixture_path("destination.key.pem") + " -out " + d + "/destination.der",
            "openssl x509 -outform DER -in " + test::fixture_path("origin.crt.pem") + " -out " + d +
                "/origin.crt.der",
            tool + d + "/origin.der --type privkey --id 01 --label origin",
            tool + d + "/origin.crt.der --type cert --id 01 --label origin",
            tool + d + "/destination.der --type privkey --id 02 --label destination",
            tool + d + "/destination.der --type privkey --id 03 --label mismatch",
            tool + d + "/origin.crt.der --type cert --id 03 --label mismatch",
        };
        // Later steps build on earlier ones, so the first failure ends the setup and is quoted in
        // the skip reason.
        for (const std::string& step : steps) {
            if (run(step) != 0) {
                skip_reason_ = "setting up the SoftHSM2 token failed at: " + step;
                return;
            }
        }
    }
    static void TearDownTestSuite() {
        // Also cleans up after a setup that stopped halfway; the name is empty if no directory was
        // made.
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so the tests can assume a complete
        // token.
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    }

    // Adds the token label so that a test names just the object or the id. A malformed attribute
    // comes back as the URI's own error.
    static Result<std::shared_ptr<TokenKey>> open(const std::string& path_attributes,
                                                  identities::PassphraseSource& pins) {
        auto uri = Uri::parse("pkcs11:token=vesk;" + path_attributes);
        if (!uri) return std::unexpected(uri.error());
        return TokenKey::open(*uri, pins, kSoftHsm);
    }

    // Keeps one loaded certificate per PEM text. Adding entries to a map does not move the others,
    // so references handed out earlier stay valid. The map has no lock: call this before starting
    // threads.
    static const cert::LoadedCert& loaded(const std::string& pem) {
        static std::map<std::string, cert::LoadedCert> certs;
        auto [at, fresh] = certs.try_emplace(pem, *cert::load_cert_and_key(as_bytes(pem)));
        return at->second;
    }

    // Empty means that the token is ready. Static, because the setup runs once for the suite while
    // each test gets its own fixture object.
    static inline std::string skip_reason_;
    static inline fs::path dir_;
};

ciphers::Sha256Digest digest_of(std::string_view text) { return *ciphers::Sha256::of(as_bytes(text)); }

TEST_F(TokenTest, SignsAsTheSoftwareKeyDoesAndGivesItsCertificate) {
    FixedPin pin(kPin);
    auto token = open("object=origin", pin);
    ASSERT_TRUE(token) << token.error();
    // One request, naming the token by its label; this is the text a user would be shown.
    EXPECT_EQ(pin.forms, std::vector<std::string>{"token vesk"});
    const auto& origin = loaded(test::origin().cert);
    EXPECT_TRUE((*token)->check_public_key(origin.public_key));
    // The negative case matters as well: a check that accepted any key would pass the line above.
    EXPECT_FALSE((*token)->check_public_key(loaded(test::destination().cert).public_key));

    const auto digest = digest_of("cabeçalho");
    auto signature = (*token)->sign_digest(digest);
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_TRUE(origin.public_key.verify_digest(digest, *signature));
    // PKCS#1 v1.5 signatures are deterministic: the token's is the software key's.
    auto software = ciphers::load_key(as_bytes(test::origin().key));
    ASSERT_TRUE(software);
    EXPECT_EQ(*signature, *software->sign_digest(digest));

    ASSERT_TRUE((*token)->certificate_pem());
    // The certificate comes out as PEM, so the ordinary loader can read it; the serial then shows
    // that it is the right one.
    auto cert = cert::load_cert_and_key(*(*token)->certificate_pem());
    ASSERT_TRUE(cert) << cert.error();
    EXPECT_EQ(cert->certificate.serial(), origin.certificate.serial());
}

TEST_F(TokenTest, UnwrapsASoftwareC14AndRejectsAForgedOneImplicitly) {
    FixedPin pin(kPin);
    auto token = open("id=%02", pin);
    ASSERT_TRUE(token) << token.error();
    // No certificate was stored under id 02. That leaves the value empty and does not stop the key
    // from being opened.
    EXPECT_FALSE((*token)->certificate_pem());
    const auto& destination = loaded(test::destination().cert);

    SecretBytes material(ciphers::Aes256::kMaterialSize);
    ASSERT_TRUE(random_bytes(material.span()));
    // Wrapped with the public key in software, then unwrapped by the private key in the token, so
    // the two sides check each other.
    auto c14 = destination.public_key.encrypt(material.view());
    ASSERT_TRUE(c14);
    auto unwrapped = (*token)->unwrap_key_material(*c14);
    ASSERT_TRUE(unwrapped) << unwrapped.error();
    EXPECT_EQ(Bytes(unwrapped->view().begin(), unwrapped->view().end()),
              Bytes(material.view().begin(), material.view().end()));

    // Random bytes below n: the token refuses the padding, and the result is
    // 44 bytes, stable for the same C14, that are not the material.
    Bytes forged(*c14);
    // A zero first byte puts the number below the modulus, whose first byte is not zero, so it
    // passes the range check and reaches the padding.
    forged[0] = 0x00;
    // The change here makes sure that the forgery differs even if the first byte had been zero
    // already.
    forged[1] ^= 0x5A;
    auto first = (*token)->unwrap_key_material(forged);
    auto again = (*token)->unwrap_key_material(forged);
    // Bad padding is no error here: the caller gets material of the usual size and learns of the
    // problem when that material fails to decrypt anything.
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(again);
    EXPECT_EQ(first->size(), ciphers::Aes256::kMaterialSize);
    // Equal results for equal input matter, because a value that changed between calls would give
    // away that the padding was refused.
    EXPECT_TRUE(std::ranges::equal(first->view(), again->view()));
    EXPECT_FALSE(std::ranges::equal(first->view(), material.view()));

    // c >= n is refused on public values, as in software.
    Bytes too_big((*token)->size(), 0xFF);
    // With all bits set, the number is at least as large as any modulus of that length.
    auto refused = (*token)->unwrap_key_material(too_big);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ciphers::kDecryptionError);
}

TEST_F(TokenTest, WorkersShareOneLoginAndEachBorrowsASession) {
    FixedPin pin(kPin);
    auto token = open("object=origin", pin);
    ASSERT_TRUE(token) << token.error();
    const auto& origin = loaded(test::origin().cert);
    // Atomic because four threads increment it.
    std::atomic<int> good{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                // Each text is signed once: worker 2 at step 3 signs "worker 203". If sessions
                // mixed up their digests, the signature would fail against its own.
                const auto digest = digest_of("worker " + std::to_string(t * 100 + i));
                auto signature = (*token)->sign_digest(digest);
                if (signature && origin.public_key.verify_digest(digest, *signature)) ++good;
            }
        });
    }
    for (auto& worker : workers) worker.join();
    // Four workers with eight signatures each make 32.
    EXPECT_EQ(good.load(), 32);
    // The login made at opening serves all the workers; they do not ask again.
    EXPECT_EQ(pin.forms.size(), 1U);
}

TEST_F(TokenTest, AWrongPinIsOneClearFailure) {
    FixedPin pin("9999");
    auto token = open("object=origin", pin);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error(), kWrongPin);
}

TEST_F(TokenTest, APinSourceFileIsReadInsteadOfAsking) {
    const fs::path pin_file = dir_ / "pin";
    // The line break has to be dropped when the PIN is read, or the login would fail.
    std::ofstream(pin_file) << kPin << "\n";
    // Deliberately the wrong PIN, so falling back to asking would not go unnoticed.
    FixedPin pin("9999");
    auto uri = Uri::parse("pkcs11:token=vesk;object=origin?pin-source=file:" + pin_file.string());
    ASSERT_TRUE(uri);
    auto token = TokenKey::open(*uri, pin, kSoftHsm);
    ASSERT_TRUE(token) << token.error();
    EXPECT_TRUE(pin.forms.empty());
}

TEST_F(TokenTest, AKeyThatIsNotItsCertificatesIsCaughtByTheCheck) {
    FixedPin pin(kPin);
    auto token = open("object=mismatch", pin);
    // Opening succeeds although the key and the certificate under id 03 do not belong together.
    // Comparing them is left to the caller, as below.
    ASSERT_TRUE(token) << token.error();
    ASSERT_TRUE((*token)->certificate_pem());
    auto cert = cert::load_cert_and_key(*(*token)->certificate_pem());
    ASSERT_TRUE(cert);
    EXPECT_FALSE((*token)->check_public_key(cert->public_key));
}

TEST_F(TokenTest, ATokenPartyIsAHolderLikeAnyOther) {
    FixedPin pin(kPin);
    auto party = identities::open_token_key("pkcs11:token=vesk;object=origin", pin, kSoftHsm);
    ASSERT_TRUE(party) << party.error();
    // From here on the key is used through the general interface, as the actions use it, with
    // nothing specific to tokens.
    const ciphers::PrivateKeyHolder& key = *party->key;
    const auto digest = digest_of("dados");
    auto signature = key.sign_digest(digest);
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_TRUE(loaded(test::origin().cert).public_key.verify_digest(digest, *signature));
    ASSERT_TRUE(party->carried_cert_pem);
    // The carried certificate is a byte sequence, while loaded takes a string as its lookup key,
    // hence the copy.
    EXPECT_TRUE(key.check_public_key(loaded(std::string(party->carried_cert_pem->begin(),
                                                        party->carried_cert_pem->end()))
                                         .public_key));
    auto bad = identities::open_token_key("pkcs11:token=vesk?pin-value=1234", pin, kSoftHsm);
    ASSERT_FALSE(bad);
    // This URI would also match several keys, so the error shows that the PIN in the text is
    // refused before any key is looked for.
    EXPECT_EQ(bad.error(), kPinInUri);
}

TEST_F(TokenTest, WhatTheUriDoesNotFindIsNamed) {
    FixedPin pin(kPin);
    struct Case {
        std::string uri;
        std::string error;
    };
    // The first row overrides the working module, and the loader's own reason is appended to the
    // message. The id of two bytes matches neither 02 nor 03, as ids are compared whole. With the
    // token alone, all three keys fit, and that is an error instead of an arbitrary choice.
    const std::vector<Case> cases = {
        {"pkcs11:token=vesk;object=origin?module-path=/nonexistent/module.so",
         std::string(kModuleNotLoaded) + "/nonexistent/module.so: cannot open shared object file: "
                                         "No such file or directory"},
        {"pkcs11:token=absent", std::string(kTokenNotFound)},
        {"pkcs11:token=vesk;object=absent", std::string(kKeyNotFound)},
        {"pkcs11:token=vesk;id=%02%03", std::string(kKeyNotFound)},
        {"pkcs11:token=vesk", std::string(kManyKeys)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        auto uri = Uri::parse(c.uri);
        // Each of these URIs is well formed, so the failure has to come from opening.
        ASSERT_TRUE(uri);
        auto token = TokenKey::open(*uri, pin, kSoftHsm);
        ASSERT_FALSE(token);
        EXPECT_EQ(token.error(), c.error);
    }
}

// The core's entry points that take a held key, whole-buffer and streaming:
// the token signs what the software key verifies, and unwraps what the
// software key wrapped; a C14 the token refuses fails at the payload.
TEST_F(TokenTest, TheActionsRunWithTheKeyInTheToken) {
    FixedPin pin(kPin);
    // The two keys are opened separately, each with its own PIN request, though they are in the
    // same token.
    auto origin_key = identities::open_token_key("pkcs11:token=vesk;object=origin", pin, kSoftHsm);
    auto destination_key =
        identities::open_token_key("pkcs11:token=vesk;object=destination", pin, kSoftHsm);
    ASSERT_TRUE(origin_key && destination_key);
    const auto& o = test::origin();
    const auto& d = test::destination();
    const Bytes input(as_bytes(std::string_view("dados do arquivo\n")).begin(),
                      as_bytes(std::string_view("dados do arquivo\n")).end());
    const actions::EncryptParams ep;
    const actions::DecryptParams dp;

    // Signed in the token, whole and in pieces; restored in software.
    auto cursor = InputCursor::over(input);
    BytesSink whole_out;
    ASSERT_TRUE(actions::encrypt(as_bytes(o.cert), origin_key->key, as_bytes(d.cert), ep, cursor,
                                 whole_out));
    const Bytes whole = whole_out.take();
    stream::MemorySource in(input);
    stream::MemorySink streamed_out;
    ASSERT_TRUE(stream::encrypt(as_bytes(o.cert), origin_key->key, as_bytes(d.cert), ep, in,
                                streamed_out));
    const Bytes streamed = streamed_out.take();
    // The whole-buffer and the streamed file go through the same restores, so each way of writing
    // meets each way of reading.
    for (const Bytes* file : {&whole, &streamed}) {
        auto at = InputCursor::over(*file);
        // Restoring in software first shows that the file itself is good before the token is asked
        // to unwrap it.
        auto back = actions::decrypt(as_bytes(o.cert), as_bytes(d.cert), as_bytes(d.key), dp, at);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, input);

        // Unwrapped in the token, whole and in pieces.
        auto again = InputCursor::over(*file);
        BytesSink out;
        ASSERT_TRUE(actions::decrypt(as_bytes(o.cert), as_bytes(d.cert), destination_key->key, dp,
                                     again, out));
        EXPECT_EQ(out.take(), input);
        stream::MemorySource piece_in(*file);
        stream::MemoryCommitSink piece_out;
        stream::MemorySpoolFactory spools;
        // Reads the same file in pieces; the result is taken from the sink after decrypt has
        // succeeded.
        ASSERT_TRUE(stream::decrypt(as_bytes(o.cert), as_bytes(d.cert), destination_key->key, dp,
                                    piece_in, piece_out, spools));
        EXPECT_EQ(piece_out.take(), input);

        // A forged C14 below n: the token refuses its padding.
        Bytes forged = *file;
        // Changes one bit in a copy, so the good file stays as it was.
        forged[331] ^= 0x01;
        auto forged_at = InputCursor::over(forged);
        BytesSink forged_out;
        auto refused = actions::decrypt(as_bytes(o.cert), as_bytes(d.cert), destination_key->key,
                                        dp, forged_at, forged_out);
        ASSERT_FALSE(refused);
        // The error comes from the payload and not from the key step: the refused padding produced
        // substitute material, and authentication with it failed.
        EXPECT_EQ(refused.error().message, std::string(actions::msg::kDecryptData) + "aead error");
    }
    // One login for the run: the PIN was asked once per key opened.
    EXPECT_EQ(pin.forms.size(), 2U);
}

// A held key that holds nothing names the step, as a key text that loads nothing does.
TEST(HeldKey, AnEmptyOneNamesTheStep) {
    const auto& o = test::origin();
    const auto& d = test::destination();
    const Bytes input{1, 2, 3};
    auto cursor = InputCursor::over(input);
    BytesSink out;
    // Both certificates are good, so the empty key is what can fail here.
    auto done = actions::encrypt(as_bytes(o.cert), actions::HeldKey{}, as_bytes(d.cert),
                                 actions::EncryptParams{}, cursor, out);
    ASSERT_FALSE(done);
    // The message joins the step's usual beginning and the reason, so a user sees which key is
    // missing.
    EXPECT_EQ(done.error().message, std::string(actions::msg::kOriginKey) + "nenhuma chave");
}

TEST(Pkcs11Build, WithoutTheHeaderATokenIsRefusedSayingSo) {
    // Applies to builds without token support. It does not use the token fixture, so a missing
    // SoftHSM2 does not skip it.
    if (supported()) GTEST_SKIP() << "built with PKCS#11 support";
    FixedPin pin(kPin);
    // Parsing works without token support; the refusal comes from open.
    auto key = TokenKey::open(*Uri::parse("pkcs11:token=vesk"), pin, kSoftHsm);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), kNotBuiltIn);
    // Refused before the PIN is asked for, so nobody types one in vain.
    EXPECT_TRUE(pin.forms.empty());
}

}  // namespace
}  // namespace vesk::pkcs11
