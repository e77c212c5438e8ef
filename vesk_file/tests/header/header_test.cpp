/*
 * Checks the 588-byte file header: where its fields lie, how it is read from a cursor, how it is
 * validated and how its serial numbers are parsed. Reading and judging are separate steps:
 * Header::read_from_file accepts 588 bytes of whatever content and holds unrecognised codes as
 * they came, while validate() later names the fields that break the rules. That split is what lets
 * to_bytes() give back the input byte for byte. The table-driven validation test serialises
 * valid_header(), replaces one raw byte, reads the result again and compares the text that
 * report_of() extracts.
 */
#include "vesk_file/header.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace vesk::header {
namespace {

// The generator is passed in by reference and keeps advancing, so one fixed seed in the caller
// yields a repeatable series of different headers.
Bytes random_header_bytes(std::mt19937& rng) {
    Bytes bytes(layout::kSize);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    // Bias towards the interesting shapes: codes near the known sets, an all-zero C14.
    std::uniform_int_distribution<int> small(0, 12);
    // Covers the one-byte codes C02 to C10 at offsets 2 to 10; C11 begins at 11 and is a 32-byte
    // serial, so it stays random. Values 0 to 12 straddle the known sets: for C10, 1 to 7 are
    // known while 0 and 8 to 12 are not.
    for (std::size_t i = layout::kC02; i < layout::kC11; ++i) {
        if (rng() % 2) bytes[i] = static_cast<std::uint8_t>(small(rng));
    }
    if (rng() % 2) bytes[layout::kC12] = static_cast<std::uint8_t>(small(rng));
    if (rng() % 3 == 0) std::fill_n(bytes.begin() + layout::kC14, kRsaBlockSize, 0);
    // 0x024C is 588 in big-endian order, the standard length. Two random bytes form it about once
    // in 65536 headers, so 2000 rounds would hardly ever meet it without this.
    if (rng() % 3 == 0) {
        bytes[0] = 0x02;
        bytes[1] = 0x4C;
    }
    return bytes;
}

TEST(HeaderReadWrite, ReadingThenWritingGivesBackEveryByte) {
    std::mt19937 rng(588);
    for (int round = 0; round < 2000; ++round) {
        const Bytes bytes = random_header_bytes(rng);
        InputCursor cursor(bytes);
        auto header = Header::read_from_file(cursor);
        // The read must succeed for arbitrary content, because an unknown code is held and not
        // refused. A failure here would mean that a validation rule had moved into the read.
        ASSERT_TRUE(header.has_value());
        ASSERT_EQ(cursor.position(), layout::kSize);
        ASSERT_EQ(header->to_bytes(), bytes) << "round " << round;

        // And writing then reading gives back the same record.
        InputCursor again(header->to_bytes());
        auto reread = Header::read_from_file(again);
        ASSERT_TRUE(reread.has_value());
        ASSERT_EQ(*reread, *header);
    }
}

// C01, C02, C03, C07, C08 and C09 are left unset, so the expected prefix also pins the defaults of
// a fresh Header: 588, 3, 0, 2, 2 and 3.
TEST(HeaderReadWrite, FieldsLandAtTheirOffsets) {
    Header h;
    h.c04_special_treatment = SpecialTreatment::Compress;
    h.c05_reserved = 0xFF;
    h.c06_destination_key_algo = AsymmetricKeyAlgo::Rsa1024;
    h.c10_destination_ca = CertIssuer::Certisign;
    h.c11_destination_serial.bytes.fill('1');
    h.c12_origin_ca = CertIssuer::Serpro;
    h.c13_origin_serial.bytes.fill('2');
    h.c15_signature.bytes.fill(0x5A);
    const Bytes out = h.to_bytes();
    ASSERT_EQ(out.size(), 588u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 11),
              (Bytes{0x02, 0x4C, 0x03, 0x00, 0x08, 0xFF, 0x01, 0x02, 0x02, 0x03, 0x02}));
    // The first and last byte of each serial are enough to catch a shift: 32 bytes from 11 end at
    // 42, C12 takes 43, and 32 bytes from 44 end at 75.
    EXPECT_EQ(out[11], '1');
    EXPECT_EQ(out[42], '1');
    EXPECT_EQ(out[43], 0x01);
    EXPECT_EQ(out[44], '2');
    EXPECT_EQ(out[75], '2');
    // An absent C14 is 256 zero bytes at 76..331.
    EXPECT_TRUE(std::all_of(out.begin() + 76, out.begin() + 332, [](auto b) { return b == 0; }));
    EXPECT_EQ(out[332], 0x5A);
    EXPECT_EQ(out[587], 0x5A);
}

TEST(HeaderReadWrite, UnknownBytesAreHeldAsRead) {
    Bytes bytes(layout::kSize, 0);
    bytes[0] = 0x00;  // C01 = 0, not the standard length
    bytes[2] = 0x01;  // C02
    bytes[3] = 0x15;  // C03
    bytes[4] = 0x05;  // C04
    bytes[5] = 0xFF;  // C05
    // The first value past the known issuers, which run from 1 to 7.
    bytes[10] = 0x08; // C10
    InputCursor cursor(bytes);
    auto h = Header::read_from_file(cursor);
    ASSERT_TRUE(h.has_value());
    EXPECT_FALSE(h->c01_header_length.is_standard());
    EXPECT_EQ(h->c01_header_length.value, 0);
    EXPECT_TRUE(h->c02.is_unknown());
    EXPECT_EQ(h->c02.to_byte(), 0x01);
    EXPECT_TRUE(h->c03_error_code.is_unknown());
    EXPECT_TRUE(h->c04_special_treatment.is_unknown());
    EXPECT_EQ(h->c05_reserved, std::optional<std::uint8_t>(0xFF));
    EXPECT_TRUE(h->c10_destination_ca.is_unknown());
    // The zero block reads as an absent key, yet writing must still emit its 256 zero bytes, or
    // the comparison below would fail on length.
    EXPECT_FALSE(h->c14_encrypted_key.is_present());
    EXPECT_EQ(h->to_bytes(), bytes);
}

TEST(HeaderFields, KnownCodeSets) {
    struct Case {
        const char* field;
        // A plain function pointer suffices because the lambdas in the table capture nothing.
        bool (*known)(std::uint8_t);
        std::vector<int> known_bytes;
    };
    const Case cases[] = {
        {"C02", [](std::uint8_t b) { return !C02Code::from_byte(b).is_unknown(); }, {0, 2, 3}},
        {"C03", [](std::uint8_t b) { return !ErrorCode::from_byte(b).is_unknown(); },
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
        {"C04", [](std::uint8_t b) { return !SpecialTreatment::from_byte(b).is_unknown(); },
         {0, 1, 2, 3, 4, 6, 8, 10}},
        {"C04 asking to decompress",
         [](std::uint8_t b) { return asks_decompression(SpecialTreatment::from_byte(b)); }, {8, 10}},
        {"C06", [](std::uint8_t b) { return !AsymmetricKeyAlgo::from_byte(b).is_unknown(); }, {1, 2}},
        {"C07", [](std::uint8_t b) { return !C07Code::from_byte(b).is_unknown(); }, {1, 2}},
        {"C09", [](std::uint8_t b) { return !C09Code::from_byte(b).is_unknown(); }, {2, 3}},
        {"C10", [](std::uint8_t b) { return !CertIssuer::from_byte(b).is_unknown(); },
         {1, 2, 3, 4, 5, 6, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        // Trying all 256 values makes each list exact in both directions: a code dropped from the
        // set fails, and so does one added to it, such as 5 for C04.
        for (int b = 0; b < 256; ++b) {
            const bool expected = std::find(c.known_bytes.begin(), c.known_bytes.end(), b) !=
                                  c.known_bytes.end();
            EXPECT_EQ(c.known(static_cast<std::uint8_t>(b)), expected) << "byte " << b;
        }
    }
    // Values compare by variant and, for Unknown, by the byte held.
    EXPECT_EQ(CertIssuer::from_byte(0), CertIssuer::from_byte(0));
    // Both bytes are unknown issuers, so they differ only through the byte each one holds.
    EXPECT_NE(CertIssuer::from_byte(0), CertIssuer::from_byte(8));
    EXPECT_EQ(SpecialTreatment::from_byte(0x0A), SpecialTreatment::CompressWithoutCrypt);
    // The treatment recorded when the caller names none follows the compressor.
    EXPECT_EQ(default_treatment(Compressors::Plain).to_byte(), 0x04);
    EXPECT_EQ(default_treatment(Compressors::Gzip).to_byte(), 0x08);
}

TEST(HeaderFields, BuffersTakeExactly256Bytes) {
    for (std::size_t size : {0u, 255u, 257u}) {
        SCOPED_TRACE(size);
        Bytes data(size, 0x42);
        auto nullable = NullableBuffer::from_bytes(data);
        ASSERT_FALSE(nullable.has_value());
        EXPECT_EQ(nullable.error(), data);  // handed back unchanged
        auto buffer = Buffer::from_bytes(data);
        ASSERT_FALSE(buffer.has_value());
        EXPECT_EQ(buffer.error(), data);
    }
    // A single non-zero byte in the last place shows that presence depends on the whole block and
    // not just on its beginning.
    Bytes last_set(256, 0);
    last_set[255] = 1;
    auto present = NullableBuffer::from_bytes(last_set);
    ASSERT_TRUE(present.has_value());
    EXPECT_TRUE(present->is_present());
    auto absent = NullableBuffer::from_bytes(Bytes(256, 0));
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->is_present());
    EXPECT_EQ(absent->to_block(), Block{});
    ASSERT_TRUE(Buffer::from_bytes(Bytes(256, 7)).has_value());
}

TEST(HeaderCursor, ShortInputsFailAndLeaveThePositionAtTheEnd) {
    struct Case {
        const char* name;
        std::size_t size;
        // Where the cursor starts, which may lie beyond the data. What counts is the remainder:
        // 598 bytes from 10 leave exactly 588, while 600 from 100 leave 500 and fail.
        std::uint64_t start;
        bool ok;
        std::uint64_t position_after;
    };
    const Case cases[] = {
        {"exactly 588", 588, 0, true, 588},
        {"588 after a prefix", 598, 10, true, 598},
        {"587", 587, 0, false, 587},
        {"1 byte", 1, 0, false, 1},
        {"empty", 0, 0, false, 0},
        {"position past the end", 100, 600, false, 100},
        {"short after a prefix", 600, 100, false, 600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InputCursor cursor(Bytes(c.size, 0x30), c.start);
        auto h = Header::read_from_file(cursor);
        EXPECT_EQ(h.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(h.error(), "failed to fill whole buffer");
        }
        // A failed read still consumes what was left. A start of 600 in 100 bytes even moves back
        // to 100, the end of the data.
        EXPECT_EQ(cursor.position(), c.position_after);
    }
}

// Sets the issuers, serials, signature and treatment, and relies on the defaults of Header for the
// rest. Those defaults must pass validate() too, or the table's expected reports would gain extra
// fields.
Header valid_header() {
    Header h;
    h.c04_special_treatment = SpecialTreatment::Compress;
    h.c10_destination_ca = CertIssuer::Certisign;
    h.c12_origin_ca = CertIssuer::Serpro;
    h.c11_destination_serial.bytes.fill('0');
    // A serial made up entirely of '0' characters has no value, so each serial needs one other
    // digit. The origin serial gets its 'A' one place earlier and so reads as "A0".
    h.c11_destination_serial.bytes[31] = '1';
    h.c13_origin_serial.bytes.fill('0');
    h.c13_origin_serial.bytes[30] = 'A';
    h.c15_signature.bytes.fill(0x11);
    return h;
}

// The failure text of validate(), absent when the header passes.
std::optional<std::string> report_of(const Header& h) {
    auto valid = h.validate();
    if (valid) return std::nullopt;
    return valid.error();
}

TEST(HeaderValidation, Table) {
    struct Case {
        const char* name;
        std::size_t offset;
        std::uint8_t byte;
        std::optional<std::string> report;
    };
    const Case cases[] = {
        {"valid", 0, 0x02, std::nullopt},
        {"C01 589", 1, 0x4D, "C01 inválido"},
        {"C02 0x01", 2, 0x01, "C02 inválido"},
        {"C03 0x15", 3, 0x15, "C03 inválido"},
        {"C03 0x14", 3, 0x14, std::nullopt},
        {"C04 0x05", 4, 0x05, "C04 inválido"},
        {"C04 0x07", 4, 0x07, "C04 inválido"},
        {"C04 0x09", 4, 0x09, "C04 inválido"},
        {"C04 0x0B", 4, 0x0B, "C04 inválido"},
        {"C04 0x0A", 4, 0x0A, std::nullopt},
        {"C05 0x01", 5, 0x01, "C05 inválido"},
        {"C06 0x03", 6, 0x03, "C06 inválido"},
        {"C07 0x03", 7, 0x03, "C07 inválido"},
        {"C08 0x03", 8, 0x03, "C08 inválido"},
        {"C09 0x01", 9, 0x01, "C09 inválido"},
        {"C10 0x00", 10, 0x00, "C10 inválido"},
        {"C11 space", 20, ' ', "C11 inválido"},
        {"C12 0x00", 43, 0x00, "C12 inválido"},
        {"C12 0x08", 43, 0x08, "C12 inválido"},
        {"C13 'G'", 75, 'G', "C13 inválido"},
        {"C14 present", 100, 0x01, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = valid_header().to_bytes();
        // Patching the serialised form allows values that the named constants do not offer. With
        // the other bytes valid, the report names one field at most: 0x4D at offset 1 turns the
        // length into 0x024D, 589, and only C01 is reported.
        bytes[c.offset] = c.byte;
        InputCursor cursor(bytes);
        auto h = Header::read_from_file(cursor);
        ASSERT_TRUE(h.has_value());
        EXPECT_EQ(report_of(*h), c.report);
    }
}

TEST(HeaderValidation, ReportsEveryFailingFieldInOrder) {
    // Zero is a known code for C02, C03 and C04, is accepted in C05, and marks C14 as absent, so
    // those five are missing from the expected list.
    InputCursor zeros(Bytes(588, 0));
    auto h = Header::read_from_file(zeros);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(report_of(*h),
              "C01 inválido, C06 inválido, C07 inválido, C08 inválido, C09 inválido, "
              "C10 inválido, C11 inválido, C12 inválido, C13 inválido, C15 inválido");

    Header one = valid_header();
    one.c15_signature.bytes.fill(0);
    one.c15_signature.bytes[200] = 1;  // a single non-zero byte is a signature
    EXPECT_TRUE(one.validate().has_value());
}

// Leading '0' characters and zero bytes count as padding and are dropped, in any mixture; what
// remains must be hexadecimal digits, and their case is kept. A zero byte after the first digit is
// no longer padding and voids the value, as does having nothing left. The full-width row loses its
// leading '0' and gives 31 characters.
TEST(CertSerial, AsciiValue) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"upper", std::string(28, '0') + "ABCD", "ABCD"},
        {"lower", std::string(27, '0') + "abcde", "abcde"},
        {"all zero characters", std::string(32, '0'), std::nullopt},
        {"all zero bytes", std::string(32, '\0'), std::nullopt},
        {"zero bytes as padding", std::string(28, '\0') + "1A2B", "1A2B"},
        {"mixed padding", std::string(14, '\0') + std::string(14, '0') + "F00D", "F00D"},
        {"space", std::string(28, '0') + "AB D", std::nullopt},
        {"G", std::string(28, '0') + "1G00", std::nullopt},
        {"zero byte after a digit", std::string(28, '0') + "1A" + std::string(2, '\0'),
         std::nullopt},
        {"full width", "0123456789ABCDEF0123456789ABCDEF", "123456789ABCDEF0123456789ABCDEF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Guards the copy below, which would run past the 32-byte serial if a table row were
        // longer.
        ASSERT_EQ(c.bytes.size(), 32u);
        CertSerial serial;
        std::copy(c.bytes.begin(), c.bytes.end(), serial.bytes.begin());
        EXPECT_EQ(serial.ascii_value(), c.value);
    }
}

}  // namespace
}  // namespace vesk::header
