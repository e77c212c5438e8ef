#include "vesk_file/encode/guess.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "util/utf8.hpp"

namespace vesk::encode {

namespace {

bool is_high_surrogate(std::uint16_t unit) noexcept { return unit >= 0xD800 && unit < 0xDC00; }
bool is_low_surrogate(std::uint16_t unit) noexcept { return unit >= 0xDC00 && unit < 0xE000; }

bool is_unlikely_in_text(std::uint16_t unit) noexcept {
    if (unit < 0x20) return unit != '\t' && unit != '\n' && unit != '\f' && unit != '\r';
    if (unit >= 0x7F && unit <= 0x9F) return true;   // DEL, C1 controls
    if (unit >= 0xE000 && unit <= 0xF8FF) return true;  // private use
    return unit == 0xFFFE || unit == 0xFFFF;
}

std::uint16_t unit_at(ByteView data, std::size_t index) noexcept {
    return static_cast<std::uint16_t>((data[2 * index] << 8) | data[2 * index + 1]);
}

bool plausible_utf16be(ByteView data, bool complete) noexcept {
    if (data.size() % 2 != 0) {
        if (complete) return false;
        data = data.first(data.size() - 1);
    }
    const std::size_t units = data.size() / 2;
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint16_t unit = unit_at(data, i);
        if (is_high_surrogate(unit)) {
            if (i + 1 == units) return !complete;  // its pair may follow the cut
            if (!is_low_surrogate(unit_at(data, i + 1))) return false;
            ++i;
        } else if (is_low_surrogate(unit) || is_unlikely_in_text(unit)) {
            return false;
        }
    }
    return true;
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

bool holds(ByteView data, std::uint8_t byte) noexcept {
    return std::find(data.begin(), data.end(), byte) != data.end();
}

bool holds_ascii_space(ByteView data) noexcept {
    return std::any_of(data.begin(), data.end(), [](std::uint8_t byte) {
        return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
    });
}

}  // namespace

EncoderGuess guess_encoder(ByteView payload, bool complete) {
    if (payload.empty()) return {Encoders::Utf16be, false};
    if (!plausible_utf16be(payload, complete)) return {Encoders::Plain, false};
    if (holds(payload, 0)) return {Encoders::Utf16be, false};
    if (holds_ascii_space(payload)) return {Encoders::Plain, false};
    const bool also_utf8 =
        utf8::validate(complete ? payload : without_cut_sequence(payload)).has_value();
    return {Encoders::Utf16be, also_utf8};
}

EncoderGuess guess_payload_encoder(ByteView payload) {
    if (payload.size() % 2 != 0) return EncoderGuess{Encoders::Plain, false};
    return guess_encoder(payload.first(std::min(payload.size(), kGuessPrefix)),
                         payload.size() <= kGuessPrefix);
}

}  // namespace vesk::encode
