#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "vesk_file/encode.hpp"
#include "vesk_file/encode/guess.hpp"

namespace vesk::encode {
namespace {

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes utf16be(std::string_view text) {
    auto encoded = Utf16be{}.encode(ByteView(bytes(text)));
    EXPECT_TRUE(encoded.has_value());
    return encoded ? *encoded : Bytes{};
}

// What protect chooses for each input, and what the rule then reads: the
// choice must be read back as it was made, so that the input comes back.
struct Input {
    const char* name;
    std::string bytes;
    std::optional<Encoders> chosen;
};

// Near-random printable ASCII, as base85 or keys: more than six bits a byte.
std::string tokens() {
    std::string out;
    std::uint32_t x = 12345;
    for (int i = 0; i < 4000; ++i) {
        x = x * 1103515245u + 12345u;
        out.push_back(static_cast<char>(0x21 + (x >> 16) % 94));
    }
    return out;
}

const Input kInputs[] = {
    {"empty", "", Encoders::Plain},
    {"ascii csv", "id;nome\n1;Joao\n", Encoders::Utf16be},
    {"two ascii bytes", "ab", Encoders::Utf16be},
    {"portuguese", "Olá, coração! Extrato de conta: R$ 1.234,56\n", Encoders::Utf16be},
    {"cjk with newline", "中文文本，第二行。\n漢字\n", Encoders::Utf16be},
    {"emoji", "😀 ok 🎉\n", Encoders::Utf16be},
    {"log with colours", "\x1b[32mINFO\x1b[0m ready\n\x1b[31mERRO\x1b[0m falhou\n",
     Encoders::Utf16be},
    {"nul separated", std::string("nome\0valor\0outro\0", 17), Encoders::Utf16be},
    {"form feed, vertical tab, bell", "page one\f\vpage two\a\n", Encoders::Utf16be},
    {"noncharacters", "campo a\xef\xbf\xbe e campo b\xef\xbf\xbf no fim\n", Encoders::Utf16be},
    {"private use", "tecla \xee\x80\x80 aqui\n", Encoders::Utf16be},
    {"utf-8 with bom", "\xef\xbb\xbfid;nome\n", Encoders::Plain},
    {"latin-1", "Ol\xe1, cora\xe7\xe3o! M\xeas de mar\xe7o\n", Encoders::Plain},
    {"latin-1 even", "S\xe3o Paulo\n", Encoders::Plain},
    {"png", std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x01\x00", 20),
     Encoders::Plain},
    {"zeros", std::string(64, '\0'), Encoders::Plain},
    {"utf-16be with bom", std::string("\xfe\xff\x00i\x00" "d\x00;\x00\xe9\x00\n", 12),
     Encoders::Plain},
    {"utf-16le with bom", std::string("\xff\xfei\x00" "d\x00;\x00\xe9\x00\n\x00", 12),
     Encoders::Plain},
    {"16-bit samples", std::string("\x01\x2c\x03\xe8\x07\xd0\xf8\x30\xfc\x18\xfe\xd4"
                                   "\x00\x64\x0b\xb8\xf4\x48\x0f\xa0\xf0\x60\x13\x88", 24),
     Encoders::Plain},
    // Gains nothing as UTF-16BE (gzip cannot win back its zero bytes): plain.
    {"near-random ascii", tokens(), Encoders::Plain},
    // UTF-16BE text without its byte-order mark is what text protected as
    // UTF-16BE is: no choice brings it back.
    {"utf-16be without bom", std::string("\x00i\x00" "d\x00;\x00\xe9\x00\n", 10), std::nullopt},
};

TEST(ChooseEncoder, WhatProtectChoosesIsReadBack) {
    for (const auto& input : kInputs) {
        SCOPED_TRACE(input.name);
        const Bytes in = bytes(input.bytes);
        const auto chosen = choose_encoder(in, true);
        ASSERT_EQ(chosen, input.chosen);
        if (!chosen) continue;
        const Bytes payload = *chosen == Encoders::Utf16be ? utf16be(input.bytes) : in;
        EXPECT_EQ(guess_payload_encoder(payload), (EncoderGuess{*chosen, false}));
    }
}

TEST(GuessEncoder, ReadsPayloadsMadeElsewhere) {
    struct Case {
        const char* name;
        Bytes payload;
        EncoderGuess guess;
    };
    constexpr EncoderGuess kPlain{Encoders::Plain, false};
    constexpr EncoderGuess kUtf16be{Encoders::Utf16be, false};
    constexpr EncoderGuess kUnsure{Encoders::Plain, true};
    const Case cases[] = {
        {"empty", {}, kPlain},
        // Two ASCII letters are the UTF-16BE form of one CJK character.
        {"two ascii letters", bytes("ab"), kUnsure},
        {"cjk that is utf-8", Bytes{0x4E, 0x2D}, kUnsure},
        {"ascii text, long", bytes("a plain text protected as it is, with spaces\n"), kPlain},
        {"lone high surrogate", Bytes{0xD8, 0x3D, 0x00, 0x41}, kPlain},
        {"lone low surrogate", Bytes{0xDE, 0x00}, kPlain},
        {"odd length", Bytes{0x00, 0x41, 0x00}, kPlain},
        {"leading bom", Bytes{0xFE, 0xFF, 0x00, 0x41}, kPlain},
        {"zeros", Bytes(64, 0), kPlain},
        {"utf-16be text", utf16be("texto em UTF-16BE\n"), kUtf16be},
        {"cyrillic", utf16be("Привет, мир! Как дела?\n"), kUtf16be},
        // Without a control byte, as plain text holds none: read as plain,
        // and protect writes such text plain (UTF-8).
        {"cjk without ascii or a control byte", utf16be("中文文本第二行漢字東京大阪"), kPlain},
        {"cjk with a line break", utf16be("中文文本第二行漢字東京大阪\n"), kUtf16be},
        // Protect writes such text plain: its UTF-16BE form is not protect's.
        {"near-random ascii as utf-16be", utf16be(tokens()), kUnsure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(guess_encoder(c.payload), c.guess);
    }
}

}  // namespace
}  // namespace vesk::encode
