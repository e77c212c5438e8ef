#pragma once
// Which encoder made a payload, read off the payload itself: the header does
// not record it. The rule answers UTF-16BE or plain only on strong evidence
// and says so when it is unsure; protect runs its own payload through the
// same rule (choose_encoder), so that what it writes is read back right.

#include <cstddef>
#include <optional>

#include "vesk_file/encode.hpp"
#include "vesk_file/util/bytes.hpp"

namespace vesk::encode {

struct EncoderGuess {
    // The reading, when the rule is sure of it.
    Encoders encoder;
    // The bytes read both ways, and neither is what protect makes of its
    // input: a caller must be told which encoder made the file.
    bool unsure;

    friend bool operator==(const EncoderGuess&, const EncoderGuess&) = default;
};

// How much of a payload the rule reads: its first MiB, which a restore in
// pieces has before it writes anything, so that every form of a restore and
// of a protect decides alike whatever the size. An odd length anywhere
// still rules UTF-16BE out.
inline constexpr std::size_t kGuessPrefix = std::size_t{1} << 20;

// The rule, on the payload as the protect's encoder left it (after any
// decompression), in this order:
// 1. Plain when the bytes cannot be UTF-16BE: empty, an odd length, a
//    surrogate without its pair, or a leading FE FF or FF FE (a UTF-16 file
//    with its byte-order mark; protect never writes one in front of text).
// 2. UTF-16BE when the units read as text. Controls, NUL, noncharacters and
//    private use count for nothing either way, unless there are many of
//    them. Text is either mostly ASCII (00 then a printable byte: plain
//    text never holds a NUL), or two surrogate pairs or more (emoji) and
//    few other letters, or, in bytes that plain text would not hold (a
//    control byte, and no UTF-8 beyond ASCII), at least eight letters, with
//    ASCII and the letters of the scripts text is written in making up nine
//    units in ten.
// 3. Unsure when a payload of fewer than 32 bytes is clean UTF-8 text whose
//    units are all letters too, and protect would have written that text
//    as UTF-16BE: "N-" is the UTF-16BE form of one CJK character as much as
//    two ASCII letters.
// 4. Plain otherwise: binaries, 16-bit samples, UTF-16LE, Latin-1, and
//    plain text, whose units read as scattered letters with no ASCII.
// `complete` is false when `payload` is only the start of the payload: a
// character cut at its end then counts as whole.
EncoderGuess guess_encoder(ByteView payload, bool complete = true);

// The rule on a whole payload, by its length and its first kGuessPrefix bytes.
EncoderGuess guess_payload_encoder(ByteView payload);

// The encoder protect uses for an input that `head` begins (all of it when
// `complete`; at least kGuessPrefix bytes otherwise): UTF-16BE when the
// input is UTF-8 text (without a byte-order mark) whose UTF-16BE form the
// rule reads as UTF-16BE; else plain when the rule reads the input as
// plain; else nothing, and the input must be protected with an encoder
// given on both sides.
std::optional<Encoders> choose_encoder(ByteView head, bool complete);

// Whether UTF-8 text that `head` begins gains nothing as UTF-16BE: mostly
// ASCII of near-random characters (base64, keys, tokens: more than six bits
// a byte), whose every other zero byte gzip cannot win back, so that its
// UTF-16BE form compressed outgrows the text. Judged on the first 64 KiB,
// from 64 bytes on. Protect writes such text plain; the rule then reads its
// UTF-16BE form as unsure, as protect never makes it.
bool grows_as_utf16be(ByteView head);

// Whether the rule reads the input that `head` begins (as choose_encoder
// takes it) back as plain when it is protected plain.
bool reads_back_plain(ByteView head, bool complete);

}  // namespace vesk::encode
