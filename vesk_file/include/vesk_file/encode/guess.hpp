#pragma once
// Which encoder made a payload, read off the payload itself: the header does
// not record it, and a restore told nothing must not turn a plain file into
// CJK "text" by decoding it as UTF-16BE.

#include <cstddef>

#include "vesk_file/encode.hpp"
#include "vesk_file/util/bytes.hpp"

namespace vesk::encode {

struct EncoderGuess {
    Encoders encoder;
    // Both readings were plausible, and `encoder` is the one protect uses by
    // default (UTF-16BE): a caller should say so.
    bool ambiguous;
};

// The rule, on the payload as the protect's encoder left it (after any
// decompression), in this order:
// 1. Plain when the bytes cannot be UTF-16BE text: an odd length, a
//    surrogate without its pair, or a unit that text does not hold (a
//    control character other than tab, line feed, form feed and carriage
//    return; DEL and the C1 controls; the private use area, where every
//    UTF-8 sequence of three or four bytes lands; U+FFFE, U+FFFF).
// 2. UTF-16BE when the bytes hold a NUL byte: plain text never does, and the
//    UTF-16BE form of any text with an ASCII character does.
// 3. Plain when they hold an ASCII space, tab or line break: text without a
//    single ASCII character, the only UTF-16BE left, is rare, while plain
//    text has them (ASCII, UTF-8 and Latin-1 alike).
// 4. Otherwise UTF-16BE, the default of protect; ambiguous when the bytes
//    are UTF-8 too (a word of plain ASCII of even length, say).
// An empty payload is UTF-16BE, not ambiguous: both readings give nothing.
//
// `complete` is false when `payload` is only the start of the payload: a
// character cut at its end then counts as whole.
EncoderGuess guess_encoder(ByteView payload, bool complete = true);

// How much of a whole payload the rule reads: its first MiB, which a restore
// in pieces has before it writes anything, so that both forms of a restore
// decide alike whatever the size. An odd length anywhere still rules
// UTF-16BE out.
inline constexpr std::size_t kGuessPrefix = std::size_t{1} << 20;

// The rule on a whole payload, by its length and its first kGuessPrefix bytes.
EncoderGuess guess_payload_encoder(ByteView payload);

}  // namespace vesk::encode
