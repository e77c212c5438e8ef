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
    const auto first = reinterpret_cast<std::uintptr_t>(bytes.data() + bytes.size());
    const auto last = reinterpret_cast<std::uintptr_t>(bytes.data() + capacity);
    const std::uintptr_t begin = (first + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = last & ~(kHugePage - 1);
    // Only a hint: where the kernel has no huge pages, the memory works as before.
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace vesk
