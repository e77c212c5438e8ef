#pragma once
// The POSIX calls vesk makes on descriptors, each retried in one place when a
// signal cuts it short (EINTR), and an owned descriptor. Every failure reads
// "what: the system's reason".

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vesk_file/util/bytes.hpp"
#include "vesk_file/util/result.hpp"

namespace vesk::cli {

// An owned descriptor, closed on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    ~Fd();
    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// "what: strerror(errno)" for the current errno.
std::string os_error(std::string_view what);

// Runs `call` again for as long as it fails with EINTR; returns its result,
// with errno as the last try left it.
template <class Call>
auto retry_interrupted(Call call) {
    for (;;) {
        const auto result = call();
        if (result >= 0 || errno != EINTR) return result;
    }
}

// One read at the current position (`offset` absent) or at `offset`: the
// bytes read, 0 at the end.
Result<std::size_t> read_some(int fd, std::span<std::uint8_t> into, std::string_view what);
Result<std::size_t> pread_some(int fd, std::span<std::uint8_t> into, std::uint64_t offset,
                               std::string_view what);

// Reads until `into` is full or the input ends: the bytes read.
Result<std::size_t> read_full(int fd, std::span<std::uint8_t> into, std::string_view what);

// Writes all of `data` at the current position, or at `offset`, however many
// calls it takes.
Result<void> write_all(int fd, ByteView data, std::string_view what = "write");
Result<void> pwrite_all(int fd, ByteView data, std::uint64_t offset, std::string_view what);

}  // namespace vesk::cli
