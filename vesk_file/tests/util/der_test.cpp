#include "util/der.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace vesk::der {
namespace {

Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (const int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

Bytes to_bytes(const Result<ByteView>& v) {
    EXPECT_TRUE(v.has_value());
    return v ? Bytes(v->begin(), v->end()) : Bytes{};
}

TEST(DerReader, ReadsNestedElements) {
    // SEQUENCE { INTEGER 0x0080, OID 1.2.840.113549.1.1.1, NULL, OCTET STRING "ab",
    //            BIT STRING 0x01 }
    const Bytes der = bytes({0x30, 0x1B, 0x02, 0x02, 0x00, 0x80, 0x06, 0x09, 0x2A, 0x86, 0x48,
                             0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00, 0x04, 0x02, 'a', 'b',
                             0x03, 0x02, 0x00, 0x01, 0x31, 0x00});
    Reader in(der);
    auto seq = in.get(kSequence);
    ASSERT_TRUE(seq.has_value()) << seq.error();
    EXPECT_EQ(seq->position(), 2u);
    EXPECT_EQ(to_bytes(seq->get_integer()), bytes({0x00, 0x80}));
    EXPECT_EQ(seq->get_oid()->size(), 9u);
    EXPECT_TRUE(seq->get_null().has_value());
    EXPECT_EQ(to_bytes(seq->get_octet_string()), bytes({'a', 'b'}));
    EXPECT_EQ(to_bytes(seq->get_bit_string()), bytes({0x01}));
    EXPECT_EQ(seq->get_any()->bytes.size(), 2u);  // the empty SET
    EXPECT_TRUE(seq->expect_end().has_value());
    EXPECT_TRUE(in.expect_end().has_value());
}

TEST(DerReader, LongFormLength) {
    Bytes der = bytes({0x04, 0x81, 0x80});
    der.resize(3 + 0x80, 0x55);
    Reader in(der);
    auto contents = in.get_octet_string();
    ASSERT_TRUE(contents.has_value()) << contents.error();
    EXPECT_EQ(contents->size(), 0x80u);
    EXPECT_TRUE(in.empty());
}

// Each failure names its fault and where it is, and leaves the cursor where it was.
TEST(DerReader, Failures) {
    struct Case {
        const char* name;
        Bytes der;
        Result<void> (*read)(Reader&);
        const char* message;
        std::size_t position_after = 0;  // failed reads do not move the cursor
    };
    const auto integer = [](Reader& r) -> Result<void> {
        auto v = r.get_integer();
        if (!v) return std::unexpected(v.error());
        return {};
    };
    const auto sequence = [](Reader& r) -> Result<void> {
        auto v = r.get(kSequence);
        if (!v) return std::unexpected(v.error());
        return r.expect_end();
    };
    const auto oid = [](Reader& r) -> Result<void> {
        auto v = r.get_oid();
        if (!v) return std::unexpected(v.error());
        return {};
    };
    const auto null = [](Reader& r) { return r.get_null(); };
    const auto bits = [](Reader& r) -> Result<void> {
        auto v = r.get_bit_string();
        if (!v) return std::unexpected(v.error());
        return {};
    };
    const Case cases[] = {
        {"nothing", {}, integer, "unexpected end of data at DER byte 0"},
        {"wrong tag", bytes({0x04, 0x01, 0x00}), integer, "unexpected tag at DER byte 0"},
        {"high tag number", bytes({0x1F, 0x22, 0x00}), integer, "unsupported tag at DER byte 0"},
        {"tag only", bytes({0x02}), integer, "truncated element at DER byte 0"},
        {"indefinite length", bytes({0x30, 0x80, 0x00, 0x00}), sequence,
         "indefinite length at DER byte 1"},
        {"long form for a short length", bytes({0x02, 0x81, 0x01, 0x00}), integer,
         "non-minimal length at DER byte 1"},
        {"leading zero length octet", bytes({0x02, 0x82, 0x00, 0x01, 0x00}), integer,
         "non-minimal length at DER byte 1"},
        {"length of five octets", bytes({0x02, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00}), integer,
         "length too large at DER byte 1"},
        {"contents cut short", bytes({0x02, 0x02, 0x01}), integer, "truncated element at DER byte 0"},
        {"empty INTEGER", bytes({0x02, 0x00}), integer, "empty INTEGER at DER byte 0"},
        {"redundant zero", bytes({0x02, 0x02, 0x00, 0x7F}), integer, "non-minimal INTEGER at DER byte 0"},
        {"redundant 0xFF", bytes({0x02, 0x02, 0xFF, 0x80}), integer, "non-minimal INTEGER at DER byte 0"},
        {"trailing data", bytes({0x30, 0x00, 0x00}), sequence, "trailing data at DER byte 2", 2},
        {"NULL with contents", bytes({0x05, 0x01, 0x00}), null, "invalid NULL at DER byte 0"},
        {"empty OID", bytes({0x06, 0x00}), oid, "invalid OBJECT IDENTIFIER at DER byte 0"},
        {"OID arc cut short", bytes({0x06, 0x02, 0x2A, 0x86}), oid,
         "invalid OBJECT IDENTIFIER at DER byte 0"},
        {"OID arc padded", bytes({0x06, 0x03, 0x2A, 0x80, 0x01}), oid,
         "invalid OBJECT IDENTIFIER at DER byte 0"},
        {"BIT STRING with unused bits", bytes({0x03, 0x02, 0x01, 0x80}), bits,
         "invalid BIT STRING at DER byte 0"},
        {"constructed OCTET STRING", bytes({0x24, 0x00}), [](Reader& r) -> Result<void> {
             auto v = r.get_octet_string();
             if (!v) return std::unexpected(v.error());
             return {};
         },
         "unexpected tag at DER byte 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reader in(c.der, 0);
        const auto result = c.read(in);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.message);
        EXPECT_EQ(in.position(), c.position_after);
    }
}

// Any BIT STRING in DER, and BOOLEAN in DER: one encoding per value.
TEST(DerReader, BitsAndBooleans) {
    const struct {
        const char* name;
        Bytes der;
        std::uint8_t tag;
        std::optional<Bytes> octets;  // or else "invalid BIT STRING" / "non-zero unused bits"
        unsigned unused = 0;
        const char* message = "";
    } bit_cases[] = {
        {"no bits", bytes({0x03, 0x01, 0x00}), kBitString, Bytes{}},
        {"whole octets", bytes({0x03, 0x03, 0x00, 0xAB, 0xCD}), kBitString, bytes({0xAB, 0xCD})},
        {"three unused bits, zero", bytes({0x03, 0x02, 0x03, 0xA8}), kBitString, bytes({0xA8}), 3},
        {"IMPLICIT [1]", bytes({0x81, 0x02, 0x00, 0x01}), context_primitive(1), bytes({0x01})},
        {"empty contents", bytes({0x03, 0x00}), kBitString, std::nullopt, 0, "invalid BIT STRING at DER byte 0"},
        {"eight unused bits", bytes({0x03, 0x02, 0x08, 0x00}), kBitString, std::nullopt, 0,
         "invalid BIT STRING at DER byte 0"},
        {"unused bits without octets", bytes({0x03, 0x01, 0x01}), kBitString, std::nullopt, 0,
         "invalid BIT STRING at DER byte 0"},
        {"unused bit set", bytes({0x03, 0x02, 0x01, 0x01}), kBitString, std::nullopt, 0,
         "non-zero unused bits at DER byte 0"},
    };
    for (const auto& c : bit_cases) {
        SCOPED_TRACE(c.name);
        Reader in(c.der);
        const auto bits = in.get_bits(c.tag);
        if (!c.octets) {
            ASSERT_FALSE(bits.has_value());
            EXPECT_EQ(bits.error(), c.message);
            EXPECT_EQ(in.position(), 0u);
            continue;
        }
        ASSERT_TRUE(bits.has_value()) << bits.error();
        EXPECT_EQ(Bytes(bits->octets.begin(), bits->octets.end()), *c.octets);
        EXPECT_EQ(bits->unused_bits, c.unused);
        EXPECT_TRUE(in.empty());
    }

    for (const auto& [der, value] : {std::pair{bytes({0x01, 0x01, 0xFF}), true},
                                     std::pair{bytes({0x01, 0x01, 0x00}), false}}) {
        Reader in(der);
        const auto got = in.get_boolean();
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*got, value);
    }
    for (const Bytes& der : {bytes({0x01, 0x01, 0x01}), bytes({0x01, 0x02, 0xFF, 0xFF}), bytes({0x01, 0x00})}) {
        Reader in(der);
        const auto got = in.get_boolean();
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), "invalid BOOLEAN at DER byte 0");
    }
}

// The element getter gives the whole encoding with its header's length and
// offset; a reader opened on it counts positions from there.
TEST(DerReader, ElementsKnowTheirHeader) {
    Bytes der = bytes({0x30, 0x81, 0x83, 0x04, 0x81, 0x80});
    der.resize(6 + 0x80, 0x55);
    Reader in(der, 10);
    const auto element = in.get_any();
    ASSERT_TRUE(element.has_value()) << element.error();
    EXPECT_EQ(element->tag, kSequence);
    EXPECT_EQ(element->header_length, 3u);
    EXPECT_EQ(element->offset, 10u);
    EXPECT_EQ(element->bytes.size(), der.size());
    EXPECT_EQ(element->contents().size(), 0x83u);
    Reader inner = in.inside(*element);
    EXPECT_EQ(inner.position(), 13u);
    const auto string = inner.get_element(kOctetString);
    ASSERT_TRUE(string.has_value()) << string.error();
    EXPECT_EQ(string->header_length, 3u);
    EXPECT_EQ(string->offset, 13u);
    EXPECT_TRUE(inner.empty());
}

// A typed reader, and every reader it opens, answers a wrong tag in the
// structure's terms before looking at the length; BER's other form of the
// asked type stays a DER fault.
TEST(DerReader, TypedReadersNameWrongTypes) {
    const auto first_integer = [](Reader r) -> Result<void> {
        VESK_ASSIGN_OR_RETURN(Reader seq, r.get(kSequence));
        VESK_TRY(seq.get_integer());
        return {};
    };
    const struct {
        const char* name;
        Bytes der;
        const char* typed;
        const char* plain;
    } cases[] = {
        {"wrong tag, bad length", bytes({0x30, 0x02, 0x04, 0x80}), "not this structure",
         "indefinite length at DER byte 3"},
        {"wrong tag", bytes({0x30, 0x02, 0x04, 0x00}), "not this structure", "unexpected tag at DER byte 2"},
        {"constructed string", bytes({0x30, 0x02, 0x22, 0x00}), "constructed string at DER byte 2",
         "unexpected tag at DER byte 2"},
        {"primitive SEQUENCE", bytes({0x10, 0x00}), "primitive form of a constructed type at DER byte 0",
         "unexpected tag at DER byte 0"},
        {"nothing inside", bytes({0x30, 0x00}), "unexpected end of data at DER byte 2",
         "unexpected end of data at DER byte 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto typed = first_integer(Reader(c.der).typed("not this structure"));
        ASSERT_FALSE(typed.has_value());
        EXPECT_EQ(typed.error(), c.typed);
        const auto plain = first_integer(Reader(c.der));
        ASSERT_FALSE(plain.has_value());
        EXPECT_EQ(plain.error(), c.plain);
    }
}

// An ANY value is walked to its leaves; get_any checks only tag and length.
TEST(DerReader, AnyValuesAreDer) {
    Bytes deep;
    for (int k = 0; k < 33; ++k) deep.insert(deep.end(), {0x30, static_cast<std::uint8_t>(2 * (33 - k) - 2)});
    const struct {
        const char* name;
        Bytes der;
        const char* message;  // empty: accepted
    } cases[] = {
        {"nested values", bytes({0x30, 0x08, 0x02, 0x01, 0x05, 0xA0, 0x03, 0x01, 0x01, 0xFF}), ""},
        {"SET in order", bytes({0x31, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02}), ""},
        {"a string taken as it stands", bytes({0x0C, 0x02, 0xFF, 0xFF}), ""},
        {"SET out of order", bytes({0x31, 0x06, 0x02, 0x01, 0x02, 0x02, 0x01, 0x01}),
         "SET elements out of DER order at DER byte 5"},
        {"non-minimal INTEGER inside", bytes({0x30, 0x04, 0x02, 0x02, 0x00, 0x01}),
         "non-minimal INTEGER at DER byte 2"},
        {"constructed string", bytes({0x24, 0x00}), "constructed string at DER byte 0"},
        {"primitive SET", bytes({0x11, 0x00}), "primitive form of a constructed type at DER byte 0"},
        {"end-of-contents", bytes({0x00, 0x00}), "end-of-contents octets at DER byte 0"},
        {"nesting too deep", deep, "nesting too deep at DER byte 64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reader in(c.der);
        const auto any = in.get_any_der();
        if (*c.message == 0) {
            ASSERT_TRUE(any.has_value()) << any.error();
            EXPECT_EQ(any->bytes.size(), c.der.size());
            EXPECT_TRUE(in.empty());
            continue;
        }
        ASSERT_FALSE(any.has_value());
        EXPECT_EQ(any.error(), c.message);
        EXPECT_EQ(in.position(), 0u);
        Reader loose(c.der);
        EXPECT_TRUE(loose.get_any().has_value());
    }
}

TEST(DerReader, PositionsCountFromTheOuterBuffer) {
    const Bytes der = bytes({0x30, 0x03, 0x02, 0x01});
    Reader in(ByteView(der).subspan(2), 100);
    const auto v = in.get_integer();
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error(), "truncated element at DER byte 100");
}

}  // namespace
}  // namespace vesk::der
