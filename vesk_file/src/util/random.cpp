/*
 * Fills a caller's buffer with random bytes from the kernel, through getrandom or, where that call
 * does not exist, by reading /dev/urandom. Both routes loop until the buffer is full or an error
 * is returned. After a failure the buffer may be partly filled, so the result must be checked
 * before the bytes are used.
 */
#include "vesk_file/util/random.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <system_error>

namespace vesk {
namespace {

std::string describe(std::string_view what, int error) {
    std::string text(what);
    text.append(": ").append(std::generic_category().message(error));
    return text;
}

// Closes the descriptor on every path out of read_urandom.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    // Copying is barred because two owners would close the same descriptor number twice.
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// For kernels without getrandom(2).
Result<void> read_urandom(std::span<std::uint8_t> out) {
    int fd = -1;
    do {
        fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(describe("cannot open /dev/urandom", errno));
    FileDescriptor file(fd);

    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = ::read(file.get(), out.data() + done, out.size() - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(describe("cannot read /dev/urandom", errno));
        }
        // Without this test a read of zero bytes would leave done unchanged and the loop would
        // never end.
        if (got == 0) return fail("cannot read /dev/urandom: unexpected end of file");
        done += static_cast<std::size_t>(got);
    }
    return {};
}

}  // namespace

// An empty span succeeds without any system call.
Result<void> random_bytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // Large requests may come back short (the kernel caps one call at
        // 32 MiB) and a signal may interrupt a call: keep asking.
        const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Only the part not yet filled is passed on.
            if (errno == ENOSYS) return read_urandom(out.subspan(done));
            return fail(describe("getrandom failed", errno));
        }
        done += static_cast<std::size_t>(got);
    }
    return {};
}

}  // namespace vesk
