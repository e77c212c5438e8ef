// The streaming actions against the whole-buffer ones: for every input, the
// same restored bytes and the same message, with pieces small enough that
// characters, surrogate pairs, gzip fields and the tag are cut at every place.

#include "vesk_file/stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "actions/stream_memory.hpp"
#include "actions/stream_sized.hpp"
#include "ciphers/aes256.hpp"
#include "test_support.hpp"
#include "vesk_file/actions.hpp"
#include "vesk_file/compress.hpp"
#include "vesk_file/encode.hpp"

namespace vesk::stream {
namespace {

using actions::DecryptParams;
using actions::EncryptParams;
using header::SpecialTreatment;
namespace layout = header::layout;
using test::read_fixture;

using test::Identity;
using test::origin;
using test::destination;
using test::other;
using test::small;

// Borrows the string's bytes without copying, so the string must outlive the view. The callers
// pass certificates and keys of identities that outlast the call.
ByteView view(const std::string& s) { return as_bytes(s); }
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Pieces of one byte up to past every field a piece can cut, and the
// default; reads of one byte (a slow pipe) and of any length.
const std::vector<std::size_t> kPieces = {1, 2, 3, 5, 7, 16, 17, 64, sized::kDefaultPiece};

// Where the signature's hash moves to its own thread: odd pieces from the
// first byte, even ones from the third piece on (a move mid-payload); pieces
// of one byte (a hand-over per byte is slow) and the default piece keep the
// default, which these small inputs never reach.
std::uint64_t hash_thread_from(std::size_t piece) {
    if (piece == 1 || piece == sized::kDefaultPiece) return sized::kDefaultHashThreadFrom;
    // Odd pieces give 0 and even ones twice their size: 3 gives 0, 16 gives 32, 64 gives 128, so
    // with 16 two whole pieces are hashed before the hand-over. The threshold hangs on the piece
    // size alone, so a failure seen at one piece size is run again under the same threading.
    return piece % 2 == 1 ? 0 : 2 * std::uint64_t{piece};
}

// Who protects and who restores, as pointers to identities owned elsewhere. The defaults fit the
// ordinary round trip, and a test swaps one side by naming both. An identity built inside a test
// must stay alive until the call returns, since only its address is kept.
struct Parties {
    const Identity* origin_id = &origin();
    const Identity* destination_id = &destination();
};

// The reference result for protecting. The cursor is built afresh over the input at each call, so
// the same bytes can be protected again and again from their start.
actions::ActionOutcome whole_protect(const Bytes& input, const EncryptParams& ep, Parties p = {}) {
    InputCursor cursor = InputCursor::over(input);
    return actions::encrypt(view(p.origin_id->cert), view(p.origin_id->key), view(p.destination_id->cert), ep, cursor);
}

// Runs the streaming protect over memory and folds its result into the type whole_protect returns,
// so that the two can be compared directly. On failure the error is moved out and whatever the
// sink had received is dropped. The hash threshold follows from the piece size, while the gzip
// piece stays at its default; a test that needs another one calls sized::encrypt itself.
actions::ActionOutcome stream_protect(const Bytes& input, const EncryptParams& ep, std::size_t piece,
                             Parties p = {}, std::size_t max_read = SIZE_MAX) {
    MemorySource in(input, max_read);
    MemorySink out;
    auto ok = sized::encrypt(view(p.origin_id->cert), view(p.origin_id->key), view(p.destination_id->cert), ep, in, out,
                              nullptr, piece, hash_thread_from(piece));
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out.take();
}

// The reference result for restoring. It takes the certificates of both parties but only the
// destination's key, so an identity with a wrong key matters here on the destination's side alone.
actions::ActionOutcome whole_restore(const Bytes& file, const DecryptParams& dp, Parties p = {}) {
    InputCursor cursor = InputCursor::over(file);
    return actions::decrypt(view(p.origin_id->cert), view(p.destination_id->cert), view(p.destination_id->key), dp, cursor);
}

// The streaming counterpart of whole_restore. A failed restore returns the error and drops the
// sink with its bytes, so this helper cannot show whether something was written before the
// failure; tests that care about that build their own sink and look into it.
actions::ActionOutcome stream_restore(const Bytes& file, const DecryptParams& dp, std::size_t piece,
                             Parties p = {}, std::size_t max_read = SIZE_MAX) {
    MemorySource in(file, max_read);
    MemoryCommitSink out;
    MemorySpoolFactory spools;
    auto ok = sized::decrypt(view(p.origin_id->cert), view(p.destination_id->cert), view(p.destination_id->key), dp, in, out,
                              spools, nullptr, piece, hash_thread_from(piece));
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out.take();
}

// Gives the size or the message, not the content, to keep traces short. Two restores of equal size
// but different bytes are described alike, so a caller that compares descriptions has to compare
// the bytes as well.
std::string describe(const actions::ActionOutcome& r) {
    return r ? "bytes of size " + std::to_string(r->size()) : "error: " + r.error().message;
}

// Restores `file` with both forms, each piece size, and expects one outcome.
void expect_same_restore(const Bytes& file, const DecryptParams& dp, Parties p = {},
                         const std::vector<std::size_t>& piece_sizes = kPieces) {
    // The whole form runs once and serves as the reference for every piece size. No outcome is
    // demanded of it: a file that both forms refuse in the same way passes, so a test that needs
    // success has to check that separately.
    const auto expected = whole_restore(file, dp, p);
    for (std::size_t piece : piece_sizes) {
        SCOPED_TRACE(testing::Message() << "piece " << piece);
        // Pieces of five bytes are paired with reads of one byte, so a source that returns less
        // than was asked for is met without running every piece size twice.
        const auto got = stream_restore(file, dp, piece, p, piece == 5 ? 1 : SIZE_MAX);
        // An ASSERT returns from this helper only, and the calling test goes on. It has to come
        // before the comparisons below, which take the value or the error of both results and are
        // valid only when both ended the same way.
        ASSERT_EQ(got.has_value(), expected.has_value()) << describe(got) << " vs " << describe(expected);
        if (expected) {
            EXPECT_EQ(*got, *expected);
        } else {
            // Compares the whole failure, so the step must agree as well as the message.
            EXPECT_EQ(got.error(), expected.error());
        }
    }
}

// UTF-8 text whose multibyte characters (2, 3 and 4 bytes) fall across every
// piece boundary of the piece sizes above.
std::string multibyte_text() {
    // One round is 24 bytes of UTF-8: characters of 1, 2, 3 and 4 bytes, then a space, 2 + 2, a
    // space, 3 + 3, a space and a letter. Twelve rounds make 288 bytes, or 312 as UTF-16BE (13
    // units a round). Pieces of 5 and 7 share no factor with 24, so their cuts move through every
    // offset of the round, the inside of each character included.
    std::string text;
    for (int i = 0; i < 12; ++i) text += "aç€😀 Ωμ 日本 x";
    return text;
}

// From the empty input up to one of 302 bytes, whose only multibyte character takes bytes 300 and
// 301, the very end of the input. The list is built once and returned by reference, so loops may
// hold references to its strings.
const std::vector<std::string>& texts() {
    static const std::vector<std::string> all = {
        "",
        "a",
        "Protegido: ação, naïve, Ωμέγα, 日本語 e 😀 — fim.\n",
        multibyte_text(),
        std::string(300, 'z') + "ã",
    };
    return all;
}

// The eight combinations of the three switches. The other parameters keep their defaults, so the
// header and certificate checks are not varied here.
std::vector<DecryptParams> decrypt_params() {
    std::vector<DecryptParams> all;
    for (bool decompress : {true, false})
        for (bool decode : {true, false})
            for (bool verify_sign : {true, false}) {
                all.push_back(DecryptParams{.decompress = decompress, .decode = decode, .verify_sign = verify_sign});
            }
    return all;
}

// Whether the default restore gives back the protected input.
bool restores_input(const EncryptParams& ep) {
    // Without an explicit treatment the file carries the default one of its compressor, so the
    // same fallback is applied here before asking whether C04 leads to decompression. The encoder
    // must be UTF-16BE because the default restore decodes the payload as such; content that was
    // stored plain would not come back as it went in.
    const auto c04 = ep.special_treatment.value_or(header::default_treatment(ep.compressor));
    return ep.encoder == Encoders::Utf16be &&
           (ep.compressor == Compressors::Plain || header::asks_decompression(c04));
}

// Five texts, two crypt values, two compressors, two encoders and three treatments make 120
// combinations. Each is protected once by the whole form and at three piece sizes by the streaming
// one, and the files are then restored under eight settings. Protecting and restoring are compared
// separately, so a failure tells which side differs.
TEST(Stream, EveryParameterCombinationRestoresAlikeInBothForms) {
    // Left empty, the treatment follows from the compressor. Set explicitly it can contradict it:
    // Compress together with the Plain compressor makes the restore try to decompress bytes that
    // are not gzip, and both forms must treat that alike.
    const std::vector<std::optional<SpecialTreatment>> treatments = {
        std::nullopt, SpecialTreatment::Normal, SpecialTreatment::Compress};
    for (const auto& text : texts())
        for (bool crypt : {true, false})
            for (auto compressor : {Compressors::Plain, Compressors::Gzip})
                for (auto encoder : {Encoders::Plain, Encoders::Utf16be})
                    for (const auto& treatment : treatments) {
                        SCOPED_TRACE(testing::Message()
                                     << "text size " << text.size() << " crypt " << crypt << " gzip "
                                     << int(compressor) << " utf16 " << int(encoder) << " c04 "
                                     << (treatment ? int(treatment->to_byte()) : -1));
                        const EncryptParams ep{.crypt = crypt,
                                               .compressor = compressor,
                                               .encoder = encoder,
                                               .special_treatment = treatment};
                        const Bytes input = bytes_of(text);
                        const auto whole = whole_protect(input, ep);
                        ASSERT_TRUE(whole.has_value()) << whole.error();
                        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, sized::kDefaultPiece}) {
                            SCOPED_TRACE(testing::Message() << "protect piece " << piece);
                            const auto streamed = stream_protect(input, ep, piece);
                            ASSERT_TRUE(streamed.has_value()) << streamed.error();
                            // The header up to C14 is the same; the key, and so
                            // everything after it, is new each time.
                            EXPECT_TRUE(std::equal(whole->begin(), whole->begin() + layout::kC14,
                                                   streamed->begin()));
                            // Gzip is left out even when nothing is encrypted, because the two
                            // forms compress with different codecs and may produce different
                            // members for the same content.
                            if (!crypt && compressor == Compressors::Plain) {
                                // Nothing random is left: the same file.
                                EXPECT_EQ(*streamed, *whole);
                            }
                            for (const auto& dp : decrypt_params()) {
                                SCOPED_TRACE(testing::Message() << "decompress " << dp.decompress << " decode "
                                                                << dp.decode << " verify " << dp.verify_sign);
                                // Both files go through the same restore here, so a difference
                                // between the two results can come only from the way the files
                                // were protected.
                                const auto a = whole_restore(*whole, dp);
                                const auto b = whole_restore(*streamed, dp);
                                const auto c04 = treatment.value_or(header::default_treatment(compressor));
                                // A gzip member that stays compressed differs, as
                                // the two codecs' streams do; anything else is
                                // the same, restored or not.
                                if (!(compressor == Compressors::Gzip && !(dp.decompress && header::asks_decompression(c04)))) {
                                    EXPECT_EQ(describe(a), describe(b));
                                    // The descriptions already agree at this point, so both hold a
                                    // value or neither does. Failures have been compared by
                                    // message, and values still need their bytes compared.
                                    if (a && b) {
                                        EXPECT_EQ(*a, *b);
                                    }
                                }
                                // The whole form's file is the same for the three protect pieces,
                                // so comparing the two restores on it once is enough. Running this
                                // at every protect piece would repeat costly work eight times
                                // over, once for each setting.
                                if (piece == 1) {
                                    expect_same_restore(*whole, dp, {}, {1, 4, 17, sized::kDefaultPiece});
                                    expect_same_restore(*streamed, dp, {}, {2, sized::kDefaultPiece});
                                }
                            }
                            if (restores_input(ep)) {
                                // Agreement between the forms would also hold if both were wrong
                                // in the same way. This closes the circle: a streamed file,
                                // restored by streaming, has to give the original input.
                                const auto back = stream_restore(*streamed, DecryptParams{}, 5);
                                ASSERT_TRUE(back.has_value()) << back.error();
                                EXPECT_EQ(*back, input);
                            }
                        }
                    }
}

// Puts each fault at each character boundary, at the end of the input or with text after it, and
// compares the full error of both forms. The index in the message must count from the start of the
// input, not from the piece in which the fault was noticed, and must not move when a sequence is
// split between pieces.
TEST(Stream, InvalidUtf8GivesTheSameMessageAtTheSameIndex) {
    // Ill-formed sequences of every kind, and sequences cut short.
    const std::vector<std::string> faults = {
        "\x80", "\xBF", "\xC0\xAF", "\xC1\x81", "\xC3", "\xC3(", "\xE2\x82", "\xE2\x82(",
        "\xE0\x80\x80", "\xED\xA0\x80", "\xF0\x9F\x98", "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80",
        "\xF5\x80", "\xFF", "\xE2\xC3\xA7",
    };
    // In bytes, the letter is at 0, ç at 1, € at 3, the emoji at 6, the space at 10, b at 11 and
    // the end at 12. Cutting anywhere else would add a second fault ahead of the intended one.
    const std::string before = "aç€😀 b";
    // Starts with 0xC3, a lead byte and not a continuation byte. A sequence that was cut short is
    // therefore not completed by what follows it, and stays ill-formed in both positions.
    const std::string after = "ç日本 fim";
    for (const auto& fault : faults)
        for (std::size_t at : {0u, 1u, 3u, 6u, 10u, 11u, 12u})  // the character boundaries of `before`
            for (bool at_end : {false, true}) {
                const std::string text = before.substr(0, at) + fault + (at_end ? "" : after);
                SCOPED_TRACE(testing::Message() << "fault " << testing::PrintToString(fault) << " at " << at
                                                << (at_end ? " at the end" : ""));
                for (auto compressor : {Compressors::Plain, Compressors::Gzip}) {
                    // The UTF-16BE encoder is what has to read the input as UTF-8; the plain one
                    // takes any bytes. With gzip after it, the compressor sits between the encoder
                    // and the output, and the encoder's message must still come through unchanged.
                    const EncryptParams ep{.compressor = compressor, .encoder = Encoders::Utf16be};
                    const auto whole = whole_protect(bytes_of(text), ep);
                    ASSERT_FALSE(whole.has_value());
                    for (std::size_t piece : kPieces) {
                        SCOPED_TRACE(testing::Message() << "piece " << piece);
                        const auto streamed = stream_protect(bytes_of(text), ep, piece);
                        ASSERT_FALSE(streamed.has_value());
                        EXPECT_EQ(streamed.error(), whole.error());
                    }
                }
            }
}

// Failures that depend on the identities and not on the input. The table does not say which cases
// fail: the whole form decides, and the streaming one has to end the same way, at a piece of three
// bytes and at the default.
TEST(Stream, ProtectFailuresAfterTheInputMatch) {
    const Bytes input = bytes_of(multibyte_text());
    struct Case {
        const char* name;
        EncryptParams ep;
        Parties parties;
    };
    const Case cases[] = {
        // The destination's wrapped key is 128 bytes: kKeySize, after all the work.
        {"small destination", EncryptParams{}, {&origin(), &small()}},
        {"small origin", EncryptParams{}, {&small(), &destination()}},
        {"origin key of another", EncryptParams{}, {&other(), &destination()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto whole = whole_protect(input, c.ep, c.parties);
        for (std::size_t piece : {std::size_t{3}, sized::kDefaultPiece}) {
            const auto streamed = stream_protect(input, c.ep, piece, c.parties);
            ASSERT_EQ(streamed.has_value(), whole.has_value()) << describe(streamed) << describe(whole);
            if (!whole) {
                EXPECT_EQ(streamed.error(), whole.error());
            }
        }
    }
    // A mismatched key pair is caught before any input is read.
    Identity mixed{origin().cert, other().key};
    // Certificate and key come from two different identities. Unlike in the table above, both
    // forms are required to fail here, so a check that vanished from both would be noticed.
    const auto whole = whole_protect(input, EncryptParams{}, {&mixed, &destination()});
    const auto streamed = stream_protect(input, EncryptParams{}, 3, {&mixed, &destination()});
    ASSERT_FALSE(whole.has_value());
    ASSERT_FALSE(streamed.has_value());
    EXPECT_EQ(streamed.error(), whole.error());
}

// Files protected by the whole-buffer action for the damage tests.
struct Protected {
    const char* name;
    EncryptParams ep;
    // Shared by several tests, which damage a copy and leave this one as it is.
    Bytes file;
};

// Made on first use and kept for the rest of the run, as each file costs a full protect. The three
// cover encryption with no other stage, encryption after gzip and UTF-16BE, and the same two
// stages left in the clear, where damage can reach the decompressor once the signature is not
// checked.
const std::vector<Protected>& protected_files() {
    static const std::vector<Protected> all = [] {
        std::vector<Protected> made;
        const Bytes text = bytes_of(multibyte_text());
        for (const auto& [name, ep] : {
                 std::pair{"sealed bytes", EncryptParams{.crypt = true, .compressor = Compressors::Plain, .encoder = Encoders::Plain}},
                 std::pair{"sealed text", EncryptParams{.crypt = true, .compressor = Compressors::Gzip, .encoder = Encoders::Utf16be}},
                 std::pair{"clear text", EncryptParams{.crypt = false, .compressor = Compressors::Gzip, .encoder = Encoders::Utf16be}},
             }) {
            auto file = whole_protect(text, ep);
            // An ASSERT can stand only in a function that returns nothing, so a failure here is
            // thrown. The static list then stays unset, and the next caller tries to build it
            // again.
            if (!file) throw std::runtime_error(file.error().message);
            made.push_back({name, ep, std::move(*file)});
        }
        return made;
    }();
    return all;
}

// Changes one bit in every byte of the header in turn. What is checked is that both forms agree,
// not that each change is refused: a field that has no bearing on the result may leave the restore
// intact, as long as it does so in both.
TEST(Stream, EveryFlippedHeaderByteFailsAlike) {
    const std::vector<std::size_t> piece_sizes = {3, 17, sized::kDefaultPiece};
    for (const auto& p : protected_files()) {
        SCOPED_TRACE(p.name);
        for (std::size_t at = 0; at < layout::kSize; ++at) {
            SCOPED_TRACE(testing::Message() << "byte " << at);
            Bytes file = p.file;
            // The lowest bit at even offsets and the highest at odd ones, so both small and large
            // changes of a value occur. Either mask changes the byte for certain.
            file[at] ^= static_cast<std::uint8_t>(at % 2 == 0 ? 0x01 : 0x80);
            expect_same_restore(file, DecryptParams{}, {}, piece_sizes);
            // The second run covers only the fields ahead of C14, where the key is stored. With
            // the header and certificate checks off, a changed field can get past the point where
            // the first run stopped, and the later steps are compared as well.
            if (at < layout::kC14) {
                // Without the checks the fields do not stop the restore.
                expect_same_restore(file, DecryptParams{.verify_header = false, .verify_certs = false}, {},
                                    piece_sizes);
            }
        }
    }
}

// Goes through every byte after the header: the payload and, in the encrypted files, the tag that
// ends them. As the offset moves by one, the damaged byte falls at every place within a piece of
// 16.
TEST(Stream, FlippedPayloadAndTagBytesFailAlike) {
    for (const auto& p : protected_files()) {
        SCOPED_TRACE(p.name);
        for (std::size_t at = layout::kSize; at < p.file.size(); ++at) {
            SCOPED_TRACE(testing::Message() << "byte " << at);
            Bytes file = p.file;
            file[at] ^= 0x04;
            expect_same_restore(file, DecryptParams{}, {}, {1, 16, sized::kDefaultPiece});
            // Without the signature check an unsealed payload goes on to the
            // final stages: a damaged gzip member comes back as it is.
            expect_same_restore(file, DecryptParams{.verify_sign = false}, {}, {1, 16, sized::kDefaultPiece});
        }
    }
}

// Text of a few MiB protected with gzip: the streaming protect makes its
// member on every core (several pieces joined, each primed with the one
// before), the whole-buffer protect with the codec of large payloads; both
// restores agree on each member, whole and damaged, at every level.
TEST(Stream, MembersMadeOnEveryCoreRestoreAlike) {
    std::string text;
    // Repeats until 3 MiB (3145728 bytes) are reached. The day runs from 10 to 29, so it keeps two
    // digits, while the amount and the number at the end change from line to line; the text
    // compresses well without being one repeated block.
    for (int line = 0; text.size() < (std::size_t{3} << 20); ++line) {
        text += "2025-01-" + std::to_string(10 + line % 20) + ";João da Conceição;" +
                std::to_string(line * 37 % 100000) + ",00;extrato nº " + std::to_string(line) + "\n";
    }
    const Bytes input = bytes_of(text);
    const std::vector<std::size_t> piece_sizes = {std::size_t{1} << 16, sized::kDefaultPiece};
    for (int level : {0, 1, 3, 4, 9}) {
        SCOPED_TRACE(testing::Message() << "level " << level);
        for (bool crypt : {true, false}) {
            SCOPED_TRACE(crypt ? "sealed" : "clear");
            EncryptParams ep{.crypt = crypt, .compressor = Compressors::Gzip, .encoder = Encoders::Utf16be};
            ep.gzip_level = level;
            auto streamed = stream_protect(input, ep, sized::kDefaultPiece);
            ASSERT_TRUE(streamed.has_value()) << streamed.error();
            auto whole = whole_protect(input, ep);
            ASSERT_TRUE(whole.has_value()) << whole.error();
            // Pointers, so the loop visits both files without copying several MiB.
            for (const Bytes* file : {&*streamed, &*whole}) {
                // The content is checked against the input first. Without this, two restores that
                // fail with the same message would count as agreement in the comparisons below.
                const auto restored = whole_restore(*file, DecryptParams{});
                ASSERT_TRUE(restored.has_value()) << restored.error();
                EXPECT_EQ(*restored, input);
                expect_same_restore(*file, DecryptParams{}, {}, piece_sizes);
                // Without decoding, the output is the inflated UTF-16BE itself, so a difference in
                // inflating shows directly and not through what the decoder makes of it.
                expect_same_restore(*file, DecryptParams{.decode = false}, {}, piece_sizes);
            }
            // Damage is tried at one level only. Six places, two settings and three restores for
            // each already make 36 restore runs for either value of crypt.
            if (level != 0) continue;
            // Damage across the member (its pieces' joins fall anywhere in
            // it) and in its trailer, seen without the signature check too:
            // a member that fails part-way comes back as it is in both forms.
            const std::size_t size = streamed->size();
            // Keeps the offsets below inside the payload: the header's size plus 40 stays within
            // the file, and 20 bytes back from the end is still past the header.
            ASSERT_GT(size, std::size_t{layout::kSize} + 64);
            // A gzip member ends in eight bytes, the CRC-32 and then the content's length, both
            // little-endian. In the clear file the member ends the file, so size - 3 is the second
            // byte of that length, found wrong only after everything has been inflated, while size
            // - 20 still lies in the compressed data.
            for (std::size_t at : {layout::kSize + 40, size / 4, size / 2, 3 * size / 4, size - 20,
                                   size - 3}) {
                SCOPED_TRACE(testing::Message() << "byte " << at);
                Bytes damaged = *streamed;
                damaged[at] ^= 0x10;
                expect_same_restore(damaged, DecryptParams{.verify_sign = false}, {}, piece_sizes);
                expect_same_restore(damaged, DecryptParams{}, {}, piece_sizes);
            }
        }
    }
}

// The same with small inputs: the streaming protect cuts its member into
// pieces of a few bytes (the codec's test hook), so that joins, priming
// across several pieces and the threads are met by inputs the size of the
// other tests'; damaged members too. The encoder writes into the pieces in
// steps of 32 KiB: a text longer than that, with characters across the
// steps, and a fault past the first step give the whole form's results.
TEST(Stream, MembersOfSmallPiecesRestoreAlike) {
    std::string long_text;
    while (long_text.size() < 80000) long_text += multibyte_text() + "\n";
    const std::vector<std::size_t> read_pieces = {7, 64, sized::kDefaultPiece};
    // The restore sizes differ from the read sizes used to protect, apart from 64 and the default,
    // so the places where the file was cut while being written and while being read mostly do not
    // coincide.
    const std::vector<std::size_t> restore_pieces = {3, 64, sized::kDefaultPiece};
    struct Case {
        std::string text;
        std::size_t gzip_piece;
    };
    // The encoder fills the gzip pieces with UTF-16BE. The short text is 312 bytes in that form,
    // so pieces of 1 make 312 and pieces of 10 make 32. The long one is 277 lines of 289 bytes,
    // 80053 in all and 86978 once encoded, so pieces of 40000 make three and pieces of 333 make
    // 262.
    const std::vector<Case> cases = {
        {multibyte_text(), 1}, {multibyte_text(), 10}, {long_text, 333}, {long_text, 40000}};
    for (const auto& [text, gzip_piece] : cases) {
        const Bytes input = bytes_of(text);
        for (int level : {0, 1}) {
            const EncryptParams ep{.compressor = Compressors::Gzip, .encoder = Encoders::Utf16be,
                                   .gzip_level = level};
            for (std::size_t piece : read_pieces) {
                SCOPED_TRACE(testing::Message() << input.size() << " bytes, gzip pieces of " << gzip_piece
                                                << ", level " << level << ", read pieces of " << piece);
                MemorySource in(input, SIZE_MAX);
                MemorySink out;
                // Calls the sized form directly, because stream_protect offers no way to set the
                // gzip piece.
                ASSERT_TRUE(sized::encrypt(view(origin().cert), view(origin().key), view(destination().cert), ep,
                                           in, out, nullptr, piece, hash_thread_from(piece), gzip_piece));
                const Bytes file = out.take();
                const auto restored = whole_restore(file, DecryptParams{});
                ASSERT_TRUE(restored.has_value()) << restored.error();
                EXPECT_EQ(*restored, input);
                expect_same_restore(file, DecryptParams{.decode = false}, {}, restore_pieces);
                // The damage trials run for the first read size only. The other two protect the
                // same text with the same gzip pieces, and their intact files have been compared
                // just above.
                if (piece != read_pieces.front()) continue;
                for (std::size_t at : {layout::kSize + 12, layout::kSize + (file.size() - layout::kSize) / 3,
                                       file.size() / 2, file.size() - 30}) {
                    SCOPED_TRACE(testing::Message() << "byte " << at);
                    Bytes damaged = file;
                    damaged[at] ^= 0x04;
                    expect_same_restore(damaged, DecryptParams{.verify_sign = false}, {}, restore_pieces);
                }
            }
        }
    }
    // A fault past the first step of the encoder.
    const Bytes faulty = bytes_of(long_text.substr(0, 50001) + "\xE2\x82(" + "fim");
    // The faulty input keeps 50001 bytes of the long text: 173 lines of 289 bytes are 49997, and
    // four more end after the first byte of €. The first ill-formed sequence therefore starts at
    // index 50000, ahead of the appended bytes, and both lie beyond the encoder's first step of
    // 32768.
    const EncryptParams ep{.compressor = Compressors::Gzip, .encoder = Encoders::Utf16be};
    const auto whole = whole_protect(faulty, ep);
    ASSERT_FALSE(whole.has_value());
    // Once with pieces far smaller than the encoder's step and once with the default size, so the
    // reported index must not depend on how the member is divided.
    for (std::size_t gzip_piece : {std::size_t{5}, compress::kParallelPiece}) {
        MemorySource in(faulty, SIZE_MAX);
        MemorySink out;
        const auto streamed = sized::encrypt(view(origin().cert), view(origin().key), view(destination().cert), ep,
                                             in, out, nullptr, sized::kDefaultPiece,
                                             sized::kDefaultHashThreadFrom, gzip_piece);
        ASSERT_FALSE(streamed.has_value());
        EXPECT_EQ(streamed.error(), whole.error());
    }
    // A text large enough that the whole form encodes it into the pieces of
    // the member made on every core: the fault is the one the encoder alone
    // finds.
    std::string large;
    while (large.size() < (std::size_t{3} << 20)) large += long_text;
    // The filler is 40 copies of the long text, 3202120 bytes, and the fault is a four-byte
    // character that lacks its last byte and is followed by the letter a. More text comes after
    // it, so the encoder meets the fault in mid-input and not at its end.
    const Bytes large_faulty = bytes_of(large + "\xF0\x9F\x98" + long_text);
    // No compressor is set here, so this error comes from the encoder working on its own. It is
    // the yardstick for the compressed run below.
    const auto alone = whole_protect(large_faulty, EncryptParams{.encoder = Encoders::Utf16be});
    ASSERT_FALSE(alone.has_value());
    const auto compressed = whole_protect(large_faulty, ep);
    ASSERT_FALSE(compressed.has_value());
    // Both sides are whole-form results. If parts of the text are encoded separately, the error
    // must still be the first one in the input, with its index counted from the start.
    EXPECT_EQ(compressed.error(), alone.error());
}

TEST(Stream, TruncatedAndExtendedFilesFailAlike) {
    for (const auto& p : protected_files()) {
        SCOPED_TRACE(p.name);
        std::vector<std::size_t> sizes = {0, 1, 2, 75, 76, 331, 587, 588, 589, 588 + 15, 588 + 16, 588 + 17};
        // Takes one to 24 bytes off the end. In the clear file this removes the eight-byte gzip
        // trailer byte by byte and then eats into the compressed data; in the encrypted ones it
        // starts with the tag.
        for (std::size_t cut = 1; cut <= 24; ++cut) sizes.push_back(p.file.size() - cut);
        for (std::size_t size : sizes) {
            // The copy below takes this many bytes from the start of the file, so a size beyond
            // its end would read outside the buffer.
            if (size > p.file.size()) continue;
            SCOPED_TRACE(testing::Message() << "size " << size);
            const Bytes file(p.file.begin(), p.file.begin() + static_cast<std::ptrdiff_t>(size));
            expect_same_restore(file, DecryptParams{});
            expect_same_restore(file, DecryptParams{.verify_sign = false});
        }
        // One byte too many. In the clear file it follows a complete gzip member, a case the
        // tolerant reading may let through once the signature is not checked; both forms have to
        // decide it alike.
        Bytes longer = p.file;
        longer.push_back(0);
        expect_same_restore(longer, DecryptParams{});
        expect_same_restore(longer, DecryptParams{.verify_sign = false});
    }
}

TEST(Stream, WrongPartiesAndChangedKeysFailAlike) {
    // The destination's own certificate with a key that does not belong to it. The certificate
    // matches the one the file was protected for, so the mismatch has to come out at the key.
    const Identity mixed{destination().cert, other().key};
    for (const auto& p : protected_files()) {
        SCOPED_TRACE(p.name);
        for (const auto& [name, parties] : {std::pair{"other origin", Parties{&other(), &destination()}},
                                            std::pair{"other destination", Parties{&origin(), &other()}},
                                            std::pair{"mixed destination", Parties{&origin(), &mixed}}}) {
            SCOPED_TRACE(name);
            // With the certificate check off, a wrong party is not turned away by the comparison
            // of certificates, and the restore goes on to the steps that use the keys.
            for (bool verify : {true, false}) {
                expect_same_restore(p.file, DecryptParams{.verify_certs = verify}, parties);
            }
        }
        // C14 changed: zeroed (no key), each of a few bytes flipped, unchecked header.
        Bytes zeroed = p.file;
        std::fill(zeroed.begin() + layout::kC14, zeroed.begin() + layout::kC15, 0);
        expect_same_restore(zeroed, DecryptParams{});
        expect_same_restore(zeroed, DecryptParams{.verify_sign = false});
        // The first two bytes of C14, one at 128 and the last. The mask 0x55 changes four bits of
        // the byte, and the copy is taken anew for each offset so that the changes do not add up.
        for (std::size_t at : {layout::kC14, layout::kC14 + 1, layout::kC14 + 128, layout::kC15 - 1}) {
            Bytes file = p.file;
            file[at] ^= 0x55;
            expect_same_restore(file, DecryptParams{.verify_header = false});
        }
    }
}

// The restore's final stages on payloads that are signed but are not what
// their C04 and the parameters expect: a damaged gzip member, odd UTF-16BE,
// lone surrogates.
TEST(Stream, FinalStagesOnOddPayloadsMatch) {
    const Bytes text = bytes_of(multibyte_text());
    // The payload that the restore's last stages expect, text as UTF-16BE inside one gzip member.
    // It is built by hand so that it can be damaged before it is signed.
    const Bytes member = *compress::Gzip{}.compress(*encode::Utf16be{}.encode(ByteView(text)));
    // As big-endian units, D8 3D DE 00 is a proper pair: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
    // an emoji. The entries around it break the pairing in one way each: a low half alone, a high
    // half at the end, a high half before a letter, and a stray fifth byte that leaves half a
    // unit.
    std::vector<std::pair<std::string, Bytes>> payloads = {
        {"member", member},
        {"empty", {}},
        {"odd length with a lone surrogate", {0xD8, 0x00, 0x00, 0x41, 0x00}},
        {"lone low surrogate", {0x00, 0x41, 0xDC, 0x00, 0x00, 0x42}},
        {"high surrogate at the end", {0x00, 0x41, 0xD8, 0x3D}},
        {"pair", {0x00, 0x41, 0xD8, 0x3D, 0xDE, 0x00, 0x00, 0x42}},
        {"high surrogate then a letter", {0xD8, 0x3D, 0x00, 0x42, 0x00, 0x43}},
    };
    // Offset 0 breaks the gzip signature. Offset 3 is the flags byte, where 0x10 announces a
    // comment, so the start of the data moves. Offset 9 is the last byte of the ten-byte header
    // and 12 lies in the compressed data. From the end, size - 8 and size - 5 are the first and
    // last bytes of the CRC-32, and size - 1 is the top byte of the length.
    for (std::size_t at : {std::size_t{0}, std::size_t{3}, std::size_t{9}, std::size_t{12}, member.size() / 2,
                           member.size() - 8, member.size() - 5, member.size() - 1}) {
        Bytes damaged = member;
        damaged[at] ^= 0x10;
        payloads.emplace_back("member flipped at " + std::to_string(at), damaged);
    }
    // Cuts within the header, right after it, early in the compressed data, just before the
    // trailer, and after the first byte of the length field.
    for (std::size_t cut : {std::size_t{4}, std::size_t{10}, std::size_t{20}, member.size() - 8, member.size() - 3}) {
        payloads.emplace_back("member cut at " + std::to_string(cut),
                              Bytes(member.begin(), member.begin() + static_cast<std::ptrdiff_t>(cut)));
    }
    Bytes trailing = member;
    trailing.insert(trailing.end(), {1, 2, 3});
    payloads.emplace_back("member with bytes after it", trailing);
    // A header with every optional field: extra, name, comment, header CRC.
    Bytes fields = {0x1F, 0x8B, 8, 0x1E, 0, 0, 0, 0, 0, 3, 3, 0, 'x', 'y', 'z', 'n', 0, 'c', 0};
    {
        // The header CRC: the low half of the CRC-32 of the header before it.
        Bytes with_crc = fields;
        // A bitwise CRC-32 computed here without the library, so the header check is not tested
        // against the code it belongs to.
        std::uint32_t c = 0xFFFFFFFFu;
        for (std::uint8_t b : with_crc) {
            c ^= b;
            // 0u - (c & 1u) is all ones when the lowest bit is set and zero otherwise, so the
            // polynomial is applied or left out without a branch.
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
        c ^= 0xFFFFFFFFu;
        // Gzip stores the lower 16 bits of the CRC, low byte first. They have to follow the
        // optional fields directly, since the flags byte 0x1E announces a header CRC next to the
        // extra field, the name and the comment.
        with_crc.push_back(static_cast<std::uint8_t>(c));
        with_crc.push_back(static_cast<std::uint8_t>(c >> 8));
        // Skips the original ten-byte header. The compressed data and the trailer are taken over
        // unchanged, as neither depends on the header's fields.
        with_crc.insert(with_crc.end(), member.begin() + 10, member.end());
        payloads.emplace_back("member with every header field", with_crc);
        Bytes bad_crc = with_crc;
        // The handwritten header is 19 bytes, ten fixed and nine of optional fields, so this index
        // is the first byte of the header CRC behind it.
        bad_crc[fields.size()] ^= 1;
        payloads.emplace_back("member with a wrong header CRC", bad_crc);
    }
    for (const auto& [name, payload] : payloads) {
        SCOPED_TRACE(name);
        // Signed as it is (Plain stages), with C04 asking for decompression.
        for (bool crypt : {true, false}) {
            const EncryptParams ep{.crypt = crypt,
                                   .compressor = Compressors::Plain,
                                   .encoder = Encoders::Plain,
                                   .special_treatment = SpecialTreatment::Compress};
            // The odd payload is protected in the regular way, so signature and tag match it. The
            // restore gets past the checks, and what is compared is the work of the stages after
            // them.
            const auto file = whole_protect(payload, ep);
            ASSERT_TRUE(file.has_value()) << file.error();
            for (const auto& dp : decrypt_params()) {
                SCOPED_TRACE(testing::Message() << "decompress " << dp.decompress << " decode " << dp.decode);
                expect_same_restore(*file, dp);
            }
        }
    }
}

// A compressed payload read strictly (Decoding::exact_member): one member,
// whole and alone, or the restore fails at the decompress step with one
// message and nothing written, in both forms, where the tolerant reading
// passes the bytes on or drops what follows the member.
TEST(Stream, StrictReadingRefusesAnyMemberButOneWholeOne) {
    std::string long_text;
    while (long_text.size() < (std::size_t{3} << 20)) long_text += multibyte_text();
    // A small and a large text, because the whole form inflates a large member on two cores and a
    // small one on a single core; the strict rule has to hold for both.
    for (const std::string& text : {multibyte_text(), long_text}) {
        // The temporary buffers live until the end of the full expression, so the view stays valid
        // while encoding and compressing run. The result is dereferenced unchecked, which relies
        // on the text being valid UTF-8.
        const Bytes member = *compress::Gzip{}.compress(*encode::Utf16be{}.encode(ByteView(bytes_of(text))));
        std::vector<std::pair<std::string, Bytes>> damaged;
        // The last offset is the top byte of the stored length: flipping 0x10 there changes it by
        // 268435456 while the content and its CRC-32 stay correct. Only a reader that compares the
        // length too can refuse that member.
        for (std::size_t at : {member.size() / 2, member.size() - 8, member.size() - 1}) {
            Bytes flipped = member;
            flipped[at] ^= 0x10;
            damaged.emplace_back("flipped at " + std::to_string(at), flipped);
        }
        for (std::size_t cut : {std::size_t{20}, member.size() - 8, member.size() - 3}) {
            damaged.emplace_back("cut at " + std::to_string(cut),
                                 Bytes(member.begin(), member.begin() + static_cast<std::ptrdiff_t>(cut)));
        }
        Bytes trailing = member;
        trailing.insert(trailing.end(), {1, 2, 3});
        damaged.emplace_back("bytes after it", trailing);
        // Two members in a row are a valid gzip file by the format's rules, and each is whole on
        // its own. The strict reading refuses them still, because it asks for exactly one.
        Bytes two = member;
        two.insert(two.end(), member.begin(), member.end());
        damaged.emplace_back("two members", two);
        damaged.emplace_back("not gzip", bytes_of(text));
        damaged.emplace_back("whole", member);
        for (const auto& [name, payload] : damaged) {
            SCOPED_TRACE(testing::Message() << text.size() << " bytes, " << name);
            const EncryptParams ep{.compressor = Compressors::Plain,
                                   .encoder = Encoders::Plain,
                                   .special_treatment = SpecialTreatment::Compress};
            const auto file = whole_protect(payload, ep);
            ASSERT_TRUE(file.has_value()) << file.error();
            // The name selects the single payload that must be accepted, so it has to stay in step
            // with the entry added last above.
            const bool whole_member = name == std::string("whole");
            for (bool by_payload : {false, true}) {
                // A new object for each call, since decrypt also reports through it: other tests
                // here read the choice made and the cap flag from it afterwards.
                actions::Decoding strict{.by_payload = by_payload, .exact_member = true};
                InputCursor cursor = InputCursor::over(*file);
                BytesSink out;
                const auto done = actions::decrypt(view(origin().cert), view(destination().cert),
                                                   view(destination().key), DecryptParams{},
                                                   strict, cursor, out);
                ASSERT_EQ(done.has_value(), whole_member);
                if (whole_member) {
                    EXPECT_EQ(out.take(), bytes_of(text));
                } else {
                    // The step and the full message are spelled out here, unlike in the tests that
                    // only compare the two forms, so a change made to both at once would be
                    // noticed.
                    EXPECT_EQ(done.error().step, actions::Step::Decompress);
                    EXPECT_EQ(done.error().message, std::string(actions::msg::kDecompress) +
                                                        std::string(actions::msg::kNotOneMember));
                }
                // Pieces of a few bytes only where the payload is small.
                const std::vector<std::size_t> pieces =
                    text.size() < 4096 ? std::vector<std::size_t>{7, sized::kDefaultPiece}
                                       : std::vector<std::size_t>{65536, sized::kDefaultPiece};
                for (std::size_t piece : pieces) {
                    MemorySource in(*file);
                    MemoryCommitSink sink;
                    MemorySpoolFactory spools;
                    actions::Decoding streamed{.by_payload = by_payload, .exact_member = true};
                    const auto got = sized::decrypt(view(origin().cert), view(destination().cert),
                                                    view(destination().key), DecryptParams{}, in,
                                                    sink, spools, nullptr, piece,
                                                    hash_thread_from(piece), &streamed);
                    ASSERT_EQ(got.has_value(), whole_member) << "piece " << piece;
                    if (whole_member) {
                        EXPECT_EQ(sink.take(), bytes_of(text));
                    } else {
                        EXPECT_EQ(got.error(), done.error());
                        // Some of this damage sits in the last byte of the member and shows only
                        // when all the content has been inflated. The sink must be empty even
                        // then, so decoded bytes may not be passed on ahead of the verdict.
                        EXPECT_TRUE(sink.bytes().empty());
                    }
                }
            }
        }
    }
}

// The whole form inflates in memory only up to the caller's cap: past it, it
// fails saying so and writes nothing, whichever way it inflates (the member
// of a large text goes through the two-core pipe, a small one does not).
TEST(Stream, WholeFormStopsAtTheContentCap) {
    std::string long_text;
    while (long_text.size() < (std::size_t{2} << 20)) long_text += multibyte_text();
    for (const std::string& text : {multibyte_text(), long_text}) {
        const Bytes member = *compress::Gzip{}.compress(*encode::Utf16be{}.encode(ByteView(bytes_of(text))));
        const EncryptParams ep{.compressor = Compressors::Plain,
                               .encoder = Encoders::Plain,
                               .special_treatment = SpecialTreatment::Compress};
        const auto file = whole_protect(member, ep);
        ASSERT_TRUE(file.has_value()) << file.error();
        for (bool by_payload : {false, true}) {
            SCOPED_TRACE(testing::Message() << text.size() << " bytes, by payload " << by_payload);
            // The small text inflates to 312 bytes and fits both caps, 1024 and 1152. The large
            // one exceeds 2 MiB and fits only the second.
            for (std::size_t cap : {std::size_t{1024}, text.size() * 4}) {
                actions::Decoding capped{
                    .by_payload = by_payload, .exact_member = true, .content_cap = cap};
                InputCursor cursor = InputCursor::over(*file);
                BytesSink out;
                const auto done = actions::decrypt(view(origin().cert), view(destination().cert),
                                                   view(destination().key), DecryptParams{},
                                                   capped, cursor, out);
                // A byte of UTF-8 becomes at most two bytes of UTF-16BE, so twice the text's size
                // bounds the content from above. The real ratio here is 312 to 288, but no cap
                // tested falls between the real size and the bound: 1024 is over 576 for the small
                // text and far below the large one.
                const bool over = cap < 2 * text.size();
                // The flag is checked before the outcome, as it has to be set along with the error
                // and stay clear on success. It tells a caller that the cap was the reason.
                EXPECT_EQ(capped.over_cap, over);
                ASSERT_EQ(done.has_value(), !over);
                if (over) {
                    EXPECT_EQ(done.error().step, actions::Step::Io);
                    EXPECT_EQ(done.error().message, actions::msg::kOverCap);
                } else {
                    EXPECT_EQ(out.take(), bytes_of(text));
                }
            }
        }
    }
}

// Gzip members of UTF-16BE long enough that the content crosses many slots
// between the inflating thread and the decoder, and, past the first MiB,
// the bytes a decoding left to the payload chooses by: valid text, and text
// or members that fail late (a lone surrogate, an odd length, a high
// surrogate at the end, damage in the member or its trailer, a cut member).
// Both forms agree on the bytes, the message and the choice.
TEST(Stream, LongGzipTextFailingLateRestoresAlike) {
    std::string text;
    for (int line = 0; text.size() < (std::size_t{768} << 10); ++line) {
        text += std::to_string(line) + ";João Ωμ 日本 😀;" + std::to_string(line * 37 % 1000) + "\n";
    }
    const Bytes utf16 = *encode::Utf16be{}.encode(as_bytes(text));
    // The choice by the payload reads only the first MiB, so the content has to be longer for any
    // of it to lie beyond what the choice has seen.
    ASSERT_GT(utf16.size(), std::size_t{1} << 20);
    // The choice by the payload reads the first MiB of the content in both
    // forms: a content that stops being text after it fails to decode alike.
    struct Content {
        std::string name;
        Bytes bytes;
    };
    std::vector<Content> contents = {{"text", utf16}};
    Bytes lone = utf16;
    // Three quarters of the way in, rounded down to an even offset by clearing the lowest bit, so
    // that the replaced bytes are whole UTF-16 units and not halves of two.
    const std::size_t late = (utf16.size() * 3 / 4) & ~std::size_t{1};
    // The letter ahead of the low surrogate makes sure that it has no high one before it. Should
    // the replacement split an existing pair, the high half left behind is a lone surrogate too,
    // so the text is ill-formed either way.
    const std::array<std::uint8_t, 4> letter_then_low = {0x00, 0x41, 0xDC, 0x00};
    std::copy(letter_then_low.begin(), letter_then_low.end(), lone.begin() + static_cast<std::ptrdiff_t>(late));
    contents.push_back({"lone low surrogate late", lone});
    Bytes odd = utf16;
    odd.push_back(0x41);
    contents.push_back({"odd length", odd});
    Bytes high_last = utf16;
    high_last.insert(high_last.end(), {0xD8, 0x3D});
    contents.push_back({"high surrogate at the end", high_last});
    std::vector<Content> payloads;
    for (const auto& c : contents) {
        // The damaged texts are compressed after the change, so their members are sound and only
        // the decoder can object. The entries added below are the reverse: good text in a damaged
        // member.
        payloads.push_back({c.name, *compress::Gzip{}.compress(ByteView(c.bytes))});
    }
    // A copy, not a reference: the list grows below, and that may move its elements.
    const Bytes member = payloads.front().bytes;
    // The second offset is the third byte of the CRC-32, so that fault shows only once the whole
    // content has been inflated.
    for (std::size_t at : {member.size() / 2, member.size() - 6}) {
        Bytes damaged = member;
        damaged[at] ^= 0x10;
        payloads.push_back({"member flipped at " + std::to_string(at), damaged});
    }
    // Nine bytes off the end: the trailer of eight and the last byte of the compressed data.
    payloads.push_back({"member cut short", Bytes(member.begin(), member.end() - 9)});
    const std::vector<std::size_t> piece_sizes = {61, 4096, sized::kDefaultPiece};
    for (const auto& [name, payload] : payloads) {
        SCOPED_TRACE(name);
        const EncryptParams ep{.compressor = Compressors::Plain,
                               .encoder = Encoders::Plain,
                               .special_treatment = SpecialTreatment::Compress};
        const auto file = whole_protect(payload, ep);
        ASSERT_TRUE(file.has_value()) << file.error();
        expect_same_restore(*file, DecryptParams{}, {}, piece_sizes);
        expect_same_restore(*file, DecryptParams{.decode = false}, {}, {4096});
        // The decoding left to the payload.
        actions::Decoding whole{.by_payload = true};
        InputCursor cursor = InputCursor::over(*file);
        BytesSink out;
        const auto expected = actions::decrypt(view(origin().cert), view(destination().cert),
                                               view(destination().key), DecryptParams{}, whole,
                                               cursor, out);
        // Taken whether or not the restore succeeded, but compared only on success; the failing
        // path below leaves the loop first.
        const Bytes restored = out.take();
        for (std::size_t piece : piece_sizes) {
            SCOPED_TRACE(testing::Message() << "by the payload, piece " << piece);
            MemorySource in(*file);
            MemoryCommitSink sink;
            MemorySpoolFactory spools;
            actions::Decoding streamed{.by_payload = true};
            const auto got = sized::decrypt(view(origin().cert), view(destination().cert),
                                            view(destination().key), DecryptParams{}, in, sink,
                                            spools, nullptr, piece, hash_thread_from(piece),
                                            &streamed);
            ASSERT_EQ(got.has_value(), expected.has_value());
            if (!expected) {
                EXPECT_EQ(got.error(), expected.error());
                continue;
            }
            EXPECT_EQ(sink.take(), restored);
            // The choice must have been reported by both forms before it can be compared. Equal
            // bytes alone would not show that both arrived at them by the same decision.
            ASSERT_TRUE(streamed.made && whole.made);
            EXPECT_EQ(*streamed.made, *whole.made);
        }
    }
}

TEST(Stream, PlainStagesNeedNoSpoolOtherStagesWriteOnlyCheckedBytes) {
    const Bytes text = bytes_of(multibyte_text());
    // The two files stand for the two ways out of a restore: one has no stage left after
    // decryption, the other has to be inflated and decoded.
    const auto sealed_bytes = whole_protect(text, EncryptParams{.compressor = Compressors::Plain, .encoder = Encoders::Plain});
    const auto sealed_text = whole_protect(text, EncryptParams{.compressor = Compressors::Gzip, .encoder = Encoders::Utf16be});
    ASSERT_TRUE(sealed_bytes && sealed_text);
    {
        MemorySource in(*sealed_bytes);
        MemoryCommitSink out;
        MemorySpoolFactory spools;
        ASSERT_TRUE(decrypt(view(origin().cert), view(destination().cert), view(destination().key),
                            DecryptParams{.decode = false}, in, out, spools));
        // With nothing to undo after decryption, the payload goes straight to the output and no
        // spool is created. A restore that held the bytes back first would be counted here.
        EXPECT_EQ(spools.made(), 0u);
        EXPECT_EQ(out.bytes(), text);
    }
    // A forged tag: the final stages never see the payload, nor does the output.
    Bytes forged = *sealed_text;
    // The last byte of an encrypted file belongs to the tag, so the payload is intact and only the
    // final check can fail.
    forged.back() ^= 1;
    MemorySource in(forged);
    MemoryCommitSink out;
    MemorySpoolFactory spools;
    auto failed = decrypt(view(origin().cert), view(destination().cert), view(destination().key),
                          DecryptParams{}, in, out, spools);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, std::string(actions::msg::kDecryptData) + std::string(ciphers::kAeadError));
    EXPECT_TRUE(out.bytes().empty());
}

// A restore's output that records how the action ended it, and can refuse
// the commit as a rename can.
class RecordingSink final : public CommitSink {
public:
    explicit RecordingSink(bool refuse_commit = false) : refuse_commit_(refuse_commit) {}
    Result<void> write(ByteView bytes) override {
        // Counts the bytes and drops them; the tests ask how much arrived and how the restore
        // ended, not what was written.
        written_ += bytes.size();
        return {};
    }
    Result<void> commit() override {
        // Counted before the refusal, so a commit that fails is still seen as attempted. The table
        // in the test below relies on it.
        ++commits_;
        if (refuse_commit_) return fail("cannot rename");
        return {};
    }
    void abandon() noexcept override { ++abandons_; }
    std::size_t written_ = 0;
    int commits_ = 0;
    int abandons_ = 0;

private:
    bool refuse_commit_;
};

// Plain/Plain writes the payload before it is checked: the output is
// committed only when every check passed, and abandoned otherwise, a failed
// commit included, so its owner never keeps bytes that failed a check.
TEST(Stream, RestoreOutputIsCommittedOnlyAfterTheChecks) {
    const Bytes text = bytes_of(std::string(3000, 'p'));
    const EncryptParams plain{.encoder = Encoders::Plain};
    const auto sealed = whole_protect(text, plain);
    // Without encryption there is no tag and the payload ends the file, so the flip of the last
    // byte below hits the payload here and the tag in the encrypted file.
    const auto open = whole_protect(text, EncryptParams{.crypt = false, .encoder = Encoders::Plain});
    ASSERT_TRUE(sealed && open);
    Bytes forged_tag = *sealed;
    forged_tag.back() ^= 1;
    Bytes forged_payload = *open;
    forged_payload.back() ^= 1;
    const DecryptParams dp{.decode = false};
    const std::string tag_failed = std::string(actions::msg::kDecryptData) + std::string(ciphers::kAeadError);
    // Two fields together give the expectation. An empty error with one commit means restored, an
    // empty error with no commit means refused by the signature check, and a text is the exact
    // message of the failure.
    struct Case {
        const char* name;
        const Bytes* file;
        bool refuse_commit;
        std::string error;  // empty: restored
        int commits;
    };
    const std::vector<Case> cases = {
        {"sealed", &*sealed, false, "", 1},
        {"open", &*open, false, "", 1},
        {"forged tag", &forged_tag, false, tag_failed, 0},
        {"forged payload, signature checked", &forged_payload, false, "", 0},
        {"refused commit", &*sealed, true, "cannot rename", 1},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t{7}, sized::kDefaultPiece}) {
            SCOPED_TRACE(testing::Message() << c.name << ", piece " << piece);
            MemorySource in(*c.file);
            RecordingSink out(c.refuse_commit);
            MemorySpoolFactory spools;
            // The threshold 0 puts the hash on its own thread from the first byte, so the order of
            // check and commit is tested with the hash running beside the writes.
            auto r = sized::decrypt(view(origin().cert), view(destination().cert), view(destination().key),
                                    dp, in, out, spools, nullptr, piece, 0);
            // Checked ahead of the branch, so it holds for successes and failures alike.
            EXPECT_EQ(out.commits_, c.commits);
            if (c.error.empty() && c.commits == 1) {
                ASSERT_TRUE(r.has_value()) << r.error();
                EXPECT_EQ(out.abandons_, 0);
                EXPECT_EQ(out.written_, text.size());
                continue;
            }
            ASSERT_FALSE(r.has_value());
            if (!c.error.empty()) {
                EXPECT_EQ(r.error().message, c.error);
            }
            // rfind with position 0 looks only at the start, so this asks whether the message
            // begins with the signature's prefix. That must be so for the forged payload and for
            // none of the other failures.
            EXPECT_EQ(r.error().message.rfind(actions::msg::kSignature, 0) == 0, c.error.empty());
            // Abandoned exactly once, also when the commit itself was refused; the owner then
            // knows that the bytes are to be thrown away.
            EXPECT_EQ(out.abandons_, 1);
        }
    }
}

// A source that fails after some bytes, as a disk can.
class FailingSource final : public Source {
public:
    FailingSource(ByteView data, std::size_t good) : data_(data), good_(good) {}
    Result<std::size_t> read(std::span<std::uint8_t> into) override {
        // The failure comes on the read after the good bytes, not together with them. With 100
        // good bytes and pieces of 64, the reads give 64, then 36, then the error. Should the data
        // end before the limit, the read gives 0 bytes instead.
        if (at_ >= good_) return fail("Input/output error");
        const std::size_t n = std::min({into.size(), good_ - at_, data_.size() - at_});
        std::copy_n(data_.data() + at_, n, into.data());
        at_ += n;
        return n;
    }

private:
    ByteView data_;
    std::size_t good_;
    std::size_t at_ = 0;
};

// Stops after `allowed` reports.
class StoppingProgress final : public Progress {
public:
    explicit StoppingProgress(int allowed) : allowed_(allowed) {}
    bool advanced(std::uint64_t input_bytes) override {
        // The count of input bytes may stand still between two reports but must not go back,
        // whichever action is running.
        EXPECT_GE(input_bytes, last_);
        last_ = input_bytes;
        // Returning false asks the action to stop. With 3 allowed, three reports return true and
        // the fourth returns false.
        return allowed_-- > 0;
    }

private:
    int allowed_;
    std::uint64_t last_ = 0;
};

// A sink that refuses every write after some bytes, as a full disk does.
class FullSink final : public SeekableSink {
public:
    explicit FullSink(std::size_t room) : room_(room) {}
    Result<void> write(ByteView bytes) override {
        // A write that does not fit is refused whole and takes none of the room, so the sink never
        // holds part of a piece.
        if (bytes.size() > room_) return fail("No space left on device");
        room_ -= bytes.size();
        return {};
    }
    // Succeeds without using any room, so a failure comes from the payload's way through write and
    // not from the header.
    Result<void> write_header(ByteView) override { return {}; }

private:
    std::size_t room_;
};

// The same, for a restore's output.
class FullCommitSink final : public CommitSink {
public:
    // Wraps FullSink, since a restore asks for a sink with commit and abandon in place of
    // write_header. The commit here succeeds, so the error a test sees can come only from a write.
    explicit FullCommitSink(std::size_t room) : full_(room) {}
    Result<void> write(ByteView bytes) override { return full_.write(bytes); }
    Result<void> commit() override { return {}; }
    void abandon() noexcept override {}

private:
    FullSink full_;
};

// Failures mid-payload, with the hash on the calling thread and on its own
// (which must be stopped and joined, whatever it was given).
class StreamFailures : public testing::TestWithParam<std::uint64_t> {};
// 0 starts the hash thread with the first byte. 200 falls inside the fourth piece of 64 (192 to
// 256), so the hand-over happens in mid-payload. The default is out of reach for inputs of this
// size and keeps the hash on the calling thread.
INSTANTIATE_TEST_SUITE_P(HashThread, StreamFailures,
                         testing::Values(std::uint64_t{0}, std::uint64_t{200},
                                         sized::kDefaultHashThreadFrom));

TEST_P(StreamFailures, ReadWriteFailuresAndStopsEndTheAction) {
    const std::uint64_t thread_from = GetParam();
    const Bytes text = bytes_of(std::string(5000, 'q'));
    const auto file = whole_protect(text, EncryptParams{});
    ASSERT_TRUE(file.has_value());
    // A read failure carries the step's prefix and then the source's own text, so both parts are
    // checked.
    const std::string read_failed = std::string(actions::msg::kReadData) + "Input/output error";
    {
        FailingSource in(text, 100);
        MemorySink out;
        auto r = sized::encrypt(view(origin().cert), view(origin().key), view(destination().cert),
                                 EncryptParams{}, in, out, nullptr, 64, thread_from);
        ASSERT_FALSE(r.has_value());
        // The parentheses keep the comma inside the braces from splitting the macro's arguments.
        EXPECT_EQ(r.error(), (actions::Failure{actions::Step::ReadData, read_failed}));
    }
    // Ten bytes end inside the header; 700 let the restore get further before the same error. Step
    // and message have to be the same at both places.
    for (std::size_t good : {std::size_t{10}, std::size_t{700}}) {
        FailingSource in(*file, good);
        MemoryCommitSink out;
        MemorySpoolFactory spools;
        auto r = sized::decrypt(view(origin().cert), view(destination().cert), view(destination().key),
                                 DecryptParams{}, in, out, spools, nullptr, 64, thread_from);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), (actions::Failure{actions::Step::ReadData, read_failed}));
    }
    {
        MemorySource in(text);
        MemorySink out;
        // Three reports pass and the fourth asks for the stop. That has to surface as a step of
        // its own, not as a read or write error.
        StoppingProgress progress(3);
        auto r = sized::encrypt(view(origin().cert), view(origin().key), view(destination().cert),
                                 EncryptParams{}, in, out, &progress, 64, thread_from);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), (actions::Failure{actions::Step::Stopped, std::string(kStopped)}));
    }
    {
        MemorySource in(*file);
        MemoryCommitSink out;
        MemorySpoolFactory spools;
        StoppingProgress progress(3);
        auto r = sized::decrypt(view(origin().cert), view(destination().cert), view(destination().key),
                                 DecryptParams{}, in, out, spools, &progress, 64, thread_from);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), (actions::Failure{actions::Step::Stopped, std::string(kStopped)}));
    }
    const std::string full = "No space left on device";
    for (const EncryptParams& ep : {EncryptParams{}, EncryptParams{.crypt = false}}) {
        MemorySource in(text);
        // Room for the header's size and 1000 bytes more, while the payload is at least 5000
        // bytes, so the sink fills up partway whether or not the payload is encrypted.
        FullSink out(layout::kSize + 1000);
        auto r = sized::encrypt(view(origin().cert), view(origin().key), view(destination().cert),
                                 ep, in, out, nullptr, 64, thread_from);
        ASSERT_FALSE(r.has_value());
        // A failed write is reported with the sink's own text and no prefix, unlike a failed read.
        EXPECT_EQ(r.error(), (actions::Failure{actions::Step::Io, full}));
    }
    {
        // Plain/Plain: the decrypted payload goes straight to the output.
        const auto plain = whole_protect(text, EncryptParams{.encoder = Encoders::Plain});
        ASSERT_TRUE(plain.has_value());
        MemorySource in(*plain);
        FullCommitSink out(1000);
        MemorySpoolFactory spools;
        auto r = sized::decrypt(view(origin().cert), view(destination().cert), view(destination().key),
                                 DecryptParams{.decode = false}, in, out, spools, nullptr, 64, thread_from);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), (actions::Failure{actions::Step::Io, full}));
    }
}

}  // namespace
// A decoding left to the payload: both forms choose alike at every piece
// size, after decompression, and tell the choice; the input comes back, or
// both fail alike where the payload does not tell.
TEST(Stream, DecodingByThePayloadChoosesAsTheWholeForm) {
    // What goes in, how it is protected, and what the choice must be. The field unsure marks
    // payloads that can be read both ways, for which the restore has to refuse and not pick one.
    struct Case {
        std::string name;
        Bytes input;
        Encoders encoder;
        Compressors compressor;
        Encoders expected;
        bool unsure;
    };
    Bytes binary(600);
    // Steps of 7 modulo 256 pass through all byte values. The bytes are no UTF-8, as 0x7E is
    // followed by the bare continuation byte 0x85 (i = 18 and 19), and no UTF-16BE, as a unit that
    // starts with 0xD8 is followed by one that starts with 0xE6.
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<std::uint8_t>(i * 7);
    // Three letters cannot be UTF-16BE because of the odd length. Four can: abcd is also the units
    // 0x6162 and 0x6364, both valid characters, and so the short word is unsure. Gzip must not
    // change the verdict, as the choice is made on the inflated content.
    const std::vector<Case> cases = {
        {"text as UTF-16BE", bytes_of(multibyte_text()), Encoders::Utf16be, Compressors::Plain,
         Encoders::Utf16be, false},
        {"text as plain", bytes_of(multibyte_text()), Encoders::Plain, Compressors::Plain,
         Encoders::Plain, false},
        {"text as plain, gzip", bytes_of(multibyte_text()), Encoders::Plain, Compressors::Gzip,
         Encoders::Plain, false},
        {"text as UTF-16BE, gzip", bytes_of(multibyte_text()), Encoders::Utf16be,
         Compressors::Gzip, Encoders::Utf16be, false},
        {"binary", binary, Encoders::Plain, Compressors::Plain, Encoders::Plain, false},
        {"odd length", bytes_of("abc"), Encoders::Plain, Compressors::Plain, Encoders::Plain,
         false},
        {"a word of even length", bytes_of("abcd"), Encoders::Plain, Compressors::Plain,
         Encoders::Plain, true},
        {"a word of even length, gzip", bytes_of("abcd"), Encoders::Plain, Compressors::Gzip,
         Encoders::Plain, true},
        {"empty", Bytes{}, Encoders::Plain, Compressors::Plain, Encoders::Plain, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EncryptParams ep;
        ep.encoder = c.encoder;
        ep.compressor = c.compressor;
        const auto file = whole_protect(c.input, ep);
        ASSERT_TRUE(file) << file.error();
        const DecryptParams dp;
        actions::Decoding whole{.by_payload = true};
        InputCursor cursor = InputCursor::over(*file);
        BytesSink out;
        const auto done = actions::decrypt(view(origin().cert), view(destination().cert),
                                           view(destination().key), dp, whole, cursor, out);
        // Checked ahead of the outcome, because the choice has to be reported even when the
        // restore fails for being unsure.
        ASSERT_TRUE(whole.made);
        EXPECT_EQ(*whole.made, (encode::EncoderGuess{c.expected, c.unsure}));
        ASSERT_EQ(done.has_value(), !c.unsure);
        if (c.unsure) {
            // The refusal belongs to the decode step and has its own message, so a caller can tell
            // it from damaged text and ask for an explicit decoding.
            EXPECT_EQ(done.error().step, actions::Step::Decode);
            EXPECT_EQ(done.error().message, std::string(actions::msg::kDecode) +
                                                std::string(actions::msg::kUnsureDecoding));
        }
        const Bytes restored = out.take();
        if (!c.unsure) {
            EXPECT_EQ(restored, c.input);
        }
        for (std::size_t piece : kPieces) {
            SCOPED_TRACE(testing::Message() << "piece " << piece);
            MemorySource in(*file);
            MemoryCommitSink sink;
            MemorySpoolFactory spools;
            actions::Decoding streamed{.by_payload = true};
            const auto got = sized::decrypt(view(origin().cert), view(destination().cert),
                                            view(destination().key), dp, in, sink, spools,
                                            nullptr, piece, hash_thread_from(piece), &streamed);
            ASSERT_TRUE(streamed.made);
            EXPECT_EQ(*streamed.made, *whole.made);
            ASSERT_EQ(got.has_value(), done.has_value());
            if (!done) {
                EXPECT_EQ(got.error(), done.error());
                // When the payload does not tell, nothing may have been written under either
                // reading.
                EXPECT_TRUE(sink.bytes().empty());
                continue;
            }
            EXPECT_EQ(sink.take(), restored);
        }
        // Without decompression nothing is decoded, and nothing chosen.
        DecryptParams as_signed;
        as_signed.decompress = false;
        actions::Decoding none{.by_payload = true};
        // The first cursor was used up by the restore above, so a new one starts at the beginning
        // of the file.
        InputCursor again = InputCursor::over(*file);
        BytesSink payload;
        // Succeeds for the unsure payloads too: as nothing is decoded, there is no choice to fail
        // on, and the payload comes back as it was signed.
        ASSERT_TRUE(actions::decrypt(view(origin().cert), view(destination().cert),
                                     view(destination().key), as_signed, none, again, payload));
        EXPECT_FALSE(none.made);
    }
}

}  // namespace vesk::stream
