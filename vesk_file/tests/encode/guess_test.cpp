#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "vesk_file/encode.hpp"
#include "vesk_file/encode/guess.hpp"

namespace vesk::encode {
namespace {

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Each text goes through both encoders, as protect would; the guess must
// name the encoder that made the payload.
struct Text {
    const char* name;
    std::string bytes;
    bool is_utf8;  // only UTF-8 can be protected with UTF-16BE
};

const Text kTexts[] = {
    {"ascii csv", "id;nome\n1;Joao\n", true},
    {"ascii odd", "data;valor\n2025-01-31;10,00\n", true},
    {"ascii line without spaces", "a,b,c", true},
    {"portuguese", "Olá, coração! Extrato de conta: R$ 1.234,56\n", true},
    {"latin-1 bytes", "Ol\xe1, cora\xe7\xe3o! M\xeas de mar\xe7o\n", false},
    {"latin-1 even", "S\xe3o Paulo\n", false},
    {"cjk with newline", "中文文本，第二行。\n漢字\n", true},
    {"cjk with ascii space", "東京 大阪", true},
    {"emoji", "😀 ok 🎉\n", true},
    {"emoji alone", "😀", true},
    {"one byte", "x", true},
    {"one byte newline", "\n", true},
    {"binary", std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x01\x00", 20), false},
    {"binary odd", std::string("\x00\x01\x02\xff\xfe\x10\x00", 7), false},
};

TEST(GuessEncoder, NamesTheEncoderThatMadeThePayload) {
    for (const auto& text : kTexts) {
        SCOPED_TRACE(text.name);
        const Bytes plain = bytes(text.bytes);
        const auto as_plain = guess_encoder(plain);
        EXPECT_EQ(as_plain.encoder, Encoders::Plain);
        EXPECT_FALSE(as_plain.ambiguous);
        if (!text.is_utf8) continue;
        auto utf16 = Utf16be{}.encode(ByteView(plain));
        ASSERT_TRUE(utf16.has_value());
        const auto as_utf16 = guess_encoder(*utf16);
        EXPECT_EQ(as_utf16.encoder, Encoders::Utf16be);
        EXPECT_FALSE(as_utf16.ambiguous);
        // A prefix cut anywhere says the same.
        for (std::size_t cut = 1; cut < utf16->size(); cut += 3) {
            EXPECT_EQ(guess_encoder(ByteView(*utf16).first(cut), false).encoder,
                      Encoders::Utf16be)
                << "cut " << cut;
        }
    }
}

TEST(GuessEncoder, SaysWhenBothReadingsHold) {
    struct Case {
        const char* name;
        Bytes payload;
        Encoders encoder;
        bool ambiguous;
    };
    const Case cases[] = {
        {"empty", {}, Encoders::Utf16be, false},
        // Plain ASCII of even length without a space reads as CJK too.
        {"ascii word", bytes("ab"), Encoders::Utf16be, true},
        // U+4E2D U+6587: the second unit's 0x87 is not UTF-8 after 0x65.
        {"cjk not utf-8", Bytes{0x4E, 0x2D, 0x65, 0x87}, Encoders::Utf16be, false},
        // U+4E2D alone: "N-" in UTF-8.
        {"cjk that is utf-8", Bytes{0x4E, 0x2D}, Encoders::Utf16be, true},
        {"lone high surrogate", Bytes{0xD8, 0x3D, 0x00, 0x41}, Encoders::Plain, false},
        {"lone low surrogate", Bytes{0xDE, 0x00}, Encoders::Plain, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto guess = guess_encoder(c.payload);
        EXPECT_EQ(guess.encoder, c.encoder);
        EXPECT_EQ(guess.ambiguous, c.ambiguous);
    }
}

}  // namespace
}  // namespace vesk::encode
