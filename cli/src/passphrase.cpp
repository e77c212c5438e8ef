/*
 * Reads a passphrase as one line, either from the terminal with echo off or from a file or
 * descriptor. Both sources share read_line, which sets the length limit and the handling of line
 * ends. The terminal is asked anew at each call, while LinePassphrase reads once and answers later
 * calls from value_.
 */
#include "passphrase.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vesk::cli {
namespace {

// Reads up to the first line break (dropped, with a '\r' before it) or the
// end, one byte at a time.
Result<SecretBytes> read_line(int fd, std::string_view name) {
    SecretBytes line(kMaxPassphrase + 1);
    std::size_t length = 0;
    for (;;) {
        std::uint8_t byte = 0;
        // Single-byte reads leave whatever follows the line break unread in the descriptor.
        const ssize_t got = ::read(fd, &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(std::string(kPassphraseUnreadable) + std::string(name) + ": ", std::strerror(errno));
        if (got == 0 || byte == '\n') break;
        // Exactly kMaxPassphrase bytes pass and one more fails. A '\r' counts too, as it is
        // dropped only after the loop.
        if (length == kMaxPassphrase) return fail(kPassphraseTooLong, name);
        line[length++] = byte;
    }
    // For "abc\r\n" the length goes from 4 to 3. Only one '\r' is dropped, and an empty line gives
    // an empty passphrase.
    if (length > 0 && line[length - 1] == '\r') --length;
    line.resize(length);
    return line;
}

// Closes a descriptor this file opened.
struct Closer {
    explicit Closer(int descriptor) noexcept : fd(descriptor) {}
    int fd;
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    ~Closer() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Result<SecretBytes> TerminalPassphrase::passphrase(std::string_view form) {
    const int fd = ::open(tty_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail(kNoTerminal);
    const Closer closer{fd};
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) return fail(kNoTerminal);
    // Echo goes off before the prompt shows, so nothing typed after it is echoed.
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The Enter key still moves the cursor to a new line although the typed characters stay
    // hidden.
    quiet.c_lflag |= ECHONL;
    if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) return fail(kNoTerminal);
    const std::string prompt = "Senha para " + std::string(form) + ": ";
    // Starts as a failure, so a prompt that cannot be written still passes through the restoring
    // of the terminal settings below.
    Result<SecretBytes> line = fail(kNoTerminal);
    if (::write(fd, prompt.data(), prompt.size()) >= 0) line = read_line(fd, tty_);
    ::tcsetattr(fd, TCSAFLUSH, &saved);
    return line;
}

Result<SecretBytes> LinePassphrase::passphrase(std::string_view /*form*/) {
    if (!read_) {
        if (fd_ >= 0) {
            // A descriptor handed in is left open; only the file opened below is closed here.
            VESK_ASSIGN_OR_RETURN(value_, read_line(fd_, name_));
        } else {
            const int fd = ::open(name_.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                return fail(std::string(kPassphraseUnreadable) + name_ + ": ", std::strerror(errno));
            }
            const Closer closer{fd};
            VESK_ASSIGN_OR_RETURN(value_, read_line(fd, name_));
        }
        // Set only after a successful read, so a failed one is tried again at the next call.
        read_ = true;
    }
    return SecretBytes(value_.view());
}

}  // namespace vesk::cli
