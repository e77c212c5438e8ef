#pragma once

#include <algorithm>
#include <cstdint>

#include "vesk_file/util/bytes.hpp"

namespace vesk {

// The input file: bytes owned by the cursor and a read position, an unsigned
// 64-bit count of bytes already consumed that may run past the end (nothing
// then remains).
class InputCursor {
public:
    InputCursor() = default;
    explicit InputCursor(Bytes data, std::uint64_t position = 0) noexcept
        : data_(std::move(data)), position_(position) {}

    const Bytes& data() const noexcept { return data_; }
    std::uint64_t position() const noexcept { return position_; }
    void set_position(std::uint64_t position) noexcept { position_ = position; }

    // Bytes from the position to the end; zero when the position is past it.
    std::size_t remaining() const noexcept {
        return data_.size() - static_cast<std::size_t>(std::min<std::uint64_t>(position_, data_.size()));
    }

    // The remaining bytes, and the position moved to the end.
    ByteView take_rest() noexcept {
        ByteView rest{data_.data() + (data_.size() - remaining()), remaining()};
        position_ = data_.size();
        return rest;
    }

private:
    Bytes data_;
    std::uint64_t position_ = 0;
};

}  // namespace vesk
