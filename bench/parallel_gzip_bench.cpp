// The gzip codec on every core, timed on a file as the streaming pipeline
// feeds it: read in pieces from the page cache, the member written to a
// file. bench/text_bench.py runs it on the UTF-16BE form of a large text and
// prints its figures beside pigz, igzip, gzip and age.
//
//   vesk_bench_parallel_gzip deflate FILE OUT LEVEL REPEATS
//       best wall time, CPU time, member size, peak RSS of compressing FILE
//       into OUT at LEVEL (0: today's one-core zlib writer)
//   vesk_bench_parallel_gzip inflate FILE REPEATS
//       the same for inflating the member FILE (output dropped) with ISA-L's
//       reader, then zlib's
//   vesk_bench_parallel_gzip [threshold FILE LEVEL]
//       the whole-buffer compressor against the parallel one at LEVEL (the
//       default without arguments) on text of growing size (the start of
//       FILE, or the benchmarks' corpus): where the parallel one starts to win
//
// Each prints one line of `key=value` pairs per result.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "compress/fast_inflate.hpp"
#include "compress/parallel_gzip.hpp"
#include "compress/gzip_stream.hpp"
#include "text_corpus.hpp"
#include "vesk_file/compress.hpp"

namespace {

using vesk::Bytes;
using vesk::ByteView;

constexpr std::size_t kReadPiece = std::size_t{4} << 20;  // what the pipeline hands on

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double cpu_now() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The process's own peak RSS (VmHWM): unlike getrusage's, it does not count
// what the process that started this one held before exec.
long peak_rss_kib() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    }
    std::fclose(status);
    return kib;
}

[[noreturn]] void die(std::string_view what) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
    std::exit(1);
}

int open_in(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) die(std::string("cannot open ") + path);
    return fd;
}

std::size_t read_some(int fd, Bytes& buffer) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) die("read failed");
    return static_cast<std::size_t>(got);
}

void write_all(int fd, ByteView bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put <= 0) die("write failed");
        bytes = bytes.subspan(static_cast<std::size_t>(put));
    }
}

// Streams FILE through a writer of GzipWriter's shape into OUT; the member's size.
template <typename Writer>
std::uint64_t deflate_file(Writer& writer, const char* path, const char* out_path) {
    const int in = open_in(path);
    const int out = ::open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) die("cannot create the output");
    Bytes buffer(kReadPiece);
    Bytes member;
    std::uint64_t size = 0;
    for (;;) {
        const std::size_t got = read_some(in, buffer);
        if (got == 0) break;
        if (!writer.update(ByteView(buffer).first(got), member)) die("compression failed");
        write_all(out, member);
        size += member.size();
        member.clear();
    }
    if (!writer.finish(member)) die("compression failed");
    write_all(out, member);
    size += member.size();
    ::close(in);
    ::close(out);
    return size;
}

int deflate_mode(const char* path, const char* out_path, int level, int repeats) {
    double best_wall = 1e100;
    double best_cpu = 0;
    std::uint64_t size = 0;
    for (int r = 0; r < repeats; ++r) {
        const double wall0 = now();
        const double cpu0 = cpu_now();
        if (level == 0) {
            auto writer = vesk::compress::GzipWriter::start();
            if (!writer) die(writer.error());
            size = deflate_file(*writer, path, out_path);
        } else {
            auto writer = vesk::compress::ParallelGzipWriter::start(level);
            if (!writer) die(writer.error());
            size = deflate_file(*writer, path, out_path);
        }
        const double wall = now() - wall0;
        if (wall < best_wall) {
            best_wall = wall;
            best_cpu = cpu_now() - cpu0;
        }
    }
    std::printf("level=%d wall=%.3f cpu=%.3f size=%llu rss_kib=%ld bound_kib=%zu\n", level, best_wall, best_cpu,
                static_cast<unsigned long long>(size), peak_rss_kib(),
                level == 0 ? std::size_t{0} : vesk::compress::ParallelGzipWriter::memory_bound(0) / 1024);
    return 0;
}

template <typename Reader>
std::uint64_t inflate_file(const char* path) {
    auto reader = Reader::start();
    if (!reader) die(reader.error());
    std::uint64_t size = 0;
    const typename Reader::Emit emit = [&](ByteView bytes) -> vesk::Result<void> {
        size += bytes.size();
        return {};
    };
    const int in = open_in(path);
    Bytes buffer(kReadPiece);
    for (;;) {
        const std::size_t got = read_some(in, buffer);
        if (got == 0) break;
        if (!reader->update(ByteView(buffer).first(got), emit)) die("not a valid member");
    }
    ::close(in);
    if (!reader->finish()) die("not a valid member");
    return size;
}

template <typename Reader>
void time_inflate(const char* name, const char* path, int repeats) {
    double best = 1e100;
    double best_cpu = 0;
    std::uint64_t size = 0;
    for (int r = 0; r < repeats; ++r) {
        const double t0 = now();
        const double cpu0 = cpu_now();
        size = inflate_file<Reader>(path);
        if (now() - t0 < best) {
            best = now() - t0;
            best_cpu = cpu_now() - cpu0;
        }
    }
    std::printf("reader=%s wall=%.3f cpu=%.3f size=%llu rss_kib=%ld\n", name, best, best_cpu,
                static_cast<unsigned long long>(size), peak_rss_kib());
}

// Text of `size` bytes: the start of `path` when given (the UTF-16BE text of
// bench/text_bench.py), else the benchmarks' UTF-8 corpus.
Bytes text_of(std::size_t size, const char* path) {
    if (path == nullptr) return vesk::bench::text_corpus(size);
    Bytes text(size);
    const int in = open_in(path);
    std::size_t at = 0;
    while (at < size) {
        const ssize_t got = ::read(in, text.data() + at, size - at);
        if (got <= 0) die("the text is too short");
        at += static_cast<std::size_t>(got);
    }
    ::close(in);
    return text;
}

int threshold_mode(const char* path, int level) {
    const vesk::compress::Gzip gzip;
    for (const std::size_t mib : {1u, 2u, 4u, 8u, 16u, 32u, 64u}) {
        const Bytes text = text_of(mib << 20, path);
        double one = 1e100;
        double parallel = 1e100;
        std::size_t one_size = 0;
        std::size_t parallel_size = 0;
        for (int r = 0; r < 3; ++r) {
            Bytes out;
            double t0 = now();
            // The one-core codec, whatever the threshold now is: below it.
            for (std::size_t at = 0; at < text.size(); at += vesk::compress::kParallelFrom - 1) {
                const auto part = ByteView(text).subspan(at, std::min(vesk::compress::kParallelFrom - 1, text.size() - at));
                if (!gzip.compress(part, out)) die("compression failed");
            }
            one = std::min(one, now() - t0);
            one_size = out.size();
            out.clear();
            t0 = now();
            if (!vesk::compress::parallel_gzip(text, out, level)) die("compression failed");
            parallel = std::min(parallel, now() - t0);
            parallel_size = out.size();
        }
        std::printf("mib=%zu one_core=%.4f one_core_size=%zu parallel=%.4f parallel_size=%zu\n", mib, one, one_size,
                    parallel, parallel_size);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "deflate" && argc == 6) return deflate_mode(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
    if (mode == "inflate" && argc == 4) {
        const int repeats = std::atoi(argv[3]);
        time_inflate<vesk::compress::FastGzipReader>("isal", argv[2], repeats);
        time_inflate<vesk::compress::GzipReader>("zlib", argv[2], repeats);
        return 0;
    }
    if (argc == 1) return threshold_mode(nullptr, vesk::compress::kDefaultLevel);
    if (mode == "threshold" && argc == 4) return threshold_mode(argv[2], std::atoi(argv[3]));
    std::fprintf(stderr,
                 "usage: %s deflate FILE OUT LEVEL REPEATS | inflate FILE REPEATS | [threshold FILE LEVEL]\n",
                 argc > 0 ? argv[0] : "vesk_bench_parallel_gzip");
    return 2;
}
