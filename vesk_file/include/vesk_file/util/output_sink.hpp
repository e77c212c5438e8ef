#pragma once
// Where an action writes its output: the counterpart of the input cursor.

#include <cstddef>
#include <cstdint>
#include <span>

#include "vesk_file/util/bytes.hpp"

namespace vesk {

// An action asks for the output's room once, as soon as it knows the size,
// and writes the output straight into it; when it has built the output in a
// buffer of its own, it hands that over instead. Whatever the sink holds
// after a failed action is not an output and must be dropped.
class OutputSink {
public:
    virtual ~OutputSink() = default;

    // Room for exactly `size` bytes that become the output, replacing any
    // earlier room. Throws std::bad_alloc when there is not enough memory.
    virtual std::span<std::uint8_t> allocate(std::size_t size) = 0;

    // Takes an output already built. By default, copies it into allocate().
    virtual void adopt(Bytes&& output);
};

// An output sink that holds the output as Bytes.
class BytesSink final : public OutputSink {
public:
    std::span<std::uint8_t> allocate(std::size_t size) override;
    void adopt(Bytes&& output) override;
    Bytes take() noexcept { return std::move(bytes_); }

private:
    Bytes bytes_;
};

}  // namespace vesk
