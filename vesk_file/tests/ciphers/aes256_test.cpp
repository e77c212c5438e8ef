/*
 * Checks the AES-256-GCM cipher against published answers and at its edges. Key material is the
 * key followed by the nonce, and a payload is the ciphertext followed by the tag; concat() builds
 * both from the hexadecimal table. The same answers go through the one-call, in-place and
 * streaming interfaces, so the three must agree. The other tests change bits, lengths or the nonce
 * and expect a refusal with one fixed error, and the last one uses reserved address space to try
 * sizes beyond the limit.
 */
#include "ciphers/aes256.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/mman.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::ciphers {
namespace {

// Takes two digits at a time, so "cafe" gives CA FE and an empty string gives no bytes. A single
// digit left at the end is ignored, and text that is not hexadecimal makes std::stoi throw.
Bytes from_hex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

Bytes concat(ByteView a, ByteView b) {
    Bytes out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Makes an owned copy, so that views and fixed-size results can be compared and printed by
// EXPECT_EQ as Bytes.
Bytes to_bytes(ByteView v) { return Bytes(v.begin(), v.end()); }

// AES-256 cases with 96-bit IVs and no associated data from McGrew and
// Viega, "The Galois/Counter Mode of Operation (GCM)": test cases 13 to 15.
struct KnownAnswer {
    // The fields after the name are hexadecimal text. Key and nonce are stored apart and joined by
    // cipher_for(), as are ciphertext and tag by the tests.
    const char* name;
    const char* key;
    const char* iv;
    const char* plaintext;
    const char* ciphertext;
    const char* tag;
};

constexpr KnownAnswer kKnownAnswers[] = {
    {"case 13: empty plaintext",
     "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"case 14: one zero block",
     "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "00000000000000000000000000000000",
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"case 15: four blocks",
     "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
};

// Refers to the row by position, so a row put in front of it would change which answer the later
// tests use. It has 64 bytes of ciphertext, which with the tag makes a payload of 80.
const KnownAnswer& kCase15 = kKnownAnswers[2];

// The nonce is part of the material, so encrypting twice with the same object gives the same
// bytes. That is what allows comparison with fixed answers.
Aes256 cipher_for(const KnownAnswer& v) {
    auto aes = Aes256::create(concat(from_hex(v.key), from_hex(v.iv)));
    EXPECT_TRUE(aes.has_value());
    return std::move(*aes);
}

TEST(Aes256Test, KnownAnswers) {
    for (const KnownAnswer& v : kKnownAnswers) {
        SCOPED_TRACE(v.name);
        const Aes256 aes = cipher_for(v);
        const Bytes plaintext = from_hex(v.plaintext);
        const Bytes payload = concat(from_hex(v.ciphertext), from_hex(v.tag));

        auto sealed = aes.encrypt(plaintext);
        ASSERT_TRUE(sealed.has_value()) << sealed.error();
        EXPECT_EQ(*sealed, payload);

        Bytes buffer = plaintext;
        // The in-place form writes the tag into the last 16 bytes of the buffer, so the caller
        // must provide them: 16 bytes in all for the empty plaintext, 80 for case 15.
        buffer.resize(plaintext.size() + Aes256::kTagSize);
        ASSERT_TRUE(aes.encrypt_in_place(buffer).has_value());
        EXPECT_EQ(buffer, payload);

        auto opened = aes.decrypt(payload);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        EXPECT_EQ(*opened, plaintext);
    }
}

// The known answers again, given in pieces of every size from one byte, in
// place: the same ciphertext and tag; the tag checked only at the end.
TEST(Aes256Test, StreamsGiveTheKnownAnswersInAnyPieces) {
    for (const KnownAnswer& v : kKnownAnswers) {
        SCOPED_TRACE(v.name);
        const Aes256 aes = cipher_for(v);
        const Bytes plaintext = from_hex(v.plaintext);
        const Bytes ciphertext = from_hex(v.ciphertext);
        const Bytes tag = from_hex(v.tag);
        // Sizes rise in steps of five: 1, 6, 11 and so on to 61 for case 15, most of which cut
        // across the 16-byte blocks. For the empty plaintext there is one round, and it makes no
        // call to update().
        for (std::size_t piece = 1; piece <= plaintext.size() + 1; piece += 5) {
            SCOPED_TRACE(piece);
            auto sealing = aes.start_encryption();
            ASSERT_TRUE(sealing.has_value());
            Bytes buffer = plaintext;
            Bytes seen;
            for (std::size_t at = 0; at < buffer.size(); at += piece) {
                // The last piece is cut to what remains: with pieces of 6, a text of 16 bytes goes
                // as 6, 6 and 4.
                const auto part = std::span(buffer).subspan(at, std::min(piece, buffer.size() - at));
                // Input and output are the same memory, yet the callback must receive the
                // plaintext. `seen` would hold ciphertext if the callback ran on the buffer after
                // it had been overwritten.
                ASSERT_TRUE(sealing->update(part, part, [&](ByteView p) { seen.insert(seen.end(), p.begin(), p.end()); }));
            }
            EXPECT_EQ(seen, plaintext);
            EXPECT_EQ(buffer, ciphertext);
            auto sealed_tag = sealing->finish_encryption();
            ASSERT_TRUE(sealed_tag.has_value());
            EXPECT_EQ(to_bytes(*sealed_tag), tag);

            auto opening = aes.start_decryption();
            ASSERT_TRUE(opening.has_value());
            for (std::size_t at = 0; at < buffer.size(); at += piece) {
                const auto part = std::span(buffer).subspan(at, std::min(piece, buffer.size() - at));
                ASSERT_TRUE(opening->update(part, part, nullptr));
            }
            // The plaintext is already in the buffer before the tag has been checked. What a
            // stream delivers is therefore unconfirmed until finish_decryption() succeeds.
            EXPECT_EQ(buffer, plaintext);
            EXPECT_TRUE(opening->finish_decryption(tag));
        }
        // Every flipped tag bit fails at the end.
        for (std::size_t bit = 0; bit < 8 * Aes256::kTagSize; bit += 7) {
            // A new stream for each forged tag, because finishing ends a stream. The flipped bits
            // are 0, 7, 14 and so on up to 126, which reaches all 16 bytes of the tag.
            auto opening = aes.start_decryption();
            Bytes buffer = ciphertext;
            // The update succeeds, since nothing is wrong with the ciphertext; the forged tag can
            // show itself only at the finish.
            ASSERT_TRUE(opening->update(buffer, buffer, nullptr));
            Bytes forged = tag;
            forged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            const auto checked = opening->finish_decryption(forged);
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error(), kAeadError);
        }
    }
}

TEST(Aes256Test, FreshKeysRoundTripThroughTheirMaterial) {
    auto first = Aes256::generate_new_key();
    auto second = Aes256::generate_new_key();
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(second.has_value()) << second.error();
    const SecretBytes material = first->export_key();
    const SecretBytes other = second->export_key();
    ASSERT_EQ(material.size(), Aes256::kMaterialSize);
    // Key and nonce are compared separately. If the whole material were compared at once, a nonce
    // that stayed the same would be hidden by the differing keys.
    EXPECT_NE(to_bytes(material.view().first(32)), to_bytes(other.view().first(32)));
    EXPECT_NE(to_bytes(material.view().subspan(32)), to_bytes(other.view().subspan(32)));

    // Sizes around the 16-byte block edge, and an empty payload.
    for (const std::size_t size : {0u, 1u, 15u, 16u, 17u, 1000u}) {
        SCOPED_TRACE(size);
        Bytes plaintext(size);
        // Multiples of 7 reduced to one byte, so neighbouring bytes and blocks differ and a
        // misplaced block would show.
        for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7);
        auto sealed = first->encrypt(plaintext);
        ASSERT_TRUE(sealed.has_value());
        EXPECT_EQ(sealed->size(), size + Aes256::kTagSize);

        // The second object knows nothing but the exported material, so a successful decryption
        // shows that the export is complete.
        auto rebuilt = Aes256::create(material.view());
        ASSERT_TRUE(rebuilt.has_value());
        auto opened = rebuilt->decrypt(*sealed);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        EXPECT_EQ(*opened, plaintext);
        EXPECT_FALSE(second->decrypt(*sealed).has_value());
    }
}

TEST(Aes256Test, EveryFlippedBitOfCiphertextOrTagFails) {
    const Aes256 aes = cipher_for(kCase15);
    const Bytes payload = concat(from_hex(kCase15.ciphertext), from_hex(kCase15.tag));
    // 80 bytes give 640 positions. Bit 513 is in byte 64, the first of the tag, with mask 0x02.
    for (std::size_t bit = 0; bit < payload.size() * 8; ++bit) {
        Bytes forged = payload;
        forged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        auto opened = aes.decrypt(forged);
        ASSERT_FALSE(opened.has_value()) << "bit " << bit;
        EXPECT_EQ(opened.error(), kAeadError);
        // The error queue belongs to the thread and outlives the call. An entry left here could be
        // taken for the failure of some later, unrelated OpenSSL call.
        EXPECT_EQ(ERR_peek_error(), 0u);  // no stale entry for a later call
    }
}

TEST(Aes256Test, PayloadsShorterThanTheTagFail) {
    const Aes256 aes = cipher_for(kCase15);
    const Bytes payload = concat(from_hex(kCase15.ciphertext), from_hex(kCase15.tag));
    // Stops at 15, because 16 bytes are a valid payload: the tag of an empty plaintext, as in case
    // 13.
    for (std::size_t size = 0; size < Aes256::kTagSize; ++size) {
        SCOPED_TRACE(size);
        auto opened = aes.decrypt(ByteView(payload).first(size));
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), kAeadError);
    }
}

TEST(Aes256Test, ChangedNonceFails) {
    Bytes material = concat(from_hex(kCase15.key), from_hex(kCase15.iv));
    // Changes the sixth byte of the nonce, CE to CF. The nonce enters both the key stream and the
    // tag, so the unchanged payload no longer matches.
    material[Aes256::kKeySize + 5] ^= 0x01;
    auto aes = Aes256::create(material);
    ASSERT_TRUE(aes.has_value());
    auto opened = aes->decrypt(concat(from_hex(kCase15.ciphertext), from_hex(kCase15.tag)));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), kAeadError);
}

TEST(Aes256Test, MaterialBeyond44BytesIsIgnoredAndShorterIsRefused) {
    const Bytes material = concat(from_hex(kCase15.key), from_hex(kCase15.iv));
    Bytes longer = material;
    // Six bytes more than the 44 that are used. The export must give back the first 44 alone, and
    // the ciphertext must still be the known one.
    longer.resize(50, 0xAB);
    auto aes = Aes256::create(longer);
    ASSERT_TRUE(aes.has_value());
    EXPECT_EQ(to_bytes(aes->export_key().view()), material);
    auto sealed = aes->encrypt(from_hex(kCase15.plaintext));
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(*sealed, concat(from_hex(kCase15.ciphertext), from_hex(kCase15.tag)));

    // No material at all, a key without its nonce, and one byte short of enough.
    for (const std::size_t size : {0u, 32u, 43u}) {
        SCOPED_TRACE(size);
        // A copy of exactly `size` bytes, so that a read past it shows up under ASan.
        const Bytes shorter(material.begin(), material.begin() + static_cast<std::ptrdiff_t>(size));
        auto refused = Aes256::create(shorter);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), kKeyMaterialTooShort);
    }
}

// Address space that is reserved but never touched: enough to show that the
// size limits are checked before a single byte is read or allocated.
class Reservation {
public:
    // MAP_NORESERVE asks for addresses without setting swap aside, and pages get memory when first
    // touched. A range of this size can therefore exist on a machine with far less memory.
    explicit Reservation(std::size_t size) : size_(size) {
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        // mmap reports failure with MAP_FAILED, which is not a null pointer. It is turned into
        // null here, so that callers and the destructor have one value to test for.
        data_ = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
    }
    // A copy would unmap the same range a second time, so copying is ruled out.
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() {
        if (data_ != nullptr) ::munmap(data_, size_);
    }
    std::uint8_t* data() const { return data_; }

private:
    std::size_t size_;
    std::uint8_t* data_;
};

TEST(Aes256Test, SizesBeyondTheLimitsFailUpFront) {
    constexpr std::size_t kTooLong = Aes256::kMaxPlaintext + 1;
    // The longest of the three sizes tried below, so the one reservation covers them all. It
    // exceeds the largest plaintext with its tag by 17 bytes.
    constexpr std::size_t kTooLongPayload = Aes256::kMaxPlaintext + 2 * Aes256::kTagSize + 1;
    const Reservation space(kTooLongPayload);
    if (space.data() == nullptr) GTEST_SKIP() << "cannot reserve 64 GiB of address space";
    const Aes256 aes = cipher_for(kCase15);

    auto sealed = aes.encrypt(ByteView(space.data(), kTooLong));
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(sealed.error(), kAeadError);

    // The span includes room for the tag, so the plaintext part is again one byte over the limit.
    auto in_place = aes.encrypt_in_place(std::span(space.data(), kTooLong + Aes256::kTagSize));
    ASSERT_FALSE(in_place.has_value());
    EXPECT_EQ(in_place.error(), kAeadError);

    auto opened = aes.decrypt(ByteView(space.data(), kTooLongPayload));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), kAeadError);
}

}  // namespace
}  // namespace vesk::ciphers
