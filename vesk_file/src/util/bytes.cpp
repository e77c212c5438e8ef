#include "vesk_file/util/bytes.hpp"

#include <sys/mman.h>

#include <cstdint>

#include <openssl/crypto.h>

namespace vesk {

void secure_wipe(void* data, std::size_t size) noexcept { OPENSSL_cleanse(data, size); }

void reserve_bytes(Bytes& bytes, std::size_t capacity) {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    // Below a few huge pages the hint buys nothing.
    constexpr std::size_t kWorthAHint = 4 * kHugePage;
    if (capacity <= bytes.capacity()) return;
    bytes.reserve(capacity);
    if (capacity < kWorthAHint) return;
    // The whole huge pages between the end of the contents and the end of
    // the reservation, as offsets from the start of the buffer.
    std::uint8_t* const base = bytes.data();
    const auto address = reinterpret_cast<std::uintptr_t>(base);
    const std::size_t begin = ((address + bytes.size() + kHugePage - 1) & ~(kHugePage - 1)) - address;
    const std::size_t end = ((address + capacity) & ~(kHugePage - 1)) - address;
    // Only a hint: where the kernel has no huge pages, the memory works as before.
    if (end > begin) madvise(base + begin, end - begin, MADV_HUGEPAGE);
}

}  // namespace vesk
