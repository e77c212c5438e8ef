#pragma once

#include <algorithm>
#include <cstdint>

#include "vesk_file/util/bytes.hpp"

namespace vesk {

// The input file: its bytes and a read position, an unsigned 64-bit count of
// bytes already consumed that may run past the end (nothing then remains).
// The cursor either owns the bytes or reads them in place from a buffer its
// creator keeps alive and unchanged for the cursor's whole life.
class InputCursor {
public:
    InputCursor() = default;
    explicit InputCursor(Bytes data, std::uint64_t position = 0) noexcept
        : owned_(std::move(data)), data_(owned_), position_(position) {}

    // A cursor over `data` without a copy: `data` must outlive the cursor.
    static InputCursor over(ByteView data, std::uint64_t position = 0) noexcept {
        InputCursor cursor;
        cursor.data_ = data;
        cursor.position_ = position;
        return cursor;
    }

    // Moving keeps the view on the moved bytes: a vector's buffer moves with it.
    InputCursor(InputCursor&&) noexcept = default;
    InputCursor& operator=(InputCursor&&) noexcept = default;
    InputCursor(const InputCursor&) = delete;
    InputCursor& operator=(const InputCursor&) = delete;
    ~InputCursor() = default;

    ByteView data() const noexcept { return data_; }
    std::uint64_t position() const noexcept { return position_; }
    void set_position(std::uint64_t position) noexcept { position_ = position; }

    // Bytes from the position to the end; zero when the position is past it.
    std::size_t remaining() const noexcept {
        return data_.size() - static_cast<std::size_t>(std::min<std::uint64_t>(position_, data_.size()));
    }

    // The remaining bytes, and the position moved to the end.
    ByteView take_rest() noexcept {
        ByteView rest = data_.subspan(data_.size() - remaining());
        position_ = data_.size();
        return rest;
    }

private:
    Bytes owned_;
    ByteView data_;
    std::uint64_t position_ = 0;
};

}  // namespace vesk
