// The stages' hand-over of the payload: a Plain stage passes the very bytes
// on, and the last form reaches the output sink with no copy it can avoid.
#include "util/payload.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vesk_file/compress.hpp"
#include "vesk_file/encode.hpp"

namespace vesk {
namespace {

// A sink that counts how the output reached it.
class CountingSink final : public OutputSink {
public:
    // The span points into `bytes`, so it stays valid only until the next allocate() or adopt()
    // replaces that buffer.
    std::span<std::uint8_t> allocate(std::size_t size) override {
        ++allocations;
        bytes = Bytes(size);
        return bytes;
    }
    void adopt(Bytes&& output) override {
        ++adoptions;
        bytes = std::move(output);
    }
    Bytes bytes;
    int allocations = 0;
    int adoptions = 0;
};

// Holds a zero byte, and a 0xFF that no valid UTF-8 contains, so a stage that stops at NUL or
// checks text would show up.
const Bytes kData{'a', 'b', 'c', 0x00, 0xFF};

TEST(Payload, PlainStagesPassTheSameBytesOn) {
    auto encoded = encode::Plain{}.encode(Payload::borrowed(kData));
    ASSERT_TRUE(encoded.has_value());
    auto compressed = compress::Plain{}.compress(std::move(*encoded));
    ASSERT_TRUE(compressed.has_value());
    // Comparing addresses, not contents, is what rules out a copy: an equal copy would sit
    // elsewhere.
    EXPECT_EQ(compressed->view().data(), kData.data());
    EXPECT_EQ(compressed->size(), kData.size());

    // Not gzip: try_decompress hands the input back as it is, uncopied.
    const Payload kept = compress::try_decompress(Payload::borrowed(kData));
    EXPECT_EQ(kept.view().data(), kData.data());
}

TEST(Payload, ChangingStagesOwnTheirResult) {
    auto packed = compress::Gzip{}.compress(Payload::borrowed(kData));
    ASSERT_TRUE(packed.has_value());
    EXPECT_NE(packed->view().data(), kData.data());
    const Payload unpacked = compress::try_decompress(std::move(*packed));
    EXPECT_EQ(Bytes(unpacked.view().begin(), unpacked.view().end()), kData);

    // "é" is two bytes in UTF-8 but the single unit 0x00E9 here, so three input bytes become four.
    auto text = encode::Utf16be{}.encode(Payload::borrowed(as_bytes("Aé")));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(Bytes(text->view().begin(), text->view().end()), (Bytes{0x00, 0x41, 0x00, 0xE9}));
    // A failing stage reports its own message.
    auto bad = encode::Utf16be{}.encode(Payload::borrowed(Bytes{0xFF}));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(),
              "Falha ao ler dados como UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
}

TEST(Payload, ReachesTheSinkWithTheFewestCopies) {
    struct Case {
        const char* name;
        int allocations;
        int adoptions;
    };
    // Borrowed bytes must be copied into room from the sink, an owned buffer can be handed over
    // whole, and bytes already in the sink need neither call.
    const Case cases[] = {{"borrowed", 1, 0}, {"owned", 0, 1}, {"already the output", 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountingSink sink;
        const std::string name = c.name;
        Payload payload = Payload::borrowed(kData);
        if (name == "owned") payload = Payload::owned(kData);
        if (name == "already the output") {
            const auto room = sink.allocate(kData.size());
            std::copy(kData.begin(), kData.end(), room.begin());
            // The setup's own allocate() must not count, since this case expects none from
            // decode_to().
            sink.allocations = 0;
            payload = Payload::in_output(room);
        }
        ASSERT_TRUE(encode::Plain{}.decode_to(std::move(payload), sink).has_value());
        EXPECT_EQ(sink.bytes, kData);
        EXPECT_EQ(sink.allocations, c.allocations);
        EXPECT_EQ(sink.adoptions, c.adoptions);
    }
}

TEST(Payload, Utf16beDecodesStraightIntoTheSink) {
    CountingSink sink;
    // A surrogate pair, then "A": 0xD83D gives 0x3D and 0xDE00 gives 0x200, so 0x10000 + 0x3D *
    // 0x400 + 0x200 = U+1F600, four bytes in UTF-8.
    const Bytes units{0xD8, 0x3D, 0xDE, 0x00, 0x00, 0x41};
    ASSERT_TRUE(encode::Utf16be{}.decode_to(Payload::owned(units), sink));
    EXPECT_EQ(sink.bytes, (Bytes{0xF0, 0x9F, 0x98, 0x80, 0x41}));
    // Even an owned payload is not adopted, because its bytes change. With one allocation and no
    // adoption, the match above also means that exactly five bytes were requested.
    EXPECT_EQ(sink.allocations, 1);
    EXPECT_EQ(sink.adoptions, 0);

    // Three bytes cannot split into two-byte units; 0xDC00 is a low surrogate with no high one
    // before it.
    const struct {
        Bytes data;
        std::string message;
    } failures[] = {
        {{0x00, 0x41, 0x00}, "Tamanho de dados inválido para UTF-16BE"},
        {{0xDC, 0x00}, "Falha ao ler dados como UTF-16BE: invalid utf-16: lone surrogate found"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.message);
        CountingSink failing;
        auto decoded = encode::Utf16be{}.decode_to(Payload::borrowed(f.data), failing);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), f.message);
    }
}

// A sink that only gives room: adopt() copies into it, in halves on two
// cores for a large output, which must land whole and in place.
class RoomSink final : public OutputSink {
public:
    // The 0xEE fill makes bytes that adopt() leaves unwritten differ from nearly all of the
    // expected pattern.
    std::span<std::uint8_t> allocate(std::size_t size) override {
        room = Bytes(size, 0xEE);
        return room;
    }
    Bytes room;
};

TEST(OutputSink, AdoptCopiesEveryByteInPlaceWhateverTheSize) {
    // Covers empty output and both sides of 16 MiB; the two large sizes are odd, so their halves
    // cannot be equal.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4097},
                             (std::size_t{16} << 20) - 1, (std::size_t{16} << 20) + 3}) {
        SCOPED_TRACE(size);
        Bytes output(size);
        // i * 131 alone repeats every 256 bytes; adding i / 251 breaks that, so index 0 holds 0
        // but index 256 holds 1, and a misplaced block is noticed.
        for (std::size_t i = 0; i < size; ++i) output[i] = static_cast<std::uint8_t>(i * 131 + i / 251);
        // Copied before the move, after which `output` can no longer be relied on.
        const Bytes expected = output;
        RoomSink sink;
        sink.adopt(std::move(output));
        EXPECT_TRUE(sink.room == expected);
    }
}

}  // namespace
}  // namespace vesk
