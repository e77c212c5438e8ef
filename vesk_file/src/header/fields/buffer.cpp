/*
 * Turns raw bytes into the two fixed-size header blocks; input whose size is not kRsaBlockSize is
 * handed back inside std::unexpected, so the caller keeps its bytes.
 */
#include <algorithm>

#include "vesk_file/header/fields/buffer.hpp"
#include "vesk_file/header/fields/nullable_buffer.hpp"

namespace vesk::header {

std::expected<Buffer, Bytes> Buffer::from_bytes(Bytes data) {
    if (data.size() != kRsaBlockSize) return std::unexpected(std::move(data));
    Buffer buffer;
    std::copy(data.begin(), data.end(), buffer.bytes.begin());
    return buffer;
}

NullableBuffer NullableBuffer::from_block(const Block& block) noexcept {
    NullableBuffer buffer;
    // One nonzero byte is enough to store the block; all zeros leaves block_ at its default.
    if (std::any_of(block.begin(), block.end(), [](std::uint8_t b) { return b != 0; })) {
        buffer.block_ = block;
    }
    return buffer;
}

std::expected<NullableBuffer, Bytes> NullableBuffer::from_bytes(Bytes data) {
    if (data.size() != kRsaBlockSize) return std::unexpected(std::move(data));
    Block block;
    std::copy(data.begin(), data.end(), block.begin());
    return from_block(block);
}

}  // namespace vesk::header
