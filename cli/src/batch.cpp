#include "batch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
#include <vector>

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
    // Refused or not, it is an input of the run: nothing may replace it.
    if (st.st_ino != 0) plan.inputs.emplace(st.st_dev, st.st_ino);
    if (!output.empty() && !outputs.insert(output).second) {
        plan.failures.push_back({std::move(input), "another input has the same output " + output});
        return;
    }
    plan.tasks.push_back({std::move(input), std::move(output), static_cast<std::uint64_t>(st.st_size),
                          st.st_dev, st.st_ino});
}

// The regular files under `dir`, at any depth, links not followed; what
// cannot be read is not counted.
std::size_t count_files(const fs::path& dir) {
    std::size_t count = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_regular_file(type_ec) && !it->is_symlink(type_ec)) ++count;
    }
    return count;
}

// Every entry under `dir`, depth first in directory order. A directory that
// cannot be read is reported as a failure of its own and the walk goes on
// with the rest; the output directory, when it lies inside, is skipped and
// reported with the number of files it holds.
void walk(Plan& plan, std::unordered_set<std::string>& outputs, const std::string& dir) {
    std::vector<fs::directory_iterator> open;
    const auto enter = [&](const fs::path& path) {
        std::error_code ec;
        fs::directory_iterator it(path, ec);
        if (ec) {
            errno = ec.value();
            plan.failures.push_back({path.string(), os_error("cannot read the directory")});
            return;
        }
        open.push_back(std::move(it));
    };
    enter(dir);
    while (!open.empty()) {
        fs::directory_iterator& it = open.back();
        if (it == fs::directory_iterator()) {
            open.pop_back();
            continue;
        }
        const fs::path path = it->path();
        std::error_code link_ec;
        const bool link = it->is_symlink(link_ec);
        std::error_code next_ec;
        it.increment(next_ec);
        if (next_ec) {
            // The rest of this directory cannot be listed: say so and go on
            // with its parent.
            errno = next_ec.value();
            plan.failures.push_back(
                {path.parent_path().string(), os_error("cannot read the directory")});
            open.pop_back();
        }
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) {
            plan.failures.push_back({path.string(), os_error("cannot stat")});
            continue;
        }
        if (S_ISDIR(st.st_mode) && !link) {
            // An output directory inside an input one holds outputs, not inputs.
            if (plan.root->is_root(st)) {
                const std::size_t held = count_files(path);
                if (held != 0) {
                    plan.skipped.push_back({path.string(), held});
                    plan.skipped_files += held;
                }
                continue;
            }
            enter(path);
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            plan.failures.push_back({path.string(), link && S_ISDIR(st.st_mode)
                                                        ? "a link to a directory is not followed"
                                                        : "not a regular file"});
            continue;
        }
        add_file(plan, outputs, path.string(), path.lexically_relative(dir).generic_string(), st);
    }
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
          skipped_(plan.skipped_files),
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
        if (skipped_ != 0) std::fprintf(stderr, "; %zu skipped in the output directory", skipped_);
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
    std::size_t skipped_;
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

// No output may land on any input of the run, whichever input it comes from.
void guard_inputs(Plan& plan) { plan.root->guard_inputs(plan.inputs); }

// Runs the streaming action from `in` into `out`, with spools in `spool_dir`
// (< 0: $TMPDIR); `place` gives the output its place (its final name,
// standard output) once the action succeeded: for a restore, at its commit,
// after the checks, so unchecked bytes never get there.
Result<void> run_stream(const Action& action, stream::Source& in, stream::SeekableSink& out,
                        int spool_dir, FileProgress& progress,
                        const std::function<Result<void>()>& place) {
    if (action.protect) {
        if (auto ok = action.protect(in, out, &progress); !ok) return ok;
        return place();
    }
    FileSpools spools(spool_dir);
    CommitOutput committed(out, place);
    return action.restore(in, committed, spools, &progress);
}

// One file in pieces: into an unnamed file in the output's directory, named
// when the action succeeded; to standard output only once whole and checked, by
// way of a private unnamed file.
Result<void> process_stream(const Task& task, const Plan& plan, const Action& action,
                            const WriteOptions& write, int input, FileProgress& progress) {
    FdSource source(input);
    if (plan.root) {
        auto pending = plan.root->create(task.output);
        if (!pending) return std::unexpected(pending.error());
        PendingSink sink(*pending);
        return run_stream(action, source, sink, pending->directory(), progress,
                          [&] { return pending->commit(write); });
    }
    auto spill = UnnamedFile::create(-1);
    if (!spill) return std::unexpected(spill.error());
    return run_stream(action, source, **spill, -1, progress,
                      [&] { return (*spill)->copy_to_stdout(); });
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
        guard_inputs(plan);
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
    guard_inputs(plan);
    // Largest first, so the last files to finish are small ones and no
    // thread is left alone with a big file at the end.
    std::stable_sort(plan.tasks.begin(), plan.tasks.end(),
                     [](const Task& a, const Task& b) { return a.size > b.size; });
    return plan;
}

Result<Plan> make_plan_from_pairs(const std::string& list, const std::vector<std::string>& inputs,
                                  const std::optional<std::string>& output_dir) {
    if (!inputs.empty()) return fail("--pairs-from names every input: give no INPUT beside it");
    if (!output_dir) return fail("--pairs-from needs --output-dir");
    RawBuffer buffer;
    auto text = read_input(list, buffer);
    if (!text) return fail("cannot read " + list + ": ", text.error());
    std::vector<std::string> paths;
    for (auto rest = *text; !rest.empty();) {
        const auto end = std::find(rest.begin(), rest.end(), std::uint8_t{0});
        if (end == rest.end()) return fail(list + ": the last path does not end in a NUL byte");
        paths.emplace_back(rest.begin(), end);
        rest = rest.subspan(static_cast<std::size_t>(end - rest.begin()) + 1);
    }
    if (paths.size() % 2 != 0) return fail(list + ": an input without its output");

    auto root = OutputRoot::open_dir(*output_dir);
    if (!root) return std::unexpected(root.error());
    Plan plan;
    plan.root = std::move(*root);
    std::unordered_set<std::string> outputs;
    for (std::size_t i = 0; i < paths.size(); i += 2) {
        std::string& input = paths[i];
        std::string& output = paths[i + 1];
        struct stat st{};
        // A listed file is followed as a file named on the command line is.
        if (output.empty() || output.front() == '/') {
            plan.failures.push_back({std::move(input), "the output must be a relative path"});
        } else if (::stat(input.c_str(), &st) != 0) {
            plan.failures.push_back({std::move(input), os_error("cannot stat")});
        } else if (!S_ISREG(st.st_mode)) {
            plan.failures.push_back({std::move(input), "not a regular file"});
        } else {
            add_file(plan, outputs, std::move(input), std::move(output), st);
        }
    }
    guard_inputs(plan);
    std::stable_sort(plan.tasks.begin(), plan.tasks.end(),
                     [](const Task& a, const Task& b) { return a.size > b.size; });
    return plan;
}

Result<ResultLog> ResultLog::open(const std::string& path) {
    if (path == "-") return ResultLog(Fd(::dup(STDOUT_FILENO)));
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid()) return fail(os_error("cannot open " + path));
    return ResultLog(std::move(fd));
}

void ResultLog::record(const std::string& input, const Result<void>& outcome) {
    std::string entry = input;
    entry.push_back('\0');
    entry.append(outcome ? "ok" : "failed").push_back('\0');
    if (!outcome) entry.append(outcome.error());
    entry.push_back('\0');
    const std::lock_guard lock(*mutex_);
    if (broken_) return;
    if (auto ok = write_all(fd_.get(), ByteView(reinterpret_cast<const std::uint8_t*>(entry.data()),
                                                 entry.size()));
        !ok) {
        broken_ = true;  // the reader is gone; the files themselves go on
        std::fprintf(stderr, "vesk: cannot write the results: %s\n", ok.error().c_str());
    }
}

std::size_t run(const Plan& plan, const Action& action, const RunOptions& options) {
    Reporter reporter(plan, options);
    for (const Failure& failure : plan.failures) {
        reporter.failed(failure.path, failure.message);
        if (options.results) options.results->record(failure.path, fail(failure.message));
    }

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
            if (options.results) options.results->record(task.input, ok);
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
