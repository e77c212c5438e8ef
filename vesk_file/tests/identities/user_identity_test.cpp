#include "vesk_file/user_identity.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ciphers/load_key.hpp"
#include "test_support.hpp"
#include "vesk_file/cert.hpp"
#include "vesk_file/user_party.hpp"

namespace vesk::identities {
namespace {

using test::read_fixture;

constexpr std::string_view kPassphrase = "vesk-test-passphrase";

// Hands out a fixed passphrase and counts the requests.
class FixedPassphrase : public PassphraseSource {
public:
    explicit FixedPassphrase(std::string_view text) : text_(text) {}
    Result<SecretBytes> passphrase(std::string_view form) override {
        forms.emplace_back(form);
        return SecretBytes(as_bytes(text_));
    }
    std::vector<std::string> forms;

private:
    std::string text_;
};

// The origin's certificate, for checking what a load produced.
const cert::LoadedCert& origin_cert() {
    static const cert::LoadedCert loaded = *cert::load_cert_and_key(as_bytes(test::origin().cert));
    return loaded;
}

std::string text_of(ByteView bytes) { return {bytes.begin(), bytes.end()}; }

struct KeyForm {
    const char* file;
    bool asks;       // the file is protected
    bool has_cert;   // the file carries the certificate
    bool legacy;     // needs the legacy provider
};

class UserKeyForms : public ::testing::TestWithParam<KeyForm> {};

TEST_P(UserKeyForms, GiveTheOriginKeyAndAskOnlyWhenProtected) {
    const KeyForm form = GetParam();
    const std::string file = read_fixture(std::string("user/") + form.file);
    FixedPassphrase passphrases(kPassphrase);
    auto key = load_user_key(as_bytes(file), passphrases);
    if (form.legacy && !legacy_provider_available()) {
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), kPkcs12LegacyUnavailable);
        GTEST_SKIP() << "OpenSSL's legacy provider does not load here";
    }
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(passphrases.forms.size(), form.asks ? 1U : 0U);
    auto rsa = ciphers::load_key(key->key_pem.view());
    ASSERT_TRUE(rsa) << rsa.error();
    EXPECT_TRUE(rsa->check_public_key(origin_cert().public_key));
    ASSERT_EQ(key->cert_pem.has_value(), form.has_cert);
    if (form.has_cert) {
        auto cert = cert::load_cert_and_key(*key->cert_pem);
        ASSERT_TRUE(cert) << cert.error();
        EXPECT_EQ(cert->certificate.serial(), origin_cert().certificate.serial());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, UserKeyForms,
    ::testing::Values(KeyForm{"modern.p12", true, true, false},
                      KeyForm{"legacy.p12", true, true, true},
                      KeyForm{"legacy3des.p12", true, true, false},
                      KeyForm{"nopass.p12", false, true, false},
                      KeyForm{"pbes2.key.pem", true, false, false},
                      KeyForm{"pbes2.key.der", true, false, false},
                      KeyForm{"legacy.key.pem", true, false, false},
                      KeyForm{"bag.key.pem", false, false, false},
                      KeyForm{"bag.both.pem", false, true, false},
                      KeyForm{"clear.key.der", false, false, false}),
    [](const ::testing::TestParamInfo<KeyForm>& param_info) {
        std::string name = param_info.param.file;
        for (char& c : name) {
            if (c == '.') c = '_';
        }
        return name;
    });

TEST(UserKey, AWrongPassphraseIsOneFailureForEveryProtectedForm) {
    for (const char* file : {"modern.p12", "legacy3des.p12", "pbes2.key.pem", "pbes2.key.der",
                             "legacy.key.pem"}) {
        SCOPED_TRACE(file);
        const std::string bytes = read_fixture(std::string("user/") + file);
        FixedPassphrase passphrases("not the passphrase");
        auto key = load_user_key(as_bytes(bytes), passphrases);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), kWrongPassphrase);
        EXPECT_EQ(passphrases.forms.size(), 1U);
    }
}

TEST(UserKey, ADamagedFileIsNotAWrongPassphraseAndAsksNothing) {
    // An encrypted key whose structure is cut short, and a bundle cut short.
    std::string pem = read_fixture("user/pbes2.key.pem");
    const std::size_t body = pem.find('\n') + 1;
    pem.erase(body, 65 * 4);
    std::string p12 = read_fixture("user/modern.p12");
    p12.resize(p12.size() - 40);
    FixedPassphrase passphrases(kPassphrase);
    auto key = load_user_key(as_bytes(pem), passphrases);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), kDamagedEncryptedKey);
    auto bundle = load_user_key(as_bytes(p12), passphrases);
    ASSERT_FALSE(bundle);
    EXPECT_EQ(bundle.error(), kUnknownDerKey);
    EXPECT_TRUE(passphrases.forms.empty());
}

TEST(UserKey, TheSourceIsToldTheFormAndItsFailureEndsTheLoad) {
    struct Refusing : PassphraseSource {
        Result<SecretBytes> passphrase(std::string_view form) override {
            return fail("sem terminal para ", form);
        }
    } refusing;
    const std::string p12 = read_fixture("user/modern.p12");
    const std::string pem = read_fixture("user/legacy.key.pem");
    auto bundle = load_user_key(as_bytes(p12), refusing);
    auto key = load_user_key(as_bytes(pem), refusing);
    ASSERT_FALSE(bundle);
    ASSERT_FALSE(key);
    EXPECT_EQ(bundle.error(), "sem terminal para PKCS#12");
    EXPECT_EQ(key.error(), "sem terminal para chave cifrada");
}

TEST(UserKey, AClearPemKeyPassesThroughByteForByte) {
    // Today's files, good or damaged, reach the loader as they are, so its
    // messages do not change.
    const std::string good = test::origin().key;
    const std::string damaged = good + "trailing text\n";
    FixedPassphrase passphrases(kPassphrase);
    for (const std::string& file : {good, damaged}) {
        auto key = load_user_key(as_bytes(file), passphrases);
        ASSERT_TRUE(key);
        EXPECT_EQ(text_of(key->key_pem.view()), file);
        EXPECT_FALSE(key->cert_pem);
    }
    const std::string text = "not a key\n";
    auto other = load_user_key(as_bytes(text), passphrases);
    ASSERT_TRUE(other);
    EXPECT_EQ(text_of(other->key_pem.view()), text);
    EXPECT_TRUE(passphrases.forms.empty());
}

TEST(UserKey, APreambleBeforeTheBlockIsDroppedWhereTheLoaderRefusedIt) {
    const std::string file = read_fixture("user/bag.key.pem");
    auto today = ciphers::load_key(as_bytes(file));
    ASSERT_FALSE(today);
    EXPECT_EQ(today.error(), "Chave inválida: Formato da chave RSA não reconhecido");
    FixedPassphrase passphrases(kPassphrase);
    auto key = load_user_key(as_bytes(file), passphrases);
    ASSERT_TRUE(key);
    EXPECT_EQ(text_of(key->key_pem.view()), file.substr(file.find("-----BEGIN")));
}

TEST(UserCert, DerBecomesPemAndPemStaysAsItIs) {
    const std::string der = read_fixture("user/origin.crt.der");
    auto today = cert::load_cert_and_key(as_bytes(der));
    ASSERT_FALSE(today);
    EXPECT_NE(today.error().find("malformedframing"), std::string::npos);
    auto pem = load_user_cert(as_bytes(der));
    ASSERT_TRUE(pem) << pem.error();
    auto cert = cert::load_cert_and_key(*pem);
    ASSERT_TRUE(cert) << cert.error();
    EXPECT_EQ(cert->certificate.serial(), origin_cert().certificate.serial());

    const std::string bag = read_fixture("user/bag.crt.pem");
    auto same = load_user_cert(as_bytes(bag));
    ASSERT_TRUE(same);
    EXPECT_EQ(text_of(*same), bag);
}

TEST(UserCert, ABundleOrAKeyIsRefusedWithWhatToDo) {
    const std::string p12 = read_fixture("user/modern.p12");
    const std::string key = test::origin().key;
    auto bundle = load_user_cert(as_bytes(p12));
    ASSERT_FALSE(bundle);
    EXPECT_EQ(bundle.error(), kCertIsPkcs12);
    EXPECT_NE(bundle.error().find("openssl pkcs12"), std::string::npos);
    auto not_cert = load_user_cert(as_bytes(key));
    ASSERT_FALSE(not_cert);
    EXPECT_EQ(not_cert.error(), kCertIsKey);
}

TEST(UserParty, AKeyFileGivesAHolderThatSignsAndTheCertificateItCarried) {
    const std::string p12 = read_fixture("user/modern.p12");
    FixedPassphrase passphrases(kPassphrase);
    auto party = load_key_file(as_bytes(p12), passphrases);
    ASSERT_TRUE(party) << party.error();
    const auto digest = *ciphers::Sha256::of(as_bytes(std::string_view("dados")));
    auto signature = party->key->sign_digest(digest);
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_TRUE(origin_cert().public_key.verify_digest(digest, *signature));
    EXPECT_TRUE(party->key->check_public_key(origin_cert().public_key));
    EXPECT_TRUE(party->carried_cert_pem);

    // The key loader's own words for a key it refuses.
    const std::string text = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
    auto refused = load_key_file(as_bytes(text), passphrases);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ciphers::load_key(as_bytes(text)).error());
}

}  // namespace
}  // namespace vesk::identities
