#include "vesk_file/encode/guess.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "util/utf8.hpp"

namespace vesk::encode {

namespace {

constexpr std::size_t kShort = 32;

bool is_high_surrogate(std::uint32_t unit) noexcept { return unit >= 0xD800 && unit < 0xDC00; }
bool is_low_surrogate(std::uint32_t unit) noexcept { return unit >= 0xDC00 && unit < 0xE000; }

// Tab, line feed, carriage return and printable ASCII.
bool is_ascii_text(std::uint32_t c) noexcept {
    return c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7E);
}

// Characters that text may hold but that prove nothing: controls, private
// use, noncharacters and the specials at the end of the BMP.
bool is_control_like(std::uint32_t c) noexcept {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0xE000 && c <= 0xF8FF) ||
           (c >= 0xFDD0 && c <= 0xFDEF) || (c >= 0xFFF0 && c <= 0xFFFF);
}

// ... of which NUL, form feed and escape are common in text files (separated
// records, pages, terminal colours); the others are rare.
bool is_rare(std::uint32_t c) noexcept { return c != 0 && c != '\f' && c != 0x1B; }

// The scripts that text is written in, one entry each; a supplementary
// character (emoji, rare ideographs) counts in a script of its own.
struct Script {
    std::uint32_t first, last;
};
constexpr std::array<Script, 15> kScripts{{
    {0x00A0, 0x024F},  // Latin-1 and Latin extended
    {0x0250, 0x02FF},  // IPA, modifiers
    {0x0370, 0x03FF},  // Greek
    {0x0400, 0x052F},  // Cyrillic
    {0x0590, 0x05FF},  // Hebrew
    {0x0600, 0x06FF},  // Arabic
    {0x0900, 0x0DFF},  // Indic
    {0x0E00, 0x0E7F},  // Thai
    {0x1E00, 0x1EFF},  // Latin extended additional
    {0x1F00, 0x1FFF},  // Greek extended
    {0x2000, 0x206F},  // punctuation
    {0x2070, 0x2BFF},  // symbols, arrows, box drawing
    {0x3000, 0x30FF},  // CJK punctuation, kana
    {0x3400, 0x9FFF},  // CJK ideographs
    {0xAC00, 0xD7A3},  // Hangul
}};
constexpr std::size_t kSupplementary = kScripts.size();
constexpr std::size_t kNoScript = kScripts.size() + 1;

std::size_t script_of(std::uint32_t c) noexcept {
    if (c > 0xFFFF) return kSupplementary;
    for (std::size_t i = 0; i < kScripts.size(); ++i) {
        if (c >= kScripts[i].first && c <= kScripts[i].last) return i;
    }
    return kNoScript;
}

// A byte that plain text (ASCII, UTF-8, Latin-1) holds only by accident.
bool is_control_byte(std::uint8_t b) noexcept {
    return (b < 0x20 && b != '\t' && b != '\n' && b != '\f' && b != '\r' && b != 0x1B) || b == 0x7F;
}

// The characters of a text, counted by the classes the rule weighs.
struct Tally {
    std::size_t ascii = 0;
    std::size_t letters = 0;
    std::size_t low_zero = 0;  // letters whose UTF-16 unit ends in 00
    std::size_t rare = 0;
    std::size_t nul = 0;
    std::size_t outside = 0;  // letters of no script above
    std::size_t pairs = 0;    // supplementary characters: surrogate pairs
    bool control_bytes = false;  // in the UTF-16BE form
    bool all_letters = true;     // nothing control-like

    void add(std::uint32_t c) noexcept {
        control_bytes = control_bytes || (c <= 0xFFFF && (is_control_byte(static_cast<std::uint8_t>(c >> 8)) ||
                                                         is_control_byte(static_cast<std::uint8_t>(c & 0xFF))));
        if (is_ascii_text(c)) {
            ++ascii;
            return;
        }
        if (is_control_like(c)) {
            all_letters = false;
            if (c == 0) ++nul;
            if (is_rare(c)) ++rare;
            return;
        }
        ++letters;
        if (c > 0xFFFF) ++pairs;
        if ((c & 0xFF) == 0 && c <= 0xFFFF) ++low_zero;
        const std::size_t script = script_of(c);
        if (script == kNoScript) {
            ++outside;
            all_letters = false;
        }
    }

    // Whether these characters, in UTF-16BE, are text.
    bool reads_as_text() const noexcept {
        const std::size_t n = ascii + letters;
        if (n == 0) return false;                       // nothing but controls, zeros
        if (8 * rare > n + 8 || nul > 4 * n) return false;
        if (2 * ascii >= n) return true;
        // Two surrogate pairs and little else (emoji): no other data pairs them.
        if (pairs >= 2 && 2 * pairs >= letters) return true;
        if (!control_bytes) return false;               // plain text reads as scattered letters
        if (4 * low_zero > letters) return false;       // UTF-16LE: units ending in 00
        if (letters < 8) return false;
        return 10 * (n - outside) >= 9 * n;
    }
};

std::uint32_t unit_at(ByteView data, std::size_t index) noexcept {
    return static_cast<std::uint32_t>((data[2 * index] << 8) | data[2 * index + 1]);
}

// `data` without a UTF-8 sequence cut at its end.
ByteView without_cut_sequence(ByteView data) noexcept {
    const std::size_t look = std::min<std::size_t>(3, data.size());
    for (std::size_t back = 1; back <= look; ++back) {
        const std::uint8_t byte = data[data.size() - back];
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
        std::size_t needs = 1;
        if ((byte & 0xE0) == 0xC0) {
            needs = 2;
        } else if ((byte & 0xF0) == 0xE0) {
            needs = 3;
        } else if ((byte & 0xF8) == 0xF0) {
            needs = 4;
        }
        return needs > back ? data.first(data.size() - back) : data;
    }
    return data;
}

// Well-formed UTF-8, up to a sequence cut at the end of a prefix.
bool is_utf8(ByteView data, bool complete) {
    return utf8::validate(complete ? data : without_cut_sequence(data)).has_value();
}

bool starts_with(ByteView data, std::initializer_list<std::uint8_t> bytes) noexcept {
    return data.size() >= bytes.size() && std::equal(bytes.begin(), bytes.end(), data.begin());
}

// Calls `each` with every character of `text`, well-formed UTF-8 (a sequence
// cut at its end is left out).
template <class Each>
void for_each_char(ByteView text, Each&& each) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::uint8_t b = text[i];
        std::size_t len = 1;
        std::uint32_t c = b;
        if (b >= 0xF0) {
            len = 4;
            c = b & 0x07;
        } else if (b >= 0xE0) {
            len = 3;
            c = b & 0x0F;
        } else if (b >= 0xC0) {
            len = 2;
            c = b & 0x1F;
        }
        if (i + len > text.size()) return;
        for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (text[i + k] & 0x3F);
        each(c);
        i += len;
    }
}

// Whether protect, choosing by itself, writes UTF-8 `text` as UTF-16BE.
bool protect_encodes(ByteView text, bool complete) {
    if (starts_with(text, {0xEF, 0xBB, 0xBF}) || !is_utf8(text, complete)) return false;
    Tally tally;
    for_each_char(text, [&](std::uint32_t c) { tally.add(c); });
    return tally.reads_as_text();
}

}  // namespace

EncoderGuess guess_encoder(ByteView payload, bool complete) {
    constexpr EncoderGuess kPlain{Encoders::Plain, false};
    if (payload.empty()) return kPlain;
    if (payload.size() % 2 != 0) {
        if (complete) return kPlain;
        payload = payload.first(payload.size() - 1);
    }
    if (starts_with(payload, {0xFE, 0xFF})) return kPlain;
    const std::size_t units = payload.size() / 2;
    Tally tally;
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint32_t unit = unit_at(payload, i);
        if (is_high_surrogate(unit)) {
            if (i + 1 == units) {
                if (complete) return kPlain;
                break;  // its pair may follow the cut
            }
            const std::uint32_t low = unit_at(payload, i + 1);
            if (!is_low_surrogate(low)) return kPlain;
            tally.add(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            ++i;
        } else if (is_low_surrogate(unit)) {
            return kPlain;
        } else {
            tally.add(unit);
        }
    }
    if (tally.reads_as_text()) return {Encoders::Utf16be, false};
    const bool clean =
        std::none_of(payload.begin(), payload.end(), [](std::uint8_t b) { return is_control_byte(b); });
    if (complete && payload.size() < kShort && clean && tally.all_letters &&
        protect_encodes(payload, complete)) {
        return {Encoders::Plain, true};
    }
    return kPlain;
}

EncoderGuess guess_payload_encoder(ByteView payload) {
    if (payload.size() % 2 != 0) return EncoderGuess{Encoders::Plain, false};
    return guess_encoder(payload.first(std::min(payload.size(), kGuessPrefix)),
                         payload.size() <= kGuessPrefix);
}

std::optional<Encoders> choose_encoder(ByteView head, bool complete) {
    const ByteView start = head.first(std::min(head.size(), kGuessPrefix));
    const bool whole = complete && head.size() <= kGuessPrefix;
    if (!starts_with(head, {0xEF, 0xBB, 0xBF}) && is_utf8(head, complete)) {
        // The UTF-16BE form's first kGuessPrefix bytes: never more input than that.
        Bytes form;
        form.reserve(std::min<std::size_t>(2 * start.size(), kGuessPrefix + 2));
        for_each_char(start, [&](std::uint32_t c) {
            if (form.size() >= kGuessPrefix) return;
            auto put = [&](std::uint32_t unit) {
                form.push_back(static_cast<std::uint8_t>(unit >> 8));
                form.push_back(static_cast<std::uint8_t>(unit & 0xFF));
            };
            if (c > 0xFFFF) {
                put(0xD800 + ((c - 0x10000) >> 10));
                put(0xDC00 + (c & 0x3FF));
            } else {
                put(c);
            }
        });
        const bool form_whole = whole && form.size() <= kGuessPrefix;
        const ByteView read = ByteView(form).first(std::min(form.size(), kGuessPrefix));
        const auto guess = guess_encoder(read, form_whole);
        if (!guess.unsure && guess.encoder == Encoders::Utf16be) return Encoders::Utf16be;
    }
    const auto guess = whole ? guess_payload_encoder(head) : guess_encoder(start, false);
    if (!guess.unsure && guess.encoder == Encoders::Plain) return Encoders::Plain;
    return std::nullopt;
}

}  // namespace vesk::encode
