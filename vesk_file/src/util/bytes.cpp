#include "vesk_file/util/bytes.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <new>

#include <openssl/crypto.h>

namespace vesk {

void secure_wipe(void* data, std::size_t size) noexcept { OPENSSL_cleanse(data, size); }

void reserve_bytes(Bytes& bytes, std::size_t capacity) {
    if (capacity > bytes.capacity()) bytes.reserve(capacity);
}

namespace detail {
namespace {

// The size of the mapping that holds `size` bytes: whole pages, at least one.
std::size_t mapped_size(std::size_t size) noexcept {
    static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    if (size == 0) return page;
    return (size + page - 1) / page * page;
}

// Freed one-page mappings kept for reuse: nearly every secret fits in one
// page (a key's PEM text and DER, a 256-byte block, 44 bytes of key
// material), and a file's restore makes and frees several, where a fresh
// mmap and munmap each cost microseconds, more with many threads. Plain
// atomic slots rather than a lock, so that a fork() from another thread can
// never leave the child a held lock. A page comes back here wiped (SecretBytes
// wipes before it frees) and keeps its mark.
constexpr std::size_t kKeptPages = 32;
std::array<std::atomic<void*>, kKeptPages> g_kept{};

void* take_kept() noexcept {
    for (auto& slot : g_kept) {
        if (slot.load(std::memory_order_relaxed) == nullptr) continue;
        if (void* page = slot.exchange(nullptr, std::memory_order_acquire)) return page;
    }
    return nullptr;
}

bool keep(void* page) noexcept {
    for (auto& slot : g_kept) {
        void* empty = nullptr;
        if (slot.compare_exchange_strong(empty, page, std::memory_order_release,
                                         std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

}  // namespace

void* allocate_secret(std::size_t size) {
    if (size > SIZE_MAX / 2) throw std::bad_alloc();
    const std::size_t length = mapped_size(size);
    if (length == mapped_size(1)) {
        if (void* page = take_kept()) return page;
    }
    void* data = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) throw std::bad_alloc();
    // Best effort: without the mark (an old kernel, a seccomp filter) the
    // secret is still wiped when freed, only a crash before that dumps it.
    static_cast<void>(madvise(data, length, MADV_DONTDUMP));
    return data;
}

void free_secret(void* data, std::size_t size) noexcept {
    if (data == nullptr) return;
    const std::size_t length = mapped_size(size);
    if (length == mapped_size(1) && keep(data)) return;
    static_cast<void>(munmap(data, length));
}

}  // namespace detail

}  // namespace vesk
