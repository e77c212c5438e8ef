#include "batch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <new>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "stream_io.hpp"

namespace vesk::cli {
namespace fs = std::filesystem;

namespace {

std::string base_name(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const auto slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

void add_file(Plan& plan, std::unordered_set<std::string>& outputs, std::string input,
              std::string output, const struct stat& st) {
    if (!output.empty() && !outputs.insert(output).second) {
        plan.failures.push_back({std::move(input), "another input has the same output " + output});
        return;
    }
    plan.tasks.push_back({std::move(input), std::move(output), static_cast<std::uint64_t>(st.st_size),
                          st.st_dev, st.st_ino});
}

void walk(Plan& plan, std::unordered_set<std::string>& outputs, const std::string& dir) {
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) {
            plan.failures.push_back({path.string(), os_error("cannot stat")});
            continue;
        }
        std::error_code link_ec;
        const bool link = it->is_symlink(link_ec);
        if (S_ISDIR(st.st_mode) && !link) {
            // An output directory inside an input one holds outputs, not inputs.
            if (plan.root->is_root(st)) it.disable_recursion_pending();
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            plan.failures.push_back({path.string(), link ? "a link to a directory is not followed"
                                                         : "not a regular file"});
            continue;
        }
        add_file(plan, outputs, path.string(), path.lexically_relative(dir).generic_string(), st);
    }
    if (ec) plan.failures.push_back({dir, ec.message()});
}

// The status line on a terminal and the summary at the end, both on
// standard error, with failures printed between redraws.
class Reporter {
public:
    Reporter(const Plan& plan, const RunOptions& options)
        : total_files_(plan.tasks.size() + plan.failures.size()),
          live_(!options.quiet && ::isatty(STDERR_FILENO) != 0),
          quiet_(options.quiet),
          verb_(options.verb),
          start_(Clock::now()) {
        for (const Task& task : plan.tasks) {
            total_bytes_ += task.size;
            unsized_ = unsized_ || task.input == "-";
        }
    }

    void failed(const std::string& path, const std::string& message) {
        const std::lock_guard lock(mutex_);
        ++failed_;
        clear_line();
        std::fprintf(stderr, "%s: %s\n", path.c_str(), message.c_str());
        draw();
    }

    // `counted` of the file's `bytes` were already shown as they went by.
    void succeeded(std::uint64_t bytes, std::uint64_t counted) {
        const std::lock_guard lock(mutex_);
        ++succeeded_;
        bytes_done_ += bytes - std::min(bytes, counted);
        bytes_succeeded_ += bytes;
    }

    void skipped_bytes(std::uint64_t bytes, std::uint64_t counted) {
        const std::lock_guard lock(mutex_);
        bytes_done_ += bytes - std::min(bytes, counted);
    }

    // Bytes read within a file still in progress.
    void advanced(std::uint64_t bytes) {
        const std::lock_guard lock(mutex_);
        bytes_done_ += bytes;
    }

    void tick() {
        const std::lock_guard lock(mutex_);
        clear_line();
        draw();
    }

    void finish() {
        const std::lock_guard lock(mutex_);
        clear_line();
        live_ = false;
        if (quiet_) return;
        const double seconds = elapsed();
        std::fprintf(stderr, "vesk: %s %zu of %zu files (%s) in %.1f s, %s/s", verb_.c_str(),
                     succeeded_, total_files_, human(static_cast<double>(bytes_succeeded_)).c_str(),
                     seconds,
                     human(seconds > 0 ? static_cast<double>(bytes_succeeded_) / seconds : 0.0).c_str());
        if (failed_ != 0) std::fprintf(stderr, "; %zu failed", failed_);
        std::fputs("\n", stderr);
    }

    std::size_t failures() const {
        const std::lock_guard lock(mutex_);
        return failed_;
    }

private:
    using Clock = std::chrono::steady_clock;

    static std::string human(double bytes) {
        static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
        std::size_t unit = 0;
        while (bytes >= 1024.0 && unit + 1 < std::size(kUnits)) {
            bytes /= 1024.0;
            ++unit;
        }
        char text[32];
        std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
        return text;
    }

    double elapsed() const {
        return std::chrono::duration<double>(Clock::now() - start_).count();
    }
    double rate(double seconds) const {
        return seconds > 0 ? static_cast<double>(bytes_done_) / seconds : 0.0;
    }

    void clear_line() {
        if (live_) std::fputs("\r\033[K", stderr);
    }

    void draw() {
        if (!live_) return;
        const double seconds = elapsed();
        const double speed = rate(seconds);
        std::string left = "?";
        if (speed > 0) {
            const auto remaining = static_cast<long>(
                static_cast<double>(total_bytes_ - std::min(bytes_done_, total_bytes_)) / speed);
            char text[32];
            std::snprintf(text, sizeof text, "%ld:%02ld", remaining / 60, remaining % 60);
            left = text;
        }
        if (unsized_) {  // standard input: no total, no time left
            std::fprintf(stderr, "vesk: %zu/%zu files, %s, %s/s", succeeded_ + failed_,
                         total_files_, human(static_cast<double>(bytes_done_)).c_str(),
                         human(speed).c_str());
            std::fflush(stderr);
            return;
        }
        std::fprintf(stderr, "vesk: %zu/%zu files, %s of %s, %s/s, %s left",
                     succeeded_ + failed_, total_files_,
                     human(static_cast<double>(bytes_done_)).c_str(),
                     human(static_cast<double>(total_bytes_)).c_str(), human(speed).c_str(),
                     left.c_str());
        std::fflush(stderr);
    }

    mutable std::mutex mutex_;
    std::size_t total_files_;
    std::uint64_t total_bytes_ = 0;
    bool unsized_ = false;
    std::size_t succeeded_ = 0;
    std::size_t failed_ = 0;
    std::uint64_t bytes_done_ = 0;       // failed files included, for the time left
    std::uint64_t bytes_succeeded_ = 0;
    bool live_;
    bool quiet_;
    std::string verb_;
    Clock::time_point start_;
};

// Buffers above this size are given back after each file; smaller ones are
// kept for the worker's next file.
constexpr std::size_t kKeptBuffer = std::size_t{256} << 20;

// The output of one action: room it asks for, not cleared first since the
// action fills all of it, or a buffer the action built and hands over.
class OutputBuffer final : public OutputSink {
public:
    explicit OutputBuffer(RawBuffer& buffer) noexcept : buffer_(buffer) {}
    std::span<std::uint8_t> allocate(std::size_t size) override {
        return buffer_.resize_for_overwrite(size);
    }
    void adopt(Bytes&& output) override { buffer_.adopt(std::move(output)); }

private:
    RawBuffer& buffer_;
};

// A worker's two buffers, kept from one file to the next.
struct WorkerBuffers {
    RawBuffer input;
    RawBuffer output;
};

// Feeds the status line with the bytes read within one file, and stops the
// action once a signal arrived.
class FileProgress final : public stream::Progress {
public:
    explicit FileProgress(Reporter& reporter) noexcept : reporter_(reporter) {}
    bool advanced(std::uint64_t input_bytes) override {
        if (input_bytes > counted_) {
            reporter_.advanced(input_bytes - counted_);
            counted_ = input_bytes;
        }
        return !stop_requested();
    }
    std::uint64_t counted() const noexcept { return counted_; }

private:
    Reporter& reporter_;
    std::uint64_t counted_ = 0;
};

// One file held whole: read once into a buffer the action reads in place,
// the output straight into the other buffer, both emptied before the next
// file. Only for files below kWholeFileLimit, so a worker's buffers stay small.
Result<void> process_whole(const Task& task, const Plan& plan, const Action& action,
                           const WriteOptions& write, WorkerBuffers& buffers) {
    {
        auto input = read_input(task.input, buffers.input);
        if (!input) return std::unexpected(input.error());
        InputCursor cursor = InputCursor::over(*input);
        OutputBuffer sink(buffers.output);
        if (auto ok = action.whole(cursor, sink); !ok) return ok;
    }
    buffers.input.release(kKeptBuffer);
    if (plan.root) return plan.root->write(task.output, buffers.output.view(), write);
    return write_stdout(buffers.output.view());
}

// Runs the streaming action from `in` into `out`, with spools in `spool_dir`
// (< 0: $TMPDIR).
Result<void> run_stream(const Action& action, stream::Source& in, stream::SeekableSink& out,
                        int spool_dir, FileProgress& progress) {
    if (action.protect) return action.protect(in, out, &progress);
    FileSpools spools(spool_dir);
    return action.restore(in, out, spools, &progress);
}

// One file in pieces: into a temporary beside its final name, renamed when
// the action succeeded; to standard output only once whole and checked, by
// way of a private unnamed file.
Result<void> process_stream(const Task& task, const Plan& plan, const Action& action,
                            const WriteOptions& write, int input, FileProgress& progress) {
    FdSource source(input);
    if (plan.root) {
        auto pending = plan.root->create(task.output);
        if (!pending) return std::unexpected(pending.error());
        PendingSink sink(*pending);
        if (auto ok = run_stream(action, source, sink, pending->directory(), progress); !ok) {
            return ok;
        }
        return pending->commit(write);
    }
    auto spill = UnnamedFile::create(-1);
    if (!spill) return std::unexpected(spill.error());
    if (auto ok = run_stream(action, source, **spill, -1, progress); !ok) return ok;
    return (*spill)->copy_to_stdout();
}

// One file through the action, whole or in pieces by its size.
Result<void> process(const Task& task, const Plan& plan, const Action& action,
                     const WriteOptions& write, WorkerBuffers& buffers, FileProgress& progress) {
    if (plan.root) {
        if (auto ok = plan.root->check(task.output, write, task.dev, task.ino); !ok) return ok;
    }
    Fd owned;
    int input = STDIN_FILENO;
    if (task.input != "-") {
        owned = Fd(::open(task.input.c_str(), O_RDONLY | O_CLOEXEC));
        if (!owned.valid()) return fail(os_error("cannot open"));
        input = owned.get();
    }
    struct stat st{};
    if (::fstat(input, &st) != 0) return fail(os_error("cannot stat"));
    if (S_ISDIR(st.st_mode)) return fail("is a directory");
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kWholeFileLimit &&
        task.input != "-") {
        owned = Fd();
        return process_whole(task, plan, action, write, buffers);
    }
    if (S_ISREG(st.st_mode)) ::posix_fadvise(input, 0, 0, POSIX_FADV_SEQUENTIAL);
    return process_stream(task, plan, action, write, input, progress);
}

}  // namespace

Result<Plan> make_plan(const std::vector<std::string>& inputs,
                       const std::optional<std::string>& single_output,
                       const std::optional<std::string>& output_dir) {
    Plan plan;
    std::unordered_set<std::string> outputs;
    if (single_output) {
        if (inputs.size() != 1) return fail("-o names one output: give one input, or use --output-dir");
        const std::string& input = inputs.front();
        struct stat st{};
        if (input != "-") {
            if (::stat(input.c_str(), &st) != 0) {
                plan.failures.push_back({input, os_error("cannot stat")});
                return plan;
            }
            if (S_ISDIR(st.st_mode)) return fail(input + " is a directory: use --output-dir");
        }
        if (*single_output == "-") {
            add_file(plan, outputs, input, "", st);
            return plan;
        }
        std::string name;
        auto root = OutputRoot::for_file(*single_output, name);
        if (!root) return std::unexpected(root.error());
        plan.root = std::move(*root);
        add_file(plan, outputs, input, name, st);
        return plan;
    }
    for (const std::string& input : inputs) {
        if (input == "-") return fail("standard input needs -o");
    }
    auto root = OutputRoot::open_dir(*output_dir);
    if (!root) return std::unexpected(root.error());
    plan.root = std::move(*root);
    for (const std::string& input : inputs) {
        struct stat st{};
        if (::stat(input.c_str(), &st) != 0) {
            plan.failures.push_back({input, os_error("cannot stat")});
        } else if (S_ISDIR(st.st_mode)) {
            walk(plan, outputs, input);
        } else {
            add_file(plan, outputs, input, base_name(input), st);
        }
    }
    // Largest first, so the last files to finish are small ones and no
    // thread is left alone with a big file at the end.
    std::stable_sort(plan.tasks.begin(), plan.tasks.end(),
                     [](const Task& a, const Task& b) { return a.size > b.size; });
    return plan;
}

std::size_t run(const Plan& plan, const Action& action, const RunOptions& options) {
    Reporter reporter(plan, options);
    for (const Failure& failure : plan.failures) reporter.failed(failure.path, failure.message);

    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        WorkerBuffers buffers;
        for (;;) {
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= plan.tasks.size()) return;
            const Task& task = plan.tasks[i];
            FileProgress progress(reporter);
            Result<void> ok;
            try {
                ok = process(task, plan, action, options.write, buffers, progress);
            } catch (const std::bad_alloc&) {
                ok = fail("out of memory");
            } catch (const std::exception& e) {
                ok = fail(e.what());
            }
            buffers.input.release(kKeptBuffer);
            buffers.output.release(kKeptBuffer);
            if (ok) {
                // Standard input has no size until it is read.
                reporter.succeeded(std::max(task.size, progress.counted()), progress.counted());
            } else {
                reporter.skipped_bytes(task.size, progress.counted());
                reporter.failed(task.input, ok.error());
            }
        }
    };

    {
        std::jthread status([&](const std::stop_token& stop) {
            std::mutex m;
            std::condition_variable_any wake;
            std::unique_lock lock(m);
            while (!stop.stop_requested()) {
                reporter.tick();
                wake.wait_for(lock, stop, std::chrono::milliseconds(250), [] { return false; });
            }
        });
        const std::size_t threads =
            std::max<std::size_t>(1, std::min<std::size_t>(options.jobs, plan.tasks.size()));
        std::vector<std::jthread> workers;
        workers.reserve(threads);
        for (std::size_t t = 1; t < threads; ++t) workers.emplace_back(work);
        work();  // this thread is one of the workers
    }  // joins the workers, then stops the status line
    reporter.finish();
    return reporter.failures();
}

}  // namespace vesk::cli
