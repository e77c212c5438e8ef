#include "vesk_file/util/output_sink.hpp"

#include <algorithm>
#include <utility>

namespace vesk {

void OutputSink::adopt(Bytes&& output) {
    const Bytes bytes = std::move(output);
    const auto room = allocate(bytes.size());
    std::copy(bytes.begin(), bytes.end(), room.begin());
}

std::span<std::uint8_t> BytesSink::allocate(std::size_t size) {
    bytes_ = Bytes();
    reserve_bytes(bytes_, size);
    bytes_.resize(size);
    return bytes_;
}

void BytesSink::adopt(Bytes&& output) { bytes_ = std::move(output); }

}  // namespace vesk
