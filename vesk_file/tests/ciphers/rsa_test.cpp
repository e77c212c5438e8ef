#include "vesk_file/ciphers/rsa.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ciphers/rsa_raw.hpp"
#include "test_support.hpp"

namespace vesk::ciphers {
namespace {

// The fixtures of these tests are in ciphers/.
Bytes read_file(const std::string& name) {
    const std::string text = test::read_fixture("ciphers/" + name);
    return Bytes(text.begin(), text.end());
}

Bytes to_bytes(ByteView v) { return Bytes(v.begin(), v.end()); }

// `v` after `count` zero bytes: the same number, written longer.
Bytes zeros_then(std::size_t count, ByteView v) {
    Bytes out(count + v.size(), 0x00);
    std::copy(v.begin(), v.end(), out.begin() + static_cast<std::ptrdiff_t>(count));
    return out;
}

// A big-endian number plus a small one, carries included.
Bytes plus(Bytes v, unsigned add) {
    for (auto it = v.rbegin(); it != v.rend() && add != 0; ++it) {
        add += *it;
        *it = static_cast<std::uint8_t>(add & 0xFF);
        add >>= 8;
    }
    if (add != 0) v.insert(v.begin(), static_cast<std::uint8_t>(add));
    return v;
}

// The committed key as OpenSSL's own PEM reader sees it: the independent
// peer of these tests.
ossl::Owned<EVP_PKEY> read_pem_key(const std::string& name) {
    struct CloseFile {
        void operator()(std::FILE* f) const noexcept { std::fclose(f); }
    };
    const std::string path = test::fixture_path("ciphers/" + name);
    std::unique_ptr<std::FILE, CloseFile> file(std::fopen(path.c_str(), "rb"));
    EXPECT_TRUE(file) << name;
    if (!file) return {};
    // The fixtures carry no passphrase; never prompt for one.
    const auto no_passphrase = [](char*, int, int, void*) { return -1; };
    ossl::Owned<EVP_PKEY> key(PEM_read_PrivateKey(file.get(), nullptr, no_passphrase, nullptr));
    EXPECT_TRUE(key) << name;
    return key;
}

struct Components {
    Bytes n, e, d, p, q;
};

Components components_of(EVP_PKEY* key) {
    const auto get = [key](const char* name) {
        BIGNUM* raw = nullptr;
        EXPECT_GT(EVP_PKEY_get_bn_param(key, name, &raw), 0) << name;
        ossl::Owned<BIGNUM> bn(raw);
        Bytes out(static_cast<std::size_t>(BN_num_bytes(bn.get())));
        BN_bn2bin(bn.get(), out.data());
        return out;
    };
    return {get(OSSL_PKEY_PARAM_RSA_N), get(OSSL_PKEY_PARAM_RSA_E), get(OSSL_PKEY_PARAM_RSA_D),
            get(OSSL_PKEY_PARAM_RSA_FACTOR1), get(OSSL_PKEY_PARAM_RSA_FACTOR2)};
}

RsaPrivate private_key(const Components& c) {
    auto key = RsaPrivate::from_components(c.n, c.e, c.d, c.p, c.q);
    EXPECT_TRUE(key.has_value()) << key.error();
    return std::move(*key);
}

RsaPublic public_key(const Components& c) {
    auto key = RsaPublic::create(c.n, c.e);
    EXPECT_TRUE(key.has_value()) << key.error();
    return std::move(*key);
}

// The keys are read once for the whole suite.
class RsaTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        peer_ = read_pem_key("rsa2048.pem").release();
        parts_ = new Components(components_of(peer_));
        other_parts_ = new Components(components_of(read_pem_key("rsa2048_other.pem").get()));
    }
    static void TearDownTestSuite() {
        ossl::Owned<EVP_PKEY> free_peer(peer_);
        delete parts_;
        delete other_parts_;
    }

    // Encrypts a hand-made encoded block for the key without any padding, to
    // put a chosen value behind the private operation.
    static Bytes raw_encrypt(ByteView em) {
        ossl::Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, peer_, nullptr));
        Bytes out(256);
        std::size_t length = out.size();
        EXPECT_GT(EVP_PKEY_encrypt_init(ctx.get()), 0);
        EXPECT_GT(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING), 0);
        EXPECT_GT(EVP_PKEY_encrypt(ctx.get(), out.data(), &length, em.data(), em.size()), 0);
        return out;
    }

    static inline EVP_PKEY* peer_ = nullptr;
    static inline Components* parts_ = nullptr;
    static inline Components* other_parts_ = nullptr;
};

// ---- RsaPublic::create ----

TEST_F(RsaTest, CreateChecksInOrder) {
    const Bytes n = parts_->n;
    Bytes even_n = n;
    even_n.back() ^= 1;
    const Bytes n4096 = [] {  // odd, 4096 bits, with leading zero bytes
        Bytes v(514, 0xFF);
        v[0] = v[1] = 0;
        return v;
    }();
    Bytes n4097(513, 0xFF);
    n4097[0] = 0x01;

    struct Case {
        const char* name;
        Bytes n;
        Bytes e;
        std::string_view error;  // empty: accepted
    };
    const Case cases[] = {
        {"e = 65537", n, {0x01, 0x00, 0x01}, ""},
        {"e = 3", n, {0x03}, ""},
        {"e = 2^33 - 1", n, {0x01, 0xFF, 0xFF, 0xFF, 0xFF}, ""},
        {"e with leading zeros", n, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03}, ""},
        {"4096-bit modulus", n4096, {0x03}, ""},
        {"4097-bit modulus", n4097, {0x02}, kModulusTooLarge},
        {"e wider than 64 bits, even n", even_n, {0x01, 0, 0, 0, 0, 0, 0, 0, 0x01},
         kPublicExponentTooLarge},
        {"even modulus", even_n, {0x03}, kInvalidModulus},
        {"e = n", {0x11}, {0x11}, kInvalidModulus},
        {"e above n, both small", {0x0F}, {0x11}, kInvalidModulus},
        {"e even and above n", {0x0F}, {0x12}, kInvalidModulus},
        {"e = 0", n, {0x00}, kInvalidExponent},
        {"e empty", n, {}, kInvalidExponent},
        {"e = 2", n, {0x02}, kInvalidExponent},
        {"e = 1", n, {0x01}, kPublicExponentTooSmall},
        {"e = 2^33 + 1", n, {0x02, 0x00, 0x00, 0x00, 0x01}, kPublicExponentTooLarge},
        {"empty modulus", {}, {0x03}, kInvalidModulus},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = RsaPublic::create(c.n, c.e);
        if (c.error.empty()) {
            ASSERT_TRUE(key.has_value()) << key.error();
        } else {
            ASSERT_FALSE(key.has_value());
            EXPECT_EQ(key.error(), c.error);
        }
    }
    EXPECT_EQ(public_key(*parts_).size(), 256u);
    EXPECT_EQ(RsaPublic::create(n4096, Bytes{0x03})->size(), 512u);
}

// ---- encryption and decryption ----

TEST_F(RsaTest, EncryptsUpToKMinus11Bytes) {
    const RsaPublic pub = public_key(*parts_);
    const RsaPrivate key = private_key(*parts_);
    for (const std::size_t size : {0u, 1u, 44u, 245u}) {
        SCOPED_TRACE(size);
        const Bytes data(size, 0x5A);
        auto c = pub.encrypt(data);
        ASSERT_TRUE(c.has_value()) << c.error();
        EXPECT_EQ(c->size(), 256u);
        auto m = detail::pkcs1_decrypt(key, *c);
        ASSERT_TRUE(m.has_value()) << m.error();
        EXPECT_EQ(to_bytes(m->view()), data);
    }
    auto refused = pub.encrypt(Bytes(246, 0x5A));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), kMessageTooLong);
}

TEST_F(RsaTest, EncryptionIsRandomizedAndReadableByAnIndependentPeer) {
    const RsaPublic pub = public_key(*parts_);
    const RsaPrivate key = private_key(*parts_);
    const Bytes data = read_file("material.bin");
    auto first = pub.encrypt(data);
    auto second = pub.encrypt(data);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);

    for (const Bytes* c : {&*first, &*second}) {
        auto ours = detail::pkcs1_decrypt(key, *c);
        ASSERT_TRUE(ours.has_value()) << ours.error();
        EXPECT_EQ(to_bytes(ours->view()), data);

        ossl::Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, peer_, nullptr));
        ASSERT_GT(EVP_PKEY_decrypt_init(ctx.get()), 0);
        ASSERT_GT(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 0);
        Bytes theirs(256);
        std::size_t length = theirs.size();
        ASSERT_GT(EVP_PKEY_decrypt(ctx.get(), theirs.data(), &length, c->data(), c->size()), 0);
        theirs.resize(length);
        EXPECT_EQ(theirs, data);
    }

    // And the other way round: a block made by the openssl tool.
    auto material = detail::pkcs1_decrypt(key, read_file("material.enc"));
    ASSERT_TRUE(material.has_value()) << material.error();
    EXPECT_EQ(to_bytes(material->view()), data);
}

TEST_F(RsaTest, DecryptTakesTheValueNotTheLength) {
    const RsaPrivate key = private_key(*parts_);
    const Bytes data = read_file("material.bin");
    auto c = public_key(*parts_).encrypt(data);
    ASSERT_TRUE(c.has_value());

    auto m = detail::pkcs1_decrypt(key, zeros_then(4, *c));
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(to_bytes(m->view()), data);

    const Bytes n = parts_->n;
    const Bytes above_n = plus(n, 2);
    Bytes longer = *c;
    longer.insert(longer.begin(), 0x01);
    const struct {
        const char* name;
        Bytes c;
    } refused[] = {
        {"256 zero bytes", Bytes(256, 0x00)},
        {"empty", {}},
        {"c = n", n},
        {"c = n after leading zeros", zeros_then(3, n)},
        {"c = n + 2", above_n},
        {"all ones", Bytes(256, 0xFF)},
        {"257 bytes, no leading zero", longer},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        auto out = detail::pkcs1_decrypt(key, r.c);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error(), kDecryptionError);
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

TEST_F(RsaTest, DecryptChecksEveryPartOfThePadding) {
    const RsaPrivate key = private_key(*parts_);
    // A well-formed block: 00 02, padding, 00, then "secret" at the end.
    const auto block = [](std::size_t separator) {
        Bytes em(256, 0x33);
        em[0] = 0x00;
        em[1] = 0x02;
        em[separator] = 0x00;
        return em;
    };
    const Bytes shortest_padding = block(10);  // 8 padding bytes: the minimum
    const Bytes last_byte_separator = block(255);

    Bytes first_byte = block(100);
    first_byte[0] = 0x01;
    Bytes type_one = block(100);
    type_one[1] = 0x01;
    Bytes no_separator(256, 0x33);
    no_separator[0] = 0x00;
    no_separator[1] = 0x02;
    Bytes two_separators = block(100);
    two_separators[5] = 0x00;  // the first 00 decides, and it comes too early

    auto ok = detail::pkcs1_decrypt(key, raw_encrypt(shortest_padding));
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(to_bytes(ok->view()), Bytes(245, 0x33));
    auto empty = detail::pkcs1_decrypt(key, raw_encrypt(last_byte_separator));
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_TRUE(empty->empty());

    const struct {
        const char* name;
        Bytes em;
    } refused[] = {
        {"7 padding bytes", block(9)},
        {"separator at index 2", block(2)},
        {"first byte not zero", first_byte},
        {"block type 1", type_one},
        {"no separator", no_separator},
        {"separator too early", two_separators},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        auto out = detail::pkcs1_decrypt(key, raw_encrypt(r.em));
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error(), kDecryptionError);
    }
}

TEST_F(RsaTest, BlockForAnotherKeyNeverYieldsItsData) {
    const RsaPrivate key = private_key(*parts_);
    const RsaPublic other = public_key(*other_parts_);
    const Bytes data = read_file("material.bin");
    for (int i = 0; i < 20; ++i) {
        auto c = other.encrypt(data);
        ASSERT_TRUE(c.has_value());
        auto out = detail::pkcs1_decrypt(key, *c);
        if (out) {
            EXPECT_NE(to_bytes(out->view()), data);
        } else {
            EXPECT_EQ(out.error(), kDecryptionError);
        }
    }
}

// ---- unwrapping the key material, with implicit rejection ----

// 00 02, non-zero padding, 00, then `message`: a well-formed block of k bytes.
Bytes wrap_block(std::size_t k, const Bytes& message) {
    Bytes em(k, 0x5C);
    em[0] = 0x00;
    em[1] = 0x02;
    em[k - message.size() - 1] = 0x00;
    std::copy(message.begin(), message.end(), em.end() - static_cast<std::ptrdiff_t>(message.size()));
    return em;
}

Bytes counting(std::size_t size) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return out;
}

TEST_F(RsaTest, UnwrapGivesTheFirst44BytesOfAWellFormedBlock) {
    const RsaPrivate key = private_key(*parts_);
    for (const std::size_t size : {44u, 45u, 100u, 245u}) {
        SCOPED_TRACE(size);
        const Bytes message = counting(size);
        auto out = key.unwrap_key_material(raw_encrypt(wrap_block(256, message)));
        ASSERT_TRUE(out.has_value()) << out.error();
        EXPECT_EQ(to_bytes(out->view()), Bytes(message.begin(), message.begin() + 44));
    }
    // A block made with random padding, by us and by the openssl tool.
    const Bytes data = read_file("material.bin");
    ASSERT_EQ(data.size(), 44u);
    auto c = public_key(*parts_).encrypt(data);
    ASSERT_TRUE(c.has_value());
    for (const Bytes& wrapped : {*c, read_file("material.enc")}) {
        auto out = key.unwrap_key_material(wrapped);
        ASSERT_TRUE(out.has_value()) << out.error();
        EXPECT_EQ(to_bytes(out->view()), data);
    }
}

TEST_F(RsaTest, UnwrapRejectsImplicitlyWithKeyMaterialOfItsOwn) {
    const RsaPrivate key = private_key(*parts_);
    const RsaPrivate other = private_key(*other_parts_);
    const Bytes message = counting(44);
    Bytes no_structure = counting(256);
    no_structure[0] = 0x00;
    Bytes type_one = wrap_block(256, message);
    type_one[1] = 0x01;
    Bytes zero_in_padding = wrap_block(256, message);
    zero_in_padding[6] = 0x00;
    Bytes first_byte = wrap_block(256, message);
    first_byte[0] = 0x01;
    // A value below both moduli, so that either key takes it, whose
    // decryption is a number without structure.
    Bytes random_value(256);
    for (std::size_t i = 0; i < random_value.size(); ++i) {
        random_value[i] = static_cast<std::uint8_t>(i * 131 + 17);
    }
    random_value[0] = 0x00;

    const struct {
        const char* name;
        Bytes c14;
    } rejected[] = {
        {"message of 16 bytes", raw_encrypt(wrap_block(256, counting(16)))},
        {"message of 0 bytes", raw_encrypt(wrap_block(256, {}))},
        {"message of 32 bytes", raw_encrypt(wrap_block(256, counting(32)))},
        {"message of 43 bytes", raw_encrypt(wrap_block(256, counting(43)))},
        {"no padding structure", raw_encrypt(no_structure)},
        {"block type 1", raw_encrypt(type_one)},
        {"zero inside the padding", raw_encrypt(zero_in_padding)},
        {"first byte not zero", raw_encrypt(first_byte)},
        {"random value below n", random_value},
        {"zero", Bytes(256, 0x00)},
        {"empty", {}},
    };
    std::vector<Bytes> seen;
    for (const auto& r : rejected) {
        SCOPED_TRACE(r.name);
        auto out = key.unwrap_key_material(r.c14);
        ASSERT_TRUE(out.has_value()) << out.error();
        ASSERT_EQ(out->size(), 44u);
        // The plain decryption refuses the value or finds too short a
        // message, which the material does not repeat.
        auto plain = detail::pkcs1_decrypt(key, r.c14);
        EXPECT_TRUE(!plain || plain->size() < 44);
        if (plain && !plain->empty()) {
            EXPECT_FALSE(std::equal(plain->view().begin(), plain->view().end(),
                                    out->view().begin()));
        }
        // Deterministic: the same C14 gives the same material.
        auto again = key.unwrap_key_material(r.c14);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(to_bytes(again->view()), to_bytes(out->view()));
        // Another key derives other material from the same C14.
        auto theirs = other.unwrap_key_material(r.c14);
        ASSERT_TRUE(theirs.has_value()) << theirs.error();
        EXPECT_NE(to_bytes(theirs->view()), to_bytes(out->view()));
        seen.push_back(to_bytes(out->view()));
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
    // "zero" and "empty" are the same number, so the same material; every
    // other pair differs.
    for (std::size_t i = 0; i < seen.size(); ++i) {
        for (std::size_t j = i + 1; j < seen.size(); ++j) {
            const bool same_value = i == seen.size() - 2 && j == seen.size() - 1;
            EXPECT_EQ(seen[i] == seen[j], same_value) << rejected[i].name << " / " << rejected[j].name;
        }
    }
    // The same key loaded again derives the same material: it comes from the
    // key, not from the object.
    const RsaPrivate reloaded = private_key(*parts_);
    auto first = reloaded.unwrap_key_material(rejected[0].c14);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(to_bytes(first->view()), seen[0]);
}

TEST_F(RsaTest, UnwrapRefusesOnlyPublicValues) {
    const RsaPrivate key = private_key(*parts_);
    const Bytes n = parts_->n;
    Bytes longer = n;
    longer.insert(longer.begin(), 0x01);
    const struct {
        const char* name;
        Bytes c;
    } refused[] = {
        {"c = n", n},
        {"c = n after leading zeros", zeros_then(3, n)},
        {"c = n + 2", plus(n, 2)},
        {"all ones", Bytes(256, 0xFF)},
        {"257 bytes, no leading zero", longer},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        auto out = key.unwrap_key_material(r.c);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error(), kDecryptionError);
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
    // Leading zeros do not change the value, nor the material.
    const Bytes c = raw_encrypt(wrap_block(256, counting(10)));
    auto plain = key.unwrap_key_material(c);
    auto padded = key.unwrap_key_material(zeros_then(4, c));
    ASSERT_TRUE(plain && padded);
    EXPECT_EQ(to_bytes(plain->view()), to_bytes(padded->view()));
}

TEST_F(RsaTest, UnwrapWithKeysTooSmallForTheMaterial) {
    // k = 60: a block of 11 + 44 bytes still fits.
    const Components small = components_of(read_pem_key("rsa480.pem").get());
    const RsaPrivate key = private_key(small);
    const Bytes material = counting(44);
    auto c = public_key(small).encrypt(material);
    ASSERT_TRUE(c.has_value()) << c.error();
    auto out = key.unwrap_key_material(*c);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(to_bytes(out->view()), material);

    // k = 10: no block fits, so every value below n is rejected, deterministically.
    const Components tiny = components_of(read_pem_key("rsa80.pem").get());
    const RsaPrivate tiny_key = private_key(tiny);
    const Bytes value{0x00, 0x02, 0x33};
    auto first = tiny_key.unwrap_key_material(value);
    auto second = tiny_key.unwrap_key_material(value);
    auto other = tiny_key.unwrap_key_material(Bytes{0x00, 0x02, 0x34});
    ASSERT_TRUE(first && second && other);
    EXPECT_EQ(first->size(), 44u);
    EXPECT_EQ(to_bytes(first->view()), to_bytes(second->view()));
    EXPECT_NE(to_bytes(first->view()), to_bytes(other->view()));
}

// ---- signatures ----

TEST_F(RsaTest, SignaturesAreDeterministicAndAgreeWithAnIndependentSigner) {
    const RsaPrivate key = private_key(*parts_);
    const RsaPublic pub = public_key(*parts_);
    const Bytes message = read_file("message.txt");
    const Bytes independent = read_file("message.sig");

    auto first = key.sign(message);
    auto second = key.sign(message);
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(first->size(), 256u);
    EXPECT_EQ(*first, *second);
    // PKCS#1 v1.5 signing is deterministic, so the openssl tool made the same bytes.
    EXPECT_EQ(*first, independent);
    EXPECT_TRUE(pub.verify(message, independent).has_value());

    // A copy verifies as well as the original.
    const RsaPublic copy = pub;
    RsaPublic assigned = public_key(*other_parts_);
    assigned = copy;
    EXPECT_TRUE(copy.verify(message, *first).has_value());
    EXPECT_TRUE(assigned.verify(message, *first).has_value());
}

TEST_F(RsaTest, OurSignaturesVerifyWithAnIndependentVerifier) {
    const RsaPrivate key = private_key(*parts_);
    const RsaPublic pub = public_key(*parts_);
    for (const Bytes& message : {Bytes{}, Bytes(1, 0x00), Bytes(100000, 0xA7)}) {
        SCOPED_TRACE(message.size());
        auto signature = key.sign(message);
        ASSERT_TRUE(signature.has_value()) << signature.error();
        EXPECT_TRUE(pub.verify(message, *signature).has_value());

        ossl::Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
        ASSERT_GT(EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, peer_,
                                          nullptr),
                  0);
        EXPECT_EQ(EVP_DigestVerify(ctx.get(), signature->data(), signature->size(),
                                   message.data(), message.size()),
                  1);
    }
}

TEST_F(RsaTest, VerifyRefusesEveryChange) {
    const RsaPublic pub = public_key(*parts_);
    const Bytes message = read_file("message.txt");
    const Bytes signature = read_file("message.sig");

    const auto refuses = [&](ByteView m, ByteView s) {
        auto result = pub.verify(m, s);
        // Nothing stale may stay in OpenSSL's error queue for a later call to find.
        return !result.has_value() && result.error() == kInvalidSignature &&
               ERR_peek_error() == 0;
    };
    for (std::size_t bit = 0; bit < signature.size() * 8; ++bit) {
        Bytes forged = signature;
        forged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        ASSERT_TRUE(refuses(message, forged)) << "signature bit " << bit;
    }
    for (std::size_t bit = 0; bit < message.size() * 8; ++bit) {
        Bytes changed = message;
        changed[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        ASSERT_TRUE(refuses(changed, signature)) << "message bit " << bit;
    }

    Bytes appended = signature;
    appended.push_back(0x00);
    const struct {
        const char* name;
        Bytes s;
    } refused[] = {
        {"255 bytes", Bytes(signature.begin() + 1, signature.end())},
        {"257 bytes, leading zero", zeros_then(1, signature)},
        {"257 bytes, trailing zero", appended},
        {"empty", {}},
        {"s = n", parts_->n},
        {"all ones", Bytes(256, 0xFF)},
        {"zero", Bytes(256, 0x00)},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(refuses(message, r.s));
    }
    EXPECT_TRUE(refuses(Bytes{}, signature));
}

// ---- keys ----

TEST_F(RsaTest, FromComponentsRefusesInconsistentKeys) {
    const Components& c = *parts_;
    const Bytes n_plus_2 = plus(c.n, 2);
    const Bytes d_plus_2 = plus(c.d, 2);
    Bytes even_e = c.e;
    even_e.back() ^= 1;

    struct Case {
        const char* name;
        Bytes n, e, d, p, q;
        std::string_view error;
    };
    const Case cases[] = {
        {"modulus not p*q", n_plus_2, c.e, c.d, c.p, c.q, "modulus is not the product of the primes"},
        {"other key's primes", c.n, c.e, c.d, other_parts_->p, other_parts_->q,
         "modulus is not the product of the primes"},
        {"wrong d", c.n, c.e, d_plus_2, c.p, c.q,
         "private exponent does not match the public exponent"},
        {"p = 1", c.n, c.e, c.d, {0x01}, c.n, "invalid prime factor"},
        {"e even", c.n, even_e, c.d, c.p, c.q, kInvalidExponent},
        {"e = 1", c.n, {0x01}, c.d, c.p, c.q, kPublicExponentTooSmall},
        {"e = 2^33 + 1", c.n, {0x02, 0, 0, 0, 0x01}, c.d, c.p, c.q, kPublicExponentTooLarge},
        {"e = n", {0x11}, {0x11}, c.d, c.p, c.q, kInvalidModulus},
        {"even modulus", plus(c.n, 1), c.e, c.d, c.p, c.q, kInvalidModulus},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto key = RsaPrivate::from_components(k.n, k.e, k.d, k.p, k.q);
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error(), k.error);
        EXPECT_EQ(ERR_peek_error(), 0u);
    }

    // The order of the primes does not matter: the CRT values are computed here.
    const RsaPrivate swapped = private_key({c.n, c.e, c.d, c.q, c.p});
    auto signature = swapped.sign(read_file("message.txt"));
    ASSERT_TRUE(signature.has_value()) << signature.error();
    EXPECT_EQ(*signature, read_file("message.sig"));
}

TEST_F(RsaTest, KeysTooSmallForTheEncodingsFailCleanly) {
    // k = 60: too small for a signature, big enough for a short encryption.
    const Components small = components_of(read_pem_key("rsa480.pem").get());
    const RsaPrivate key = private_key(small);
    EXPECT_EQ(key.size(), 60u);
    auto signature = key.sign(read_file("message.txt"));
    ASSERT_FALSE(signature.has_value());
    EXPECT_EQ(signature.error(), kKeyTooSmallToSign);
    auto c = public_key(small).encrypt(Bytes(49, 0x42));
    ASSERT_TRUE(c.has_value()) << c.error();
    auto m = detail::pkcs1_decrypt(key, *c);
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(to_bytes(m->view()), Bytes(49, 0x42));

    // k = 10: no PKCS#1 v1.5 block fits at all.
    const Components tiny = components_of(read_pem_key("rsa80.pem").get());
    const RsaPrivate tiny_key = private_key(tiny);
    EXPECT_EQ(tiny_key.size(), 10u);
    auto refused = public_key(tiny).encrypt({});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), kMessageTooLong);
    auto out = detail::pkcs1_decrypt(tiny_key, Bytes{0x00, 0x02, 0x33});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), kDecryptionError);
    auto tiny_signature = tiny_key.sign({});
    ASSERT_FALSE(tiny_signature.has_value());
    EXPECT_EQ(tiny_signature.error(), kKeyTooSmallToSign);
}

}  // namespace
}  // namespace vesk::ciphers
