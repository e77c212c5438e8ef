#include "vesk_file/util/output_sink.hpp"

#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

namespace vesk {

namespace {

// From this size the copy runs in two halves on two cores: most of its time
// is the first touch of the room's fresh pages, which each core takes for
// its own half.
constexpr std::size_t kCopyInHalves = std::size_t{16} << 20;

void copy_bytes(ByteView from, std::uint8_t* to) noexcept {
    if (!from.empty()) std::memcpy(to, from.data(), from.size());
}

}  // namespace

void OutputSink::adopt(Bytes&& output) {
    const Bytes bytes = std::move(output);
    const auto room = allocate(bytes.size());
    const ByteView all(bytes);
    if (all.size() >= kCopyInHalves) {
        const std::size_t half = all.size() / 2;
        std::thread second;
        try {
            second = std::thread(copy_bytes, all.subspan(half), room.data() + half);
        } catch (const std::system_error&) {
            // No thread to be had: the copy is done here, whole.
        }
        if (second.joinable()) {
            copy_bytes(all.first(half), room.data());
            second.join();
            return;
        }
    }
    copy_bytes(all, room.data());
}

std::span<std::uint8_t> BytesSink::allocate(std::size_t size) {
    bytes_ = Bytes();
    reserve_bytes(bytes_, size);
    bytes_.resize(size);
    return bytes_;
}

void BytesSink::adopt(Bytes&& output) { bytes_ = std::move(output); }

}  // namespace vesk
