#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "vesk_file/util/bytes.hpp"

namespace vesk::header {

inline constexpr std::size_t kRsaBlockSize = 256;
using Block = std::array<std::uint8_t, kRsaBlockSize>;

// Exactly 256 bytes, always present (C15).
struct Buffer {
    Block bytes{};

    // A copy of `data` when it is exactly 256 bytes long; otherwise `data`
    // is handed back unchanged, with no message (the caller words it).
    static std::expected<Buffer, Bytes> from_bytes(Bytes data);

    friend bool operator==(const Buffer&, const Buffer&) = default;
};

}  // namespace vesk::header
