#pragma once
// Byte containers shared by every module.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <algorithm>
#include <utility>
#include <vector>

namespace vesk {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Overwrites `size` bytes at `data` in a way the optimiser cannot drop.
void secure_wipe(void* data, std::size_t size) noexcept;

// Reserves room for `capacity` bytes in `bytes`, as reserve() does, for the
// buffers that hold a whole form of the file. Large buffers are deliberately
// not marked for transparent huge pages: where the kernel compacts memory on
// demand for such marked ranges, a fresh process paid more in compaction
// stalls than the fewer page faults saved. Throws std::bad_alloc.
void reserve_bytes(Bytes& bytes, std::size_t capacity);

namespace detail {

// Storage for secrets in whole pages of their own (an anonymous mapping per
// buffer), marked so that a core dump of the process leaves them out: a
// crash of a run that holds a private key must not write that key to disk
// with the core. Where the kernel refuses the mark, the buffer still works
// and is dumped as any other. allocate_secret throws std::bad_alloc.
void* allocate_secret(std::size_t size);
void free_secret(void* data, std::size_t size) noexcept;

template <class T>
struct SecretAllocator {
    using value_type = T;
    // Stateless: any instance frees what another allocated, so moving a
    // buffer between containers never copies it (and cannot throw).
    using is_always_equal = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;
    SecretAllocator() noexcept = default;
    template <class U>
    SecretAllocator(const SecretAllocator<U>& /*other*/) noexcept {}  // NOLINT(google-explicit-constructor)
    T* allocate(std::size_t n) { return static_cast<T*>(allocate_secret(n * sizeof(T))); }
    void deallocate(T* data, std::size_t n) noexcept { free_secret(data, n * sizeof(T)); }
    template <class U>
    bool operator==(const SecretAllocator<U>& /*other*/) const noexcept { return true; }
};

}  // namespace detail

// An owned byte buffer for secrets (private-key PEM text and DER, symmetric
// key material, decrypted key blocks). Its contents are wiped when it is
// destroyed, when it is moved from and before it is reassigned, and its pages
// are left out of core dumps (see detail::allocate_secret). Each buffer takes
// at least one page: it is meant for keys, not for payloads.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : bytes_(size) {}
    explicit SecretBytes(ByteView data) : bytes_(data.begin(), data.end()) {}
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
        other.bytes_.clear();
    }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            wipe();
            bytes_ = std::move(other.bytes_);
            other.bytes_.clear();
        }
        return *this;
    }
    ~SecretBytes() { wipe(); }

    // Resizing would leave a stale copy behind on reallocation, so it wipes the old storage.
    void resize(std::size_t size) {
        if (size <= bytes_.capacity()) {
            if (size < bytes_.size()) secure_wipe(bytes_.data() + size, bytes_.size() - size);
            bytes_.resize(size);
            return;
        }
        Storage bigger(size);
        std::copy(bytes_.begin(), bytes_.end(), bigger.begin());
        wipe();
        bytes_ = std::move(bigger);
    }

    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }
    std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
    std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }
    ByteView view() const noexcept { return {bytes_.data(), bytes_.size()}; }
    std::span<std::uint8_t> span() noexcept { return {bytes_.data(), bytes_.size()}; }

private:
    using Storage = std::vector<std::uint8_t, detail::SecretAllocator<std::uint8_t>>;
    void wipe() noexcept {
        if (!bytes_.empty()) secure_wipe(bytes_.data(), bytes_.size());
    }
    Storage bytes_;
};

inline ByteView as_bytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace vesk
