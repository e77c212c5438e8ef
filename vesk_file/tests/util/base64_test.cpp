#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "vesk_file/util/bytes.hpp"

namespace vesk::base64 {
namespace {

// Decodes `pieces` fed one after another; the text of the first failure otherwise.
Result<std::string> decode(std::initializer_list<std::string_view> pieces) {
    std::size_t total = 0;
    for (const auto piece : pieces) total += piece.size();
    Bytes out(max_decoded_size(total));
    Decoder decoder(out);
    for (const auto piece : pieces) {
        if (auto ok = decoder.update(piece); !ok) return std::unexpected(ok.error());
    }
    auto size = decoder.finish();
    if (!size) return std::unexpected(size.error());
    return std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*size));
}

TEST(Base64, RfcVectors) {
    // RFC 4648, section 10.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},         {"Zg==", "f"},     {"Zm8=", "fo"},         {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"}, {"Zm9vYmE=", "fooba"}, {"Zm9vYmFy", "foobar"},
    };
    for (const auto& [encoded, decoded] : vectors) {
        SCOPED_TRACE(encoded);
        EXPECT_EQ(decode({encoded}), decoded);
    }
    EXPECT_EQ(decode({"+/+/"}), "\xFB\xFF\xBF");
}

TEST(Base64, GroupsMaySpanPieces) {
    EXPECT_EQ(decode({"Zm", "9vYm", "F", "y"}), "foobar");
    EXPECT_EQ(decode({"Zg=", "="}), "f");
}

TEST(Base64, Failures) {
    const std::pair<const char*, std::string_view> cases[] = {
        {"Zm9v!", kInvalidEncoding},     // outside the alphabet
        {"Zm9v Zm9v", kInvalidEncoding},  // whitespace is the caller's business
        {"=Zm9", kInvalidEncoding},      // padding first in a group
        {"Z===", kInvalidEncoding},      // padding for the second character
        {"Zm=v", kInvalidEncoding},      // data after padding
        {"Zg==Zg==", kInvalidEncoding},  // a group after the padded one
        {"Zh==", kInvalidEncoding},      // unused bits not zero
        {"Zm9=", kInvalidEncoding},      // unused bits not zero
        {"Zm9", kInvalidLength},
        {"Zg=", kInvalidLength},
        {"Z", kInvalidLength},
    };
    for (const auto& [encoded, message] : cases) {
        SCOPED_TRACE(encoded);
        const auto decoded = decode({encoded});
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), message);
    }
}

}  // namespace
}  // namespace vesk::base64
