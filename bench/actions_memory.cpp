// Peak memory of the file actions on a 512 MiB file, as a multiple of the
// input: each action runs in a child process that first builds its input,
// notes its peak resident size, runs the action and reports the growth.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench_support.hpp"
#include "vesk_file/actions.hpp"

namespace {

using namespace vesk;

long peak_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

constexpr std::size_t kSize = 512u << 20;
const std::string kFile = "/tmp/vesk_actions_memory.bin";

// Runs `body` in a child and prints the growth of its peak past `baseline`.
template <class F>
void in_child(const char* what, F body) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        std::exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("%s: failed\n", what);
}

}  // namespace

int main() {
    using bench::read_fixture;
    const std::string oc = read_fixture("origin.crt.pem"), ok = read_fixture("origin.key.pem");
    const std::string dc = read_fixture("destination.crt.pem");
    const std::string dk = read_fixture("destination.key.pem");
    const actions::EncryptParams ep{
        .crypt = true, .compressor = Compressors::Plain, .encoder = Encoders::Plain};
    const actions::DecryptParams dp{.decode = false};

    in_child("encrypt", [&] {
        InputCursor cursor(bench::random_bytes(kSize, 1));
        const long base = peak_kib();
        auto out = actions::encrypt(as_bytes(oc), as_bytes(ok), as_bytes(dc), ep, cursor);
        if (!out) return 1;
        const double growth = static_cast<double>(peak_kib() - base) * 1024.0;
        std::printf("encrypt 512 MiB Plain/Plain crypt: peak growth %.0f MiB = %.2fx the input; "
                    "with the cursor %.2fx\n",
                    growth / (1 << 20), growth / kSize, 1.0 + growth / kSize);
        std::ofstream(kFile, std::ios::binary)
            .write(reinterpret_cast<const char*>(out->data()), static_cast<std::streamsize>(out->size()));
        return 0;
    });
    in_child("decrypt", [&] {
        std::ifstream in(kFile, std::ios::binary | std::ios::ate);
        Bytes file(static_cast<std::size_t>(in.tellg()));
        in.seekg(0);
        in.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size()));
        InputCursor cursor(std::move(file));
        const long base = peak_kib();
        auto out = actions::decrypt(as_bytes(oc), as_bytes(dc), as_bytes(dk), dp, cursor);
        if (!out || out->size() != kSize) return 1;
        const double growth = static_cast<double>(peak_kib() - base) * 1024.0;
        std::printf("decrypt 512 MiB Plain/Plain crypt: peak growth %.0f MiB = %.2fx the input; "
                    "with the cursor %.2fx\n",
                    growth / (1 << 20), growth / kSize, 1.0 + growth / kSize);
        return 0;
    });
    std::remove(kFile.c_str());
    return 0;
}
