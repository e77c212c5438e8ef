#pragma once
// Where an action writes its output: the counterpart of the input cursor.

#include <cstddef>
#include <cstdint>
#include <span>

#include "vesk_file/util/bytes.hpp"

namespace vesk {

// An action asks for the output's room once, as soon as it knows the size,
// and writes the output straight into it; when it has built the output in a
// buffer of its own, it hands that over instead. It ends with exactly one of
// commit(), once every check passed, or abandon(), on any failure: a restore
// may write the payload before its tag and signature are checked, and those
// bytes are no output until the commit.
class OutputSink {
public:
    virtual ~OutputSink() = default;

    // Room for exactly `size` bytes that become the output, replacing any
    // earlier room. Throws std::bad_alloc when there is not enough memory.
    virtual std::span<std::uint8_t> allocate(std::size_t size) = 0;

    // Takes an output already built. By default, copies it into allocate().
    virtual void adopt(Bytes&& output);

    // The output is whole and checked.
    virtual void commit() noexcept {}
    // The output is not one: by default its owner drops it; a sink that can
    // drop it at once does.
    virtual void abandon() noexcept {}
};

// An output sink that holds the output as Bytes, given out once committed.
class BytesSink final : public OutputSink {
public:
    std::span<std::uint8_t> allocate(std::size_t size) override;
    void adopt(Bytes&& output) override;
    void commit() noexcept override { committed_ = true; }
    void abandon() noexcept override {
        bytes_ = Bytes();
        committed_ = false;
    }
    // The committed output; empty before the commit.
    Bytes take() noexcept { return committed_ ? std::move(bytes_) : Bytes(); }

private:
    Bytes bytes_;
    bool committed_ = false;
};

}  // namespace vesk
