#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cert/issuer_name.hpp"
#include "util/utf8_decoder.hpp"

namespace vesk::cert::detail {
namespace {

using header::CertIssuer;

void append_utf8(char32_t c, std::string& out) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Pairs laid out upper, lower, upper, lower... from an even or odd start.
constexpr char32_t pair_lower(char32_t c, bool upper_is_even) noexcept {
    return ((c % 2 == 0) == upper_is_even) ? c + 1 : c;
}

// Simple (one code point) lower-case mapping of the Latin, Greek and Cyrillic
// blocks and of the letterlike symbols that fold into them. Letters of other
// scripts are left as they are: no keyword is written in them.
constexpr char32_t simple_lower(char32_t c) noexcept {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
    // Latin-1 Supplement (U+00D7 is the multiplication sign).
    if (c >= 0xC0 && c <= 0xDE) return c == 0xD7 ? c : c + 0x20;
    // Latin Extended-A.
    if (c >= 0x100 && c <= 0x17F) {
        if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
        if (c == 0x178) return 0xFF;
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return pair_lower(c, false);
        return pair_lower(c, true);
    }
    // Greek. Capital sigma always becomes the medial form here; the final form
    // only differs in a non-ASCII letter, which changes no keyword match.
    if (c >= 0x370 && c <= 0x3FF) {
        if (c == 0x386) return 0x3AC;
        if (c >= 0x388 && c <= 0x38A) return c + 37;
        if (c == 0x38C) return 0x3CC;
        if (c == 0x38E || c == 0x38F) return c + 63;
        if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
        if (c == 0x3CF) return 0x3D7;
        if (c >= 0x3D8 && c <= 0x3EF) return pair_lower(c, true);
        if (c == 0x3F4) return 0x3B8;
        if (c == 0x3F7 || c == 0x3FA) return c + 1;
        if (c == 0x3F9) return 0x3F2;
        if (c >= 0x3FD) return c - 130;
        return c;
    }
    // Cyrillic and Cyrillic Supplement.
    if (c >= 0x400 && c <= 0x52F) {
        if (c <= 0x40F) return c + 80;
        if (c <= 0x42F) return c + 32;
        if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || c >= 0x4D0) {
            return pair_lower(c, true);
        }
        if (c == 0x4C0) return 0x4CF;
        if (c >= 0x4C1 && c <= 0x4CE) return pair_lower(c, false);
        return c;
    }
    switch (c) {
        case 0x1E9E: return 0xDF;   // capital sharp s
        case 0x2126: return 0x3C9;  // ohm sign
        case 0x212A: return 'k';    // Kelvin sign
        case 0x212B: return 0xE5;   // angstrom sign
        default: return c;
    }
}

// The UTF-8 decoder's sink for full lower-casing: U+0130 becomes two code
// points, every other character of the covered blocks one.
class LowerCaser {
public:
    explicit LowerCaser(std::string& out) noexcept : out_(out) {}

    void ascii(const std::uint8_t* p, std::size_t k) {
        for (std::size_t i = 0; i < k; ++i) out_.push_back(static_cast<char>(simple_lower(p[i])));
    }
    void units(const std::uint16_t* u, std::size_t k) {
        for (std::size_t i = 0; i < k; ++i) scalar(u[i]);
    }
    void scalar(std::uint32_t c) {
        if (c == 0x130) {
            out_ += "i\u0307";  // capital I with dot above: i and a combining dot
            return;
        }
        append_utf8(simple_lower(c), out_);
    }

private:
    std::string& out_;
};

}  // namespace

CertIssuer issuer_from_common_name(ByteView value) {
    std::string name;
    name.reserve(value.size() + 2);
    LowerCaser lower(name);
    if (!utf8::detail::decode(value, lower)) return CertIssuer::from_byte(0);
    struct Keyword {
        std::string_view word;
        CertIssuer issuer;
    };
    // Tested in this order; the first found decides.
    static constexpr Keyword kKeywords[] = {
        {"serpro", CertIssuer::Serpro}, {"certisign", CertIssuer::Certisign},
        {"serasa", CertIssuer::Serasa}, {"caixa", CertIssuer::Caixa},
        {"valid", CertIssuer::Valid},   {"soluti", CertIssuer::Soluti},
    };
    for (const Keyword& keyword : kKeywords) {
        if (name.find(keyword.word) != std::string::npos) return keyword.issuer;
    }
    return CertIssuer::from_byte(0);
}

}  // namespace vesk::cert::detail
