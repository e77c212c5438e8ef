#pragma once

#include <expected>
#include <optional>

#include "vesk_file/header/fields/buffer.hpp"

namespace vesk::header {

// 256 bytes that may be absent (C14). Absence and 256 zero bytes are one
// value: an all-zero block is always held as absent and written as zeros.
class NullableBuffer {
public:
    NullableBuffer() = default;  // absent

    // Absent when all 256 bytes are zero, otherwise present with a copy.
    static NullableBuffer from_block(const Block& block) noexcept;

    // As from_block when `data` is exactly 256 bytes long; otherwise `data`
    // is handed back unchanged, with no message (the caller words it).
    static std::expected<NullableBuffer, Bytes> from_bytes(Bytes data);

    bool is_present() const noexcept { return block_.has_value(); }
    const std::optional<Block>& value() const noexcept { return block_; }
    // The 256 bytes as written: the held block, or zeros when absent.
    Block to_block() const noexcept { return block_.value_or(Block{}); }

    friend bool operator==(const NullableBuffer&, const NullableBuffer&) = default;

private:
    std::optional<Block> block_;
};

}  // namespace vesk::header
