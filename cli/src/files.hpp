#pragma once
// Reading files whole: an input straight into the buffer the core reads, and
// an identity into memory that is wiped when released.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "posix.hpp"
#include "vesk_file/util/bytes.hpp"
#include "vesk_file/util/result.hpp"

namespace vesk::cli {

// A buffer that a file is read straight into, or that an action writes its
// output straight into. It is not cleared before it is filled, and its memory
// is kept from one file to the next, so a worker faults its pages in once
// rather than once per file.
class RawBuffer {
public:
    // Room for `size` bytes, uninitialised. Throws std::bad_alloc.
    std::span<std::uint8_t> resize_for_overwrite(std::size_t size) {
        bytes_ = Bytes();
        adopted_ = false;
        if (size > capacity_) {
            data_.reset();
            capacity_ = 0;
            data_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
            capacity_ = size;
        }
        size_ = size;
        return {data_.get(), size};
    }

    // Holds `bytes` instead: an input of unknown size, or an output the
    // action built in a buffer of its own.
    void adopt(Bytes&& bytes) noexcept {
        bytes_ = std::move(bytes);
        adopted_ = true;
    }

    ByteView view() const noexcept {
        return adopted_ ? ByteView(bytes_) : ByteView(data_.get(), size_);
    }

    // Between files: drops the contents, and the memory when it is above `limit`.
    void release(std::size_t limit) noexcept {
        bytes_ = Bytes();
        adopted_ = false;
        size_ = 0;
        if (capacity_ > limit) {
            data_.reset();
            capacity_ = 0;
        }
    }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
    Bytes bytes_;
    bool adopted_ = false;
};

// The whole of `path` (standard input for "-"), read into `buffer`, which
// the action then reads in place. Returns the bytes read.
Result<ByteView> read_input(const std::string& path, RawBuffer& buffer);

// A private key or certificate, wiped when released.
Result<SecretBytes> read_secret(const std::string& path);

}  // namespace vesk::cli
