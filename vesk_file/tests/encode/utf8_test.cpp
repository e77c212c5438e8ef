#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "util/utf8.hpp"

namespace vesk::utf8 {
namespace {

// A reference straight from the definitions: a well-formed sequence is the
// UTF-8 form of some scalar value (U+0000..U+10FFFF without surrogates), and
// the maximal subpart at a fault is the longest prefix of any such form.
class Reference {
public:
    Reference() {
        for (std::uint32_t c = 0; c <= 0x10FFFF; ++c) {
            if (c >= 0xD800 && c <= 0xDFFF) continue;
            const auto form = encode(c);
            whole_.insert(key(form.data(), form.size()));
            for (std::size_t k = 1; k < form.size(); ++k) prefixes_.insert(key(form.data(), k));
        }
    }

    // The text validate() should give for `data`, empty when it is well-formed.
    std::string expect(const Bytes& data) const {
        std::size_t i = 0;
        while (i < data.size()) {
            std::size_t length = 0;
            for (std::size_t k = 1; k <= 4 && i + k <= data.size(); ++k) {
                if (whole_.contains(key(&data[i], k))) length = k;
            }
            if (length != 0) {
                i += length;
                continue;
            }
            std::size_t valid = 0;
            for (std::size_t k = 1; k <= 3 && i + k <= data.size(); ++k) {
                if (prefixes_.contains(key(&data[i], k))) valid = k;
            }
            if (valid != 0 && i + valid == data.size()) {
                return "incomplete utf-8 byte sequence from index " + std::to_string(i);
            }
            return "invalid utf-8 sequence of " + std::to_string(valid == 0 ? 1 : valid) + " bytes from index " +
                   std::to_string(i);
        }
        return {};
    }

private:
    static Bytes encode(std::uint32_t c) {
        if (c < 0x80) return {static_cast<std::uint8_t>(c)};
        if (c < 0x800) return {static_cast<std::uint8_t>(0xC0 | (c >> 6)), static_cast<std::uint8_t>(0x80 | (c & 0x3F))};
        if (c < 0x10000) {
            return {static_cast<std::uint8_t>(0xE0 | (c >> 12)), static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F)),
                    static_cast<std::uint8_t>(0x80 | (c & 0x3F))};
        }
        return {static_cast<std::uint8_t>(0xF0 | (c >> 18)), static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F)),
                static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F)), static_cast<std::uint8_t>(0x80 | (c & 0x3F))};
    }
    static std::uint64_t key(const std::uint8_t* p, std::size_t n) {
        std::uint64_t k = n;
        for (std::size_t j = 0; j < n; ++j) k = (k << 8) | p[j];
        return k;
    }

    std::unordered_set<std::uint64_t> whole_;
    std::unordered_set<std::uint64_t> prefixes_;
};

void check_one(const Reference& reference, const Bytes& data) {
    const std::string expected = reference.expect(data);
    const auto result = validate(data);
    const std::string actual = result ? std::string() : result.error();
    if (actual != expected) {
        std::string shown;
        for (auto b : data) shown += std::to_string(b) + " ";
        FAIL() << "bytes " << shown << "gave \"" << actual << "\", expected \"" << expected << "\"";
    }
}

// `data` alone, and followed by enough ASCII that the decoder takes it in
// 16-byte blocks.
void check(const Reference& reference, const Bytes& data) {
    check_one(reference, data);
    Bytes padded = data;
    padded.resize(data.size() + 16, 'a');
    check_one(reference, padded);
}

// Every sequence of one and two bytes, of three bytes with the third drawn
// from the values at the edges of every byte range, and of four bytes with
// all but the lead drawn from them.
TEST(Utf8Validate, AgreesWithTheDefinition) {
    const Reference reference;
    static constexpr std::array<std::uint8_t, 16> kEdges = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                                            0xBF, 0xC0, 0xC1, 0xC2, 0xE0, 0xED, 0xF4, 0xFF};
    for (unsigned a = 0; a < 256; ++a) {
        const auto b0 = static_cast<std::uint8_t>(a);
        check(reference, {b0});
        for (unsigned b = 0; b < 256; ++b) {
            const auto b1 = static_cast<std::uint8_t>(b);
            check(reference, {b0, b1});
            if (a < 0xC0) continue;  // longer forms only start at a lead byte
            const bool edge = std::find(kEdges.begin(), kEdges.end(), b1) != kEdges.end();
            for (auto b2 : kEdges) {
                check(reference, {b0, b1, b2});
                if (a < 0xF0 || !edge) continue;
                for (auto b3 : kEdges) check(reference, {b0, b1, b2, b3});
            }
        }
    }
}

// Text of every kind with faults here and there: well-formed characters of
// each length in runs and mixtures, stray continuation bytes, cut sequences,
// overlong forms and surrogates, at every offset within a block.
TEST(Utf8Validate, RandomMixturesAgreeWithTheDefinition) {
    const Reference reference;
    const std::vector<Bytes> pieces = {
        {'a'}, {' '}, {0x7F}, {0xC3, 0xA9}, {0xCE, 0xB1}, {0xDF, 0xBF}, {0xE2, 0x82, 0xAC}, {0xE6, 0x97, 0xA5},
        {0xEF, 0xBF, 0xBF}, {0xE0, 0xA0, 0x80}, {0xED, 0x9F, 0xBF}, {0xF0, 0x9F, 0x98, 0x80}, {0xF4, 0x8F, 0xBF, 0xBF},
    };
    const std::vector<Bytes> faults = {
        {0x80}, {0xBF}, {0xC3}, {0xE2, 0x82}, {0xF0, 0x9F, 0x98}, {0xC0, 0x80}, {0xC1, 0xBF}, {0xE0, 0x9F, 0xBF},
        {0xED, 0xA0, 0x80}, {0xF0, 0x8F, 0xBF, 0xBF}, {0xF4, 0x90, 0x80, 0x80}, {0xF8}, {0xFF},
    };
    std::mt19937 rng(99);
    for (int round = 0; round < 20000; ++round) {
        Bytes data;
        const int count = std::uniform_int_distribution<int>(1, 40)(rng);
        // A run favours one kind of piece, as text does.
        const std::size_t favourite = std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng);
        for (int k = 0; k < count; ++k) {
            const int pick = std::uniform_int_distribution<int>(0, 99)(rng);
            const Bytes& piece = pick < 2 ? faults[std::uniform_int_distribution<std::size_t>(0, faults.size() - 1)(rng)]
                                 : pick < 60 ? pieces[favourite]
                                             : pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
            data.insert(data.end(), piece.begin(), piece.end());
        }
        check_one(reference, data);
        if (HasFatalFailure() || HasFailure()) return;
    }
}

}  // namespace
}  // namespace vesk::utf8
