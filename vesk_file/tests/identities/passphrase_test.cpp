// The command line's passphrase readers, compiled here until the command
// line has tests of its own.
#include "passphrase.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>  // posix_openpt, grantpt, unlockpt, ptsname
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace vesk::cli {
namespace {

// Copies the secret into an ordinary string so that it can be compared and printed by the
// assertions.
std::string text_of(const SecretBytes& bytes) { return {bytes.view().begin(), bytes.view().end()}; }

TEST(LinePassphrase, TakesTheFirstLineOfAFileOnceAndHandsItOutAgain) {
    // The process id keeps test runs that go on at the same time from sharing the file.
    const auto path = std::filesystem::temp_directory_path() / ("vesk-pass-" + std::to_string(getpid()));
    struct Case {
        std::string contents;
        std::string passphrase;
    };
    // The line break is not part of the passphrase, nor is a carriage return before it. A missing
    // line break ends the line at the end of the file, and a leading one gives an empty
    // passphrase, not an error.
    for (const Case& c : {Case{"segredo\nsegunda linha\n", "segredo"}, Case{"com crlf\r\n", "com crlf"},
                          Case{"sem quebra", "sem quebra"}, Case{"\nresto", ""}}) {
        SCOPED_TRACE(c.contents);
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before it is read. Binary mode keeps the bytes as written.
        std::ofstream(path, std::ios::binary) << c.contents;
        auto source = LinePassphrase::from_file(path.string());
        auto first = source.passphrase("PKCS#12");
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(text_of(*first), c.passphrase);
        std::filesystem::remove(path);  // read once: the second request needs no file
        auto second = source.passphrase("chave cifrada");
        ASSERT_TRUE(second);
        EXPECT_EQ(text_of(*second), c.passphrase);
    }
    // One byte over the limit, with no line break that could end it earlier.
    std::ofstream(path, std::ios::binary) << std::string(kMaxPassphrase + 1, 'x');
    auto long_one = LinePassphrase::from_file(path.string()).passphrase("PKCS#12");
    std::filesystem::remove(path);
    ASSERT_FALSE(long_one);
    EXPECT_EQ(long_one.error(), std::string(kPassphraseTooLong) + path.string());

    auto missing = LinePassphrase::from_file("/nonexistent/pass").passphrase("PKCS#12");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::string(kPassphraseUnreadable) +
                                   "/nonexistent/pass: No such file or directory");
}

TEST(LinePassphrase, ReadsADescriptorNoFurtherThanItsFirstLine) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const std::string sent = "pin do token\ndados seguintes";
    ASSERT_EQ(write(pipe_fds[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    // With the write end closed, a reader that went past the first line would meet the end of the
    // data instead of blocking.
    close(pipe_fds[1]);
    auto source = LinePassphrase::from_fd(pipe_fds[0]);
    auto pin = source.passphrase("token vesk");
    ASSERT_TRUE(pin) << pin.error();
    EXPECT_EQ(text_of(*pin), "pin do token");
    char rest[32] = {};
    // All 15 bytes after the line break are still in the pipe. A source that read ahead in blocks
    // would have swallowed them, and a pipe cannot be rewound.
    EXPECT_EQ(read(pipe_fds[0], rest, sizeof rest), 15);
    EXPECT_EQ(std::string(rest), "dados seguintes");
    close(pipe_fds[0]);
}

TEST(TerminalPassphrase, PromptsWithTheFormAndDoesNotEcho) {
    // O_NOCTTY keeps the new terminal from becoming the controlling one of the test process.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        GTEST_SKIP() << "no pseudo-terminal here";
    }
    const std::string slave = ptsname(master);
    TerminalPassphrase source(slave);
    Result<SecretBytes> got = fail("not asked");
    // The call blocks until a line is typed, so it runs on its own thread while this one plays the
    // user at the master side. The result is read after the join.
    std::thread asker([&] { got = source.passphrase("PKCS#12"); });
    // The prompt shows once echo is off.
    std::string screen;
    char buffer[256];
    // One read may return just part of the prompt, so the pieces are gathered until its closing
    // colon and space.
    while (screen.find(": ") == std::string::npos) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        screen.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(screen, "Senha para PKCS#12: ");
    const std::string typed = "muito secreta\n";
    ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    asker.join();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(text_of(*got), "muito secreta");
    // Only the line break comes back, never the passphrase.
    pollfd ready{master, POLLIN, 0};
    std::string echoed;
    // Stops after 100 ms of silence, or when the read fails because the other side has been
    // closed.
    while (poll(&ready, 1, 100) > 0) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        echoed.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(echoed.find("secreta"), std::string::npos) << echoed;
    close(master);

    TerminalPassphrase none("/nonexistent/tty");
    auto refused = none.passphrase("PKCS#12");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kNoTerminal);
}

}  // namespace
}  // namespace vesk::cli
