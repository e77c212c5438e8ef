#include "vesk_file/util/bytes.hpp"

#include <sys/mman.h>

#include <cstdint>

#include <openssl/crypto.h>

namespace vesk {

void secure_wipe(void* data, std::size_t size) noexcept { OPENSSL_cleanse(data, size); }

void advise_huge_pages(std::uint8_t* data, std::size_t size) noexcept {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    // Below a few huge pages the hint buys nothing.
    if (size < 4 * kHugePage) return;
    // The whole huge pages of the range, as offsets from its start.
    const auto address = reinterpret_cast<std::uintptr_t>(data);
    const std::size_t begin = ((address + kHugePage - 1) & ~(kHugePage - 1)) - address;
    const std::size_t end = ((address + size) & ~(kHugePage - 1)) - address;
    // Where the kernel has no huge pages, the memory works as before.
    if (end > begin) madvise(data + begin, end - begin, MADV_HUGEPAGE);
}

void reserve_bytes(Bytes& bytes, std::size_t capacity) {
    if (capacity <= bytes.capacity()) return;
    bytes.reserve(capacity);
    advise_huge_pages(bytes.data() + bytes.size(), capacity - bytes.size());
}

}  // namespace vesk
