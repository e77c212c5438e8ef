// The streaming actions beside the whole-buffer ones on 256 MiB: binary
// data sealed with Plain stages, and UTF-8 text with UTF-16BE and gzip;
// protect and restore, MB/s of input (wall and CPU, best of the runs) and
// the peak resident size each adds. Then the two DEFLATE codecs on the text:
// zlib in pieces (the streaming form's) beside libdeflate whole (the
// whole-buffer form's), ratio and speed.
//
// The streaming runs read and write real files (page cache warm) and spool
// to unlinked temporaries, as the command line does; the whole-buffer runs
// work on bytes already in memory, which favours them.

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "bench_support.hpp"
#include "text_corpus.hpp"
#include "vesk_file/actions.hpp"
#include "vesk_file/encode.hpp"
#include "vesk_file/stream.hpp"

namespace {

using namespace vesk;

// 268,435,456 bytes, about 268.4 MB in the decimal megabytes the rates are printed in. As UTF-16BE
// the text is at most twice that, which still fits the 32-bit counters of zlib's stream.
constexpr std::size_t kSize = std::size_t{256} << 20;
constexpr int kRuns = 3;
// The file system here has to support O_TMPFILE, because FileSpool opens its unnamed files in this
// directory.
const char* const kDir = "/tmp";

// In KiB on Linux. The figure is a high-water mark that does not fall when memory is freed, so
// growth is the difference of two readings within one process.
long peak_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Sums the time of all threads in the process, so it can exceed the wall time when work runs in
// parallel.
double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Has to be called straight after the failing call, before another library call can change errno.
std::string errno_text() { return std::strerror(errno); }

// A file read from its start.
class FileSource final : public stream::Source {
public:
    // Borrows the descriptor: whoever opened it closes it, after the source's last read.
    explicit FileSource(int fd, off_t at = 0) : fd_(fd), at_(at) {}
    Result<std::size_t> read(std::span<std::uint8_t> into) override {
        // pread takes the offset from at_ and leaves the descriptor's own position alone. That is
        // why a reader starts at byte 0 even after lseek went to the end or a spool has been
        // written.
        const ssize_t n = pread(fd_, into.data(), into.size(), at_);
        if (n < 0) return fail(errno_text());
        at_ += n;
        // May be less than the span asked for; 0 means the end of the file.
        return static_cast<std::size_t>(n);
    }

private:
    int fd_;
    off_t at_;
};

// A file written from its start, the header over its first bytes.
class FileSink final : public stream::SeekableSink {
public:
    explicit FileSink(int fd) : fd_(fd) {}
    Result<void> write(ByteView bytes) override {
        // write may accept just part of the bytes, so the loop resumes after those already taken.
        // Empty input makes no call and succeeds.
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0) return fail(errno_text());
            done += static_cast<std::size_t>(n);
        }
        return {};
    }
    Result<void> write_header(ByteView header) override {
        // Overwrites from offset 0 without moving the position that write() appends at, so body
        // bytes can still follow afterwards. A short count is treated as failure, not resumed.
        if (pwrite(fd_, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) {
            return fail(errno_text());
        }
        return {};
    }

private:
    int fd_;
};

// A restore's output in a file the benchmark reads back afterwards.
class FileOutput final : public stream::CommitSink {
public:
    explicit FileOutput(int fd) : sink_(fd) {}
    Result<void> write(ByteView bytes) override { return sink_.write(bytes); }
    // Nothing is left to do here: write() has already put the bytes in the file.
    Result<void> commit() override { return {}; }
    void abandon() noexcept override {}

private:
    FileSink sink_;
};

// An unlinked temporary file, as a command line spools.
class FileSpool final : public stream::Spool {
public:
    // The file has no name, so its space is released once the descriptor closes. A failed open
    // leaves -1 in fd_, which ok() reports, as a constructor cannot return an error.
    FileSpool() : fd_(open(kDir, O_TMPFILE | O_RDWR, 0600)), sink_(fd_) {}
    ~FileSpool() override {
        if (fd_ >= 0) close(fd_);
    }
    // A copy would hold the same descriptor, and both destructors would close it.
    FileSpool(const FileSpool&) = delete;
    FileSpool& operator=(const FileSpool&) = delete;
    Result<void> write(ByteView bytes) override { return sink_.write(bytes); }
    // Each call gives a new source at offset 0. It shares the spool's descriptor, so it must not
    // be read after the spool is destroyed.
    Result<std::unique_ptr<stream::Source>> reread() override {
        return std::unique_ptr<stream::Source>(new FileSource(fd_));
    }
    bool ok() const { return fd_ >= 0; }

private:
    // Declared before sink_ because members are initialised in this order, and sink_ is built from
    // the opened descriptor.
    int fd_;
    FileSink sink_;
};

class FileSpools final : public stream::SpoolFactory {
public:
    Result<std::unique_ptr<stream::Spool>> make() override {
        auto spool = std::make_unique<FileSpool>();
        // The message is built before the failed spool is destroyed, so errno is still that of
        // open.
        if (!spool->ok()) return fail(errno_text());
        return std::unique_ptr<stream::Spool>(std::move(spool));
    }
};

void write_file(const std::string& path, ByteView bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) bench::die("cannot write " + path);
    FileSink sink(fd);
    if (!sink.write(bytes)) bench::die("cannot write " + path);
    close(fd);
}

Bytes read_file(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) bench::die("cannot read " + path);
    // The length comes from seeking to the end; FileSource then reads from 0 regardless of that
    // position.
    Bytes out(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)));
    FileSource in(fd);
    for (std::size_t got = 0; got < out.size();) {
        auto n = in.read(std::span(out).subspan(got));
        // A read of 0 before the full length means the file got shorter. Without this test the
        // loop would spin forever.
        if (!n || *n == 0) bench::die("cannot read " + path);
        got += *n;
    }
    close(fd);
    return out;
}

// The times start huge so that the first run replaces them under std::min; the peak starts at 0
// and is raised by std::max.
struct Figures {
    double wall = 1e300;
    double cpu = 1e300;
    double peak_mib = 0;
};

// Runs `body` in a child `kRuns` times; best wall and CPU times, and the
// largest growth of the peak resident size past what `setup` left.
Figures measure(const std::function<void()>& setup, const std::function<bool()>& body) {
    Figures best;
    for (int run = 0; run < kRuns; ++run) {
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0) bench::die("pipe");
        // fork copies unflushed output into the child, where an ordinary exit would print it a
        // second time.
        std::fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
            close(pipe_fds[0]);
            // Whatever setup fills belongs to the child's copy of memory and goes with it, so each
            // run starts from the same parent state.
            setup();
            // Read after setup so that loading the input is not charged to the action. With a base
            // of 307,200 KiB and a later peak of 409,600 KiB, the run reports 100 MiB.
            const long base = peak_kib();
            const double w = wall_seconds();
            const double c = cpu_seconds();
            const bool ok = body();
            double result[3] = {wall_seconds() - w, cpu_seconds() - c,
                                static_cast<double>(peak_kib() - base) / 1024.0};
            // A negative wall time is the failure mark the parent tests for.
            if (!ok) result[0] = -1;
            if (::write(pipe_fds[1], result, sizeof result) != static_cast<ssize_t>(sizeof result)) _exit(2);
            // _exit skips the exit handlers and stdio buffers inherited from the parent.
            _exit(0);
        }
        // While the parent held this end open, the read below could not see end of file, and a
        // child that died without writing would hang the benchmark.
        close(pipe_fds[1]);
        double result[3] = {-1, 0, 0};
        if (::read(pipe_fds[0], result, sizeof result) != static_cast<ssize_t>(sizeof result)) result[0] = -1;
        close(pipe_fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        if (result[0] < 0) bench::die("an action failed");
        // Each figure is taken separately, so the best wall and best CPU time may come from
        // different runs.
        best.wall = std::min(best.wall, result[0]);
        best.cpu = std::min(best.cpu, result[1]);
        best.peak_mib = std::max(best.peak_mib, result[2]);
    }
    return best;
}

// Rates divide the plain input size by the time, for restore as well: 0.5 s gives about 537 MB/s.
// A time ratio above 1 means streaming took longer.
void print_row(const char* what, const Figures& whole, const Figures& streamed) {
    const double mb = static_cast<double>(kSize) / 1e6;
    std::printf("%-28s whole %7.0f MB/s (cpu %7.0f) peak +%6.0f MiB | stream %7.0f MB/s (cpu %7.0f) "
                "peak +%5.1f MiB | time ratio %.2fx wall, %.2fx cpu\n",
                what, mb / whole.wall, mb / whole.cpu, whole.peak_mib, mb / streamed.wall,
                mb / streamed.cpu, streamed.peak_mib, streamed.wall / whole.wall,
                streamed.cpu / whole.cpu);
}

struct Ids {
    std::string oc = bench::read_fixture("origin.crt.pem");
    std::string ok = bench::read_fixture("origin.key.pem");
    std::string dc = bench::read_fixture("destination.crt.pem");
    std::string dk = bench::read_fixture("destination.key.pem");
};

// Seals the input once with the whole-buffer form as the source for both restore timings, and
// checks each streamed result against the input. `ep` and `dp` must therefore match, so that a
// restore gives back the input byte for byte.
void compare_actions(const char* name, const Bytes& input, const actions::EncryptParams& ep,
                     const actions::DecryptParams& dp, const Ids& ids) {
    const std::string plain_path = std::string(kDir) + "/vesk_stream_bench.in";
    const std::string sealed_path = std::string(kDir) + "/vesk_stream_bench.vesk";
    const std::string out_path = std::string(kDir) + "/vesk_stream_bench.out";
    write_file(plain_path, input);
    {
        InputCursor cursor = InputCursor::over(input);
        auto sealed = actions::encrypt(as_bytes(ids.oc), as_bytes(ids.ok), as_bytes(ids.dc), ep, cursor);
        if (!sealed) bench::die(sealed.error().message);
        write_file(sealed_path, *sealed);
    }
    // Filled by setup inside each child; the parent's copy stays empty, so the streaming children
    // do not inherit a loaded input.
    Bytes in_memory;
    const auto load_plain = [&] { in_memory = read_file(plain_path); };
    const auto load_sealed = [&] { in_memory = read_file(sealed_path); };
    const auto nothing = [] {};

    const Figures whole_protect = measure(load_plain, [&] {
        InputCursor cursor = InputCursor::over(in_memory);
        return actions::encrypt(as_bytes(ids.oc), as_bytes(ids.ok), as_bytes(ids.dc), ep, cursor).has_value();
    });
    // Opening and reading the files falls inside the timed body here, while the whole-buffer form
    // loads its input in setup.
    const Figures stream_protect = measure(nothing, [&] {
        const int in = open(plain_path.c_str(), O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        FileSource source(in);
        FileSink sink(out);
        const bool ok = stream::encrypt(as_bytes(ids.oc), as_bytes(ids.ok), as_bytes(ids.dc), ep, source, sink).has_value();
        close(in);
        close(out);
        return ok;
    });
    // The streamed file restores to the input.
    {
        // Reads what the last protect run left in out_path, so this has to come before
        // stream_restore truncates that file.
        InputCursor cursor(read_file(out_path));
        auto back = actions::decrypt(as_bytes(ids.oc), as_bytes(ids.dc), as_bytes(ids.dk), dp, cursor);
        if (!back || *back != input) bench::die("the streamed file does not restore to its input");
    }
    const Figures whole_restore = measure(load_sealed, [&] {
        InputCursor cursor = InputCursor::over(in_memory);
        return actions::decrypt(as_bytes(ids.oc), as_bytes(ids.dc), as_bytes(ids.dk), dp, cursor).has_value();
    });
    const Figures stream_restore = measure(nothing, [&] {
        const int in = open(sealed_path.c_str(), O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        FileSource source(in);
        FileOutput sink(out);
        FileSpools spools;
        const bool ok = stream::decrypt(as_bytes(ids.oc), as_bytes(ids.dc), as_bytes(ids.dk), dp, source, sink, spools).has_value();
        close(in);
        close(out);
        return ok;
    });
    if (read_file(out_path) != input) bench::die("the streamed restore differs from the input");
    print_row((std::string(name) + " protect").c_str(), whole_protect, stream_protect);
    print_row((std::string(name) + " restore").c_str(), whole_restore, stream_restore);
    unlink(plain_path.c_str());
    unlink(sealed_path.c_str());
    unlink(out_path.c_str());
}

// zlib in pieces of 1 MiB at `level` beside libdeflate whole at 6.
void compare_codecs(const Bytes& text) {
    const Bytes u16 = *encode::Utf16be{}.encode(ByteView(text));
    const double mb = static_cast<double>(u16.size()) / 1e6;
    // The extra MiB leaves room for output larger than its input.
    Bytes packed(u16.size() + (1u << 20));
    Bytes back(u16.size());
    // Runs in this process without a fork, since CPU time alone is compared and no peak is
    // measured.
    const auto best = [](const std::function<void()>& f) {
        double b = 1e300;
        for (int i = 0; i < kRuns; ++i) {
            const double c = cpu_seconds();
            f();
            b = std::min(b, cpu_seconds() - c);
        }
        return b;
    };
    std::printf("\nDEFLATE on the text as UTF-16BE (%.0f MB), best CPU time of %d:\n", mb, kRuns);
    {
        libdeflate_compressor* c = libdeflate_alloc_compressor(6);
        libdeflate_decompressor* d = libdeflate_alloc_decompressor();
        std::size_t n = 0;
        // `n` keeps the compressed size of the last run, which the decompression and the ratio
        // below use.
        const double tc = best([&] { n = libdeflate_deflate_compress(c, u16.data(), u16.size(), packed.data(), packed.size()); });
        const double td = best([&] {
            std::size_t got = 0;
            libdeflate_deflate_decompress(d, packed.data(), n, back.data(), back.size(), &got);
        });
        if (back != u16) bench::die("libdeflate round trip");
        std::printf("  libdeflate 6, whole    ratio %.2f  compress %5.0f MB/s  decompress %5.0f MB/s\n",
                    static_cast<double>(u16.size()) / static_cast<double>(n), mb / tc, mb / td);
        libdeflate_free_compressor(c);
        libdeflate_free_decompressor(d);
    }
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    for (int level : {1, 4, 6}) {
        std::size_t n = 0;
        const double tc = best([&] {
            z_stream z{};
            // Window bits of -15 select raw DEFLATE with a 32 KiB window and no zlib header or
            // trailer, the same format the libdeflate calls above produce.
            deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
            z.next_out = packed.data();
            // The whole output buffer is offered at once, so the loop has only input to refill.
            // The largest case, 512 MiB plus 1 MiB, is 537,919,488 bytes and fits uInt.
            z.avail_out = static_cast<uInt>(packed.size());
            for (std::size_t at = 0; at < u16.size(); at += kPiece) {
                const std::size_t k = std::min(kPiece, u16.size() - at);
                z.next_in = const_cast<Bytef*>(u16.data() + at);
                z.avail_in = static_cast<uInt>(k);
                // The last piece must carry Z_FINISH, or the final block would stay unwritten
                // inside the stream. For 2.5 MiB, the pieces at 0 and 1 MiB go in with Z_NO_FLUSH
                // and the remaining half with Z_FINISH.
                deflate(&z, at + k == u16.size() ? Z_FINISH : Z_NO_FLUSH);
            }
            // Taken before deflateEnd, while the stream's totals still hold.
            n = z.total_out;
            deflateEnd(&z);
        });
        const double td = best([&] {
            z_stream z{};
            inflateInit2(&z, -15);
            z.next_out = back.data();
            z.avail_out = static_cast<uInt>(back.size());
            // The stream state carries the window and any half-read symbol from one piece to the
            // next, so the cuts need not fall on block boundaries.
            for (std::size_t at = 0; at < n; at += kPiece) {
                z.next_in = packed.data() + at;
                z.avail_in = static_cast<uInt>(std::min(kPiece, n - at));
                inflate(&z, Z_NO_FLUSH);
            }
            inflateEnd(&z);
        });
        if (back != u16) bench::die("zlib round trip");
        std::printf("  zlib %d, pieces%s  ratio %.2f  compress %5.0f MB/s  decompress %5.0f MB/s\n", level,
                    level == 4 ? " (ours)" : "       ", static_cast<double>(u16.size()) / static_cast<double>(n),
                    mb / tc, mb / td);
    }
}

}  // namespace

int main() {
    // Runs before the first action and before any fork, so the children inherit the initialised
    // state.
    actions::initialise();
    const Ids ids;
    std::printf("256 MiB per action; best of %d runs; peak = growth of the peak resident size\n", kRuns);
    const Bytes binary = bench::random_bytes(kSize, 1);
    compare_actions("binary Plain/Plain sealed", binary,
                    actions::EncryptParams{.crypt = true, .compressor = Compressors::Plain, .encoder = Encoders::Plain},
                    actions::DecryptParams{.decode = false}, ids);
    const Bytes text = bench::text_corpus(kSize);
    compare_actions("text UTF-16BE+gzip sealed", text,
                    actions::EncryptParams{.crypt = true, .compressor = Compressors::Gzip, .encoder = Encoders::Utf16be},
                    actions::DecryptParams{}, ids);
    compare_codecs(text);
    return 0;
}
