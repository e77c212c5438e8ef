#include <cstring>

#include "../util/utf8_decoder.hpp"
#include "vesk_file/encode.hpp"

namespace vesk::encode {

namespace {

// Writes UTF-16BE code units for the decoder's characters into a buffer the
// caller has sized for the worst case (two output bytes per input byte).
class Utf16beWriter {
public:
    explicit Utf16beWriter(std::uint8_t* out) noexcept : out_(out) {}

    void ascii_block(const std::uint8_t* in) noexcept {
        for (std::size_t k = 0; k < utf8::detail::kAsciiBlock; ++k) {
            out_[2 * k] = 0;
            out_[2 * k + 1] = in[k];
        }
        out_ += 2 * utf8::detail::kAsciiBlock;
    }
    void bmp(std::uint32_t c) noexcept {
        out_[0] = static_cast<std::uint8_t>(c >> 8);
        out_[1] = static_cast<std::uint8_t>(c);
        out_ += 2;
    }
    void supplementary(std::uint32_t c) noexcept {
        const std::uint32_t v = c - 0x10000;
        bmp(0xD800 + (v >> 10));
        bmp(0xDC00 + (v & 0x3FF));
    }

    std::uint8_t* end() const noexcept { return out_; }

private:
    std::uint8_t* out_;
};

}  // namespace

Result<void> Utf16be::encode(ByteView data, Bytes& out) const {
    const std::size_t start = out.size();
    // Every UTF-8 sequence of k bytes becomes at most 2k bytes of UTF-16.
    out.resize(start + 2 * data.size());
    Utf16beWriter writer(out.data() + start);
    if (auto valid = utf8::detail::decode(data, writer); !valid) {
        out.resize(start);
        return fail(kUtf8ReadFailed, valid.error());
    }
    out.resize(static_cast<std::size_t>(writer.end() - out.data()));
    return {};
}

Result<void> Utf16be::decode(ByteView data, Bytes& out) const {
    if (data.size() % 2 != 0) return fail(kOddUtf16Length);
    const std::size_t start = out.size();
    const std::size_t units = data.size() / 2;
    // One unit becomes at most three bytes of UTF-8 (a pair, four).
    out.resize(start + 3 * units);
    const std::uint8_t* in = data.data();
    std::uint8_t* o = out.data() + start;
    std::size_t i = 0;
    while (i < units) {
        // Eight ASCII units at a time: every high byte zero, every low byte below 0x80.
        if (units - i >= 8) {
            std::uint64_t a;
            std::uint64_t b;
            std::memcpy(&a, in + 2 * i, sizeof a);
            std::memcpy(&b, in + 2 * i + sizeof a, sizeof b);
            if (((a | b) & 0x80FF80FF80FF80FFu) == 0) {
                for (std::size_t k = 0; k < 8; ++k) o[k] = in[2 * (i + k) + 1];
                o += 8;
                i += 8;
                continue;
            }
        }
        const std::uint32_t u = (std::uint32_t{in[2 * i]} << 8) | in[2 * i + 1];
        ++i;
        if (u < 0x80) {
            *o++ = static_cast<std::uint8_t>(u);
        } else if (u < 0x800) {
            *o++ = static_cast<std::uint8_t>(0xC0 | (u >> 6));
            *o++ = static_cast<std::uint8_t>(0x80 | (u & 0x3F));
        } else if ((u & 0xF800) != 0xD800) {
            *o++ = static_cast<std::uint8_t>(0xE0 | (u >> 12));
            *o++ = static_cast<std::uint8_t>(0x80 | ((u >> 6) & 0x3F));
            *o++ = static_cast<std::uint8_t>(0x80 | (u & 0x3F));
        } else {
            // A high surrogate (D800..DBFF) must be followed by a low one (DC00..DFFF).
            const std::uint32_t low =
                i < units ? (std::uint32_t{in[2 * i]} << 8) | in[2 * i + 1] : 0;
            if (u >= 0xDC00 || (low & 0xFC00) != 0xDC00) {
                out.resize(start);
                return fail(kUtf16ReadFailed, kLoneSurrogate);
            }
            ++i;
            const std::uint32_t c = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            *o++ = static_cast<std::uint8_t>(0xF0 | (c >> 18));
            *o++ = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
            *o++ = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
            *o++ = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        }
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    return {};
}

}  // namespace vesk::encode
