#include "names.hpp"

#include <cstddef>
#include <cstdint>

namespace vesk::cli {
namespace {

// The length of the valid UTF-8 sequence that starts `s`, or 0 when its
// first byte starts none; `cp` gets the code point. Overlong forms,
// surrogates and values above U+10FFFF are not valid.
std::size_t decode(std::string_view s, char32_t& cp) {
    const auto lead = static_cast<std::uint8_t>(s[0]);
    if (lead < 0x80) {  // ASCII, the usual case
        cp = lead;
        return 1;
    }
    std::size_t length = 0;
    char32_t least = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, least = 0x10000;
    } else {
        return 0;  // a continuation byte, or a lead byte no code point has
    }
    if (s.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<std::uint8_t>(s[i]);
        if ((next & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (next & 0x3F);
    }
    if (cp < least) return 0;                   // overlong
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;  // surrogate
    if (cp > 0x10FFFF) return 0;
    return length;
}

// The length of the printable character that starts `s`, or 0 when its
// first byte must be escaped: a control (C0, DEL, C1) or not valid UTF-8.
std::size_t printable_at(std::string_view s) {
    char32_t cp = 0;
    const std::size_t length = decode(s, cp);
    if (length == 0 || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return 0;
    return length;
}

// One byte as it is written inside $'...'.
void escape(std::string& out, std::uint8_t byte) {
    switch (byte) {
        case '\a': out += "\\a"; return;
        case '\b': out += "\\b"; return;
        case '\t': out += "\\t"; return;
        case '\n': out += "\\n"; return;
        case '\v': out += "\\v"; return;
        case '\f': out += "\\f"; return;
        case '\r': out += "\\r"; return;
        default: break;
    }
    out += '\\';
    out += static_cast<char>('0' + ((byte >> 6) & 7));
    out += static_cast<char>('0' + ((byte >> 3) & 7));
    out += static_cast<char>('0' + (byte & 7));
}

bool all_printable(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t length = printable_at(s.substr(i));
        if (length == 0) return false;
        i += length;
    }
    return true;
}

}  // namespace

std::string shown(std::string_view name) {
    if (all_printable(name)) return std::string(name);
    std::string out = "'";
    bool quoted = true;   // inside '...'
    bool escaped = false;  // inside $'...'
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t length = printable_at(name.substr(i));
        if (length == 0) {
            if (quoted) out += '\'';
            if (!escaped) out += "$'";
            quoted = false;
            escaped = true;
            escape(out, static_cast<std::uint8_t>(name[i]));
            ++i;
            continue;
        }
        if (escaped) out += "''";  // ends $'...' and opens '...'
        escaped = false;
        quoted = true;
        if (name[i] == '\'') {
            out += "'\\''";
        } else {
            out.append(name, i, length);
        }
        i += length;
    }
    out += '\'';  // ends whichever is open
    return out;
}

std::string printable(std::string_view text, bool keep_lines) {
    std::string out;
    out.reserve(text.size());
    bool escaped = false;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = printable_at(text.substr(i));
        if (length == 0 && !(keep_lines && text[i] == '\n')) {
            if (!escaped) out += "$'";
            escaped = true;
            escape(out, static_cast<std::uint8_t>(text[i]));
            ++i;
            continue;
        }
        if (escaped) out += '\'';
        escaped = false;
        const std::size_t take = length == 0 ? 1 : length;
        out.append(text, i, take);
        i += take;
    }
    if (escaped) out += '\'';
    return out;
}

bool is_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t length = decode(text.substr(i), cp);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

}  // namespace vesk::cli
