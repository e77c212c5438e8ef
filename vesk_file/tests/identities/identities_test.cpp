/*
 * Exercises a cache of loaded certificates and private keys that free functions share across the
 * process, so what one test loads would be visible to the next. The first tests compare the
 * addresses of loaded objects: an equal address means a hit, a different one a fresh load. Errors
 * are compared with those of the uncached loaders, which serve as the reference. The last test
 * lets four threads load, evict, encrypt and decrypt at once and gathers their failures after
 * joining.
 */
#include "vesk_file/identities.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ciphers/load_key.hpp"
#include "ciphers/rsa_raw.hpp"
#include "test_support.hpp"

namespace vesk::identities {
namespace {

using test::read_fixture;

// The same certificate behind different text: the PEM reader ignores what
// comes before the block, the cache compares the whole text.
std::string variant(const std::string& pem, int i) { return "copy " + std::to_string(i) + "\n" + pem; }

class IdentitiesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With the cache off each call would load anew and the address comparisons below would
        // fail for the wrong reason. A fatal failure here also skips the test body.
        ASSERT_TRUE(enabled()) << "run without VESK_IDENTITY_CACHE=0";
        // Starts each test from an empty cache; the eviction test counts on knowing exactly what
        // is in it.
        clear();
    }
    void TearDown() override { clear(); }
};

TEST_F(IdentitiesTest, TheSameTextGivesTheSameLoadedObjectUntilCleared) {
    const std::string cert = read_fixture("origin.crt.pem");
    const std::string key = read_fixture("origin.key.pem");
    auto c1 = certificate(as_bytes(cert));
    auto c2 = certificate(as_bytes(cert));
    auto k1 = private_key(as_bytes(key));
    auto k2 = private_key(as_bytes(key));
    ASSERT_TRUE(c1 && c2 && k1 && k2);
    EXPECT_EQ(c1->get(), c2->get());
    EXPECT_EQ(k1->get(), k2->get());

    // One byte more is another text, loaded on its own.
    const std::string longer = cert + "\n";
    auto c3 = certificate(as_bytes(longer));
    ASSERT_TRUE(c3);
    EXPECT_NE(c3->get(), c1->get());

    clear();
    auto c4 = certificate(as_bytes(cert));
    ASSERT_TRUE(c4);
    // The addresses can be compared because c1 still holds the first object, so its memory cannot
    // be given to c4.
    EXPECT_NE(c4->get(), c1->get());
    // What a caller still holds stays usable after it left the cache.
    EXPECT_EQ((*c1)->certificate.serial(), (*c4)->certificate.serial());
    EXPECT_TRUE((*k1)->check_public_key((*c1)->public_key));
}

TEST_F(IdentitiesTest, FailuresAreNotKeptAndReadTheSameEachTime) {
    const std::string bad_key = read_fixture("keys/encrypted.key.pem");
    // Loaded past the cache, to give the error that the cached path has to repeat.
    const auto cold = ciphers::load_key(as_bytes(bad_key));
    ASSERT_FALSE(cold);
    // The second and third rounds are the ones that would differ if a failure had been stored.
    for (int i = 0; i < 3; ++i) {
        auto again = private_key(as_bytes(bad_key));
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), cold.error());
    }
    const std::string bad_cert = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    const auto cold_cert = cert::load_cert_and_key(as_bytes(bad_cert));
    ASSERT_FALSE(cold_cert);
    auto warm_cert = certificate(as_bytes(bad_cert));
    ASSERT_FALSE(warm_cert);
    EXPECT_EQ(warm_cert.error(), cold_cert.error());
}

TEST_F(IdentitiesTest, TheLeastRecentlyUsedEntryLeavesFirst) {
    const std::string pem = read_fixture("destination.crt.pem");
    std::vector<std::string> texts;
    // The bound is inclusive: this makes kCapacity + 1 texts, the last being the one that
    // overflows the cache.
    for (std::size_t i = 0; i <= kCapacity; ++i) texts.push_back(variant(pem, static_cast<int>(i)));

    // Holding these handles keeps evicted objects alive, so a reloaded text cannot land on the old
    // address and pass for a hit.
    std::vector<CertHandle> first;
    for (std::size_t i = 0; i < kCapacity; ++i) first.push_back(*certificate(as_bytes(texts[i])));
    // Text 0 is used again, so text 1 is now the oldest; one more text evicts it.
    EXPECT_EQ(certificate(as_bytes(texts[0]))->get(), first[0].get());
    ASSERT_TRUE(certificate(as_bytes(texts[kCapacity])));
    EXPECT_EQ(certificate(as_bytes(texts[0]))->get(), first[0].get());
    EXPECT_NE(certificate(as_bytes(texts[1]))->get(), first[1].get());
}

TEST_F(IdentitiesTest, ThreadsLoadingAndUsingTheSameTextsAgree) {
    const std::string key_pem = read_fixture("destination.key.pem");
    const std::string cert_pem = read_fixture("destination.crt.pem");
    auto reference = cert::load_cert_and_key(as_bytes(cert_pem));
    ASSERT_TRUE(reference);
    const Bytes message = {'4', '4', ' ', 'b', 'y', 't', 'e', 's'};

    // More distinct texts than the cache holds, so threads also evict what
    // others are about to use.
    std::vector<std::string> certs;
    for (int i = 0; i < 12; ++i) certs.push_back(variant(cert_pem, i));
    std::vector<std::thread> threads;
    // One slot per thread, so the counters need no lock; they are read after the joins.
    std::vector<int> failures(4, 0);
    for (std::size_t t = 0; t < failures.size(); ++t) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 30; ++round) {
                // The threads start at texts 0, 5, 10 and 3 (15 % 12) and walk on from there, so
                // they ask for different texts in the same round.
                auto c = certificate(as_bytes(certs[(t * 5 + static_cast<std::size_t>(round)) % certs.size()]));
                auto k = private_key(as_bytes(key_pem));
                if (!c || !k || (*c)->certificate.serial() != reference->certificate.serial() ||
                    !(*k)->check_public_key((*c)->public_key)) {
                    ++failures[t];
                    continue;
                }
                auto wrapped = (*c)->public_key.encrypt(message);
                if (!wrapped) {
                    ++failures[t];
                    continue;
                }
                auto unwrapped = ciphers::detail::pkcs1_decrypt(**k, *wrapped);
                // Passing both end iterators makes a length difference count as unequal instead of
                // reading past the shorter range.
                if (!unwrapped ||
                    !std::equal(message.begin(), message.end(), unwrapped->view().begin(),
                                unwrapped->view().end())) {
                    ++failures[t];
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(failures.size(), 0));
}

}  // namespace
}  // namespace vesk::identities
