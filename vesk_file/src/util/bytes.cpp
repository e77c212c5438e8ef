#include "vesk_file/util/bytes.hpp"

#include <sys/mman.h>
#include <unistd.h>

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

}  // namespace

void* allocate_secret(std::size_t size) {
    if (size > SIZE_MAX / 2) throw std::bad_alloc();
    const std::size_t length = mapped_size(size);
    void* data = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) throw std::bad_alloc();
    // Best effort: without the mark (an old kernel, a seccomp filter) the
    // secret is still wiped when freed, only a crash before that dumps it.
    static_cast<void>(madvise(data, length, MADV_DONTDUMP));
    return data;
}

void free_secret(void* data, std::size_t size) noexcept {
    if (data != nullptr) static_cast<void>(munmap(data, mapped_size(size)));
}

}  // namespace detail

}  // namespace vesk
