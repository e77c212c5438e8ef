#include "vesk_file/encode/guess.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <functional>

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

// What a letter is to the rule: of one of the scripts that text is written
// in (a text keeps to one or two of them), punctuation and symbols that go
// with any script, or of none of these.
enum class Kind : std::uint8_t { Script, Punctuation, Symbol, Other };

struct Range {
    std::uint32_t first, last;
    Kind kind;
    std::uint8_t script;  // for Kind::Script
};
constexpr std::array<Range, 16> kRanges{{
    {0x00A0, 0x02FF, Kind::Script, 0},   // Latin-1, Latin extended, IPA
    {0x0370, 0x03FF, Kind::Script, 1},   // Greek
    {0x0400, 0x052F, Kind::Script, 2},   // Cyrillic
    {0x0590, 0x05FF, Kind::Script, 3},   // Hebrew
    {0x0600, 0x06FF, Kind::Script, 4},   // Arabic
    {0x0900, 0x0DFF, Kind::Script, 5},   // Indic
    {0x0E00, 0x0E7F, Kind::Script, 6},   // Thai
    {0x1E00, 0x1EFF, Kind::Script, 0},   // Latin extended additional
    {0x1F00, 0x1FFF, Kind::Script, 1},   // Greek extended
    {0x2000, 0x206F, Kind::Punctuation, 0},
    {0x2070, 0x2BFF, Kind::Symbol, 0},   // currency, arrows, box drawing
    {0x3000, 0x303F, Kind::Punctuation, 0},  // CJK
    {0x3040, 0x30FF, Kind::Script, 7},   // kana, with the ideographs
    {0x3400, 0x4DBF, Kind::Script, 7},   // CJK ideographs
    {0x4E00, 0x9FFF, Kind::Script, 7},
    {0xAC00, 0xD7A3, Kind::Script, 8},   // Hangul
}};
constexpr std::size_t kScriptCount = 9;

// A character's kind, and its script in `script`.
Kind kind_of(std::uint32_t c, std::size_t& script) noexcept {
    if (c > 0xFFFF) return Kind::Symbol;  // supplementary: emoji, mostly
    for (const Range& r : kRanges) {
        if (c >= r.first && c <= r.last) {
            script = r.script;
            return r.kind;
        }
    }
    return Kind::Other;
}

// A byte that plain text (ASCII, UTF-8, Latin-1) holds only by accident.
bool is_control_byte(std::uint8_t b) noexcept {
    return (b < 0x20 && b != '\t' && b != '\n' && b != '\f' && b != '\r' && b != 0x1B) || b == 0x7F;
}

// The characters of a text, counted by the classes the rule weighs.
struct Tally {
    std::size_t ascii = 0;
    std::size_t letters = 0;
    std::size_t low_edge = 0;  // letters whose UTF-16 unit ends in 00, 01, FE or FF
    std::size_t rare = 0;
    std::size_t nul = 0;
    std::size_t punctuation = 0;
    std::size_t symbols = 0;  // surrogate pairs among them
    std::size_t pairs = 0;
    std::array<std::size_t, kScriptCount> scripts{};
    bool control_bytes = false;  // in the UTF-16BE form
    bool utf8_beyond_ascii = false;  // the UTF-16BE form is UTF-8 text with a non-ASCII character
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
        const std::uint32_t low = c & 0xFF;
        if (c <= 0xFFFF && (low <= 0x01 || low >= 0xFE)) ++low_edge;
        std::size_t script = 0;
        switch (kind_of(c, script)) {
            case Kind::Script:
                ++scripts[script];
                break;
            case Kind::Punctuation:
                ++punctuation;
                break;
            case Kind::Symbol:
                ++symbols;
                break;
            case Kind::Other:
                all_letters = false;
                break;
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
        // Plain text reads as scattered letters: bytes that text does not
        // hold, and no UTF-8 beyond ASCII, tell UTF-16BE from it.
        if (!control_bytes || utf8_beyond_ascii) return false;
        // UTF-16LE text, 16-bit little-endian samples: units ending in the
        // top byte of small values.
        if (4 * low_edge > letters) return false;
        // Eight letters or more, some space or punctuation between them (no
        // text runs on without any), and at most two scripts besides.
        if (letters < 8 || ascii + punctuation == 0) return false;
        std::array<std::size_t, kScriptCount> top = scripts;
        std::partial_sort(top.begin(), top.begin() + 2, top.end(), std::greater<>());
        // Letters of scripts are most of them; punctuation and symbols go between.
        if (2 * (top[0] + top[1]) < letters) return false;
        return 10 * (ascii + punctuation + symbols + top[0] + top[1]) >= 9 * n;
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

constexpr std::size_t kGrowthSample = std::size_t{64} << 10;
constexpr std::size_t kGrowthFrom = 64;

// The UTF-8 form of well-formed UTF-16BE `units`, up to `limit` bytes, and
// without a character cut there or at the end.
Bytes utf8_of(ByteView units, std::size_t limit) {
    Bytes out;
    out.reserve(std::min(limit, units.size() * 2));
    const std::size_t count = units.size() / 2;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t c = unit_at(units, i);
        if (is_high_surrogate(c)) {
            if (i + 1 == count) break;
            c = 0x10000 + ((c - 0xD800) << 10) + (unit_at(units, i + 1) - 0xDC00);
            ++i;
        }
        std::uint8_t bytes[4];
        std::size_t n = 0;
        if (c < 0x80) {
            bytes[n++] = static_cast<std::uint8_t>(c);
        } else if (c < 0x800) {
            bytes[n++] = static_cast<std::uint8_t>(0xC0 | (c >> 6));
            bytes[n++] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            bytes[n++] = static_cast<std::uint8_t>(0xE0 | (c >> 12));
            bytes[n++] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
            bytes[n++] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        } else {
            bytes[n++] = static_cast<std::uint8_t>(0xF0 | (c >> 18));
            bytes[n++] = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
            bytes[n++] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
            bytes[n++] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        }
        if (out.size() + n > limit) break;
        out.insert(out.end(), bytes, bytes + n);
    }
    return out;
}

// Whether protect, choosing by itself, writes UTF-8 `text` as UTF-16BE.
bool protect_encodes(ByteView text, bool complete) {
    if (starts_with(text, {0xEF, 0xBB, 0xBF}) || !is_utf8(text, complete)) return false;
    Tally tally;
    for_each_char(text, [&](std::uint32_t c) { tally.add(c); });
    return tally.reads_as_text() && !grows_as_utf16be(text);
}

}  // namespace

EncoderGuess guess_encoder(ByteView payload, bool complete) {
    constexpr EncoderGuess kPlain{Encoders::Plain, false};
    if (payload.empty()) return kPlain;
    if (payload.size() % 2 != 0) {
        if (complete) return kPlain;
        payload = payload.first(payload.size() - 1);
    }
    // A byte-order mark: UTF-16 with its mark, which protect never writes.
    if (starts_with(payload, {0xFE, 0xFF}) || starts_with(payload, {0xFF, 0xFE})) return kPlain;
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
    tally.utf8_beyond_ascii =
        std::any_of(payload.begin(), payload.end(), [](std::uint8_t b) { return b >= 0x80; }) &&
        is_utf8(payload, complete);
    if (tally.reads_as_text()) {
        // Text that protect writes plain: this form of it is not protect's.
        if (payload.size() / 2 >= kGrowthFrom && grows_as_utf16be(utf8_of(payload, kGrowthSample))) {
            return {Encoders::Plain, true};
        }
        return {Encoders::Utf16be, false};
    }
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
        // Unsure where the text gains nothing as UTF-16BE: plain, below.
    }
    if (reads_back_plain(head, complete)) return Encoders::Plain;
    return std::nullopt;
}

bool grows_as_utf16be(ByteView head) {
    const ByteView sample = without_cut_sequence(head.first(std::min(head.size(), kGrowthSample)));
    if (sample.size() < kGrowthFrom) return false;
    std::array<std::size_t, 256> counts{};
    for (std::uint8_t b : sample) ++counts[b];
    std::size_t ascii = 0;
    for (std::size_t b = 0; b < 0x80; ++b) ascii += counts[b];
    if (10 * ascii < 9 * sample.size()) return false;  // UTF-16BE is no longer than UTF-8 beyond ASCII
    // Order-0 entropy in bits a byte: gzip spends about that, and a bit
    // more for every zero byte of the UTF-16BE form.
    double bits = 0;
    const auto total = static_cast<double>(sample.size());
    for (std::size_t n : counts) {
        if (n == 0) continue;
        const double p = static_cast<double>(n) / total;
        bits -= p * std::log2(p);
    }
    return bits > 6.0;
}

bool reads_back_plain(ByteView head, bool complete) {
    const bool whole = complete && head.size() <= kGuessPrefix;
    const auto guess = whole ? guess_payload_encoder(head)
                             : guess_encoder(head.first(std::min(head.size(), kGuessPrefix)), false);
    return !guess.unsure && guess.encoder == Encoders::Plain;
}

}  // namespace vesk::encode
