/*
 * Moves bytes between descriptors and memory, turning a failed system call into an error text. The
 * single-call readers may return fewer bytes than asked for, and the looping functions build on
 * that by advancing past what each call moved. The positioned variants take the offset from the
 * caller and leave the descriptor's own position alone.
 */
#include "posix.hpp"

#include <unistd.h>

#include <array>
#include <cstring>

namespace vesk::cli {

// Without the self check, the descriptor would be closed and its stale number kept; release()
// leaves `other` at -1, so its destructor closes nothing.
Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

std::string os_error(std::string_view what) {
    // Saved first, because building the message allocates and could change errno.
    const int error = errno;
    std::array<char, 256> text{};
    // GNU strerror_r: returns the text, which may or may not be in `text`.
    const char* reason = ::strerror_r(error, text.data(), text.size());
    std::string message(what);
    message.append(": ").append(reason);
    return message;
}

Result<std::size_t> read_some(int fd, std::span<std::uint8_t> into, std::string_view what) {
    const ssize_t got = retry_interrupted([&] { return ::read(fd, into.data(), into.size()); });
    if (got < 0) return fail(os_error(what));
    return static_cast<std::size_t>(got);
}

Result<std::size_t> pread_some(int fd, std::span<std::uint8_t> into, std::uint64_t offset,
                               std::string_view what) {
    const ssize_t got = retry_interrupted(
        [&] { return ::pread(fd, into.data(), into.size(), static_cast<off_t>(offset)); });
    if (got < 0) return fail(os_error(what));
    return static_cast<std::size_t>(got);
}

Result<std::size_t> read_full(int fd, std::span<std::uint8_t> into, std::string_view what) {
    std::size_t filled = 0;
    while (filled < into.size()) {
        VESK_ASSIGN_OR_RETURN(const std::size_t got, read_some(fd, into.subspan(filled), what));
        // End of input is no error: with 10 bytes wanted and 6 available, the result is 6, so
        // callers must compare the count.
        if (got == 0) break;
        filled += got;
    }
    return filled;
}

Result<void> write_all(int fd, ByteView data, std::string_view what) {
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t put = retry_interrupted(
            [&] { return ::write(fd, data.data() + done, data.size() - done); });
        if (put < 0) return fail(os_error(what));
        done += static_cast<std::size_t>(put);
    }
    return {};
}

Result<void> pwrite_all(int fd, ByteView data, std::uint64_t offset, std::string_view what) {
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t put = retry_interrupted([&] {
            // After 3 of 8 bytes at offset 100, the next call writes the other 5 at 103.
            return ::pwrite(fd, data.data() + done, data.size() - done,
                            static_cast<off_t>(offset + done));
        });
        if (put < 0) return fail(os_error(what));
        done += static_cast<std::size_t>(put);
    }
    return {};
}

}  // namespace vesk::cli
