#include "workers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <functional>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include "files.hpp"
#include "life.hpp"
#include "stream_io.hpp"

namespace vesk::cli {
namespace {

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
    // What a failed action left is dropped at once, unchecked bytes among it.
    void abandon() noexcept override { buffer_.release(kKeptBuffer); }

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

// An input opened for reading, and what fstat says of it.
struct OpenInput {
    Fd fd;
    struct stat st{};
};

// Opens the task's input once, without blocking (a FIFO or a device swapped
// in cannot hang the run) and, inside a tree, without following a link; it
// must still be the regular file the plan found. Blocking reads after that.
Result<OpenInput> open_planned(const Task& task) {
    OpenInput in;
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (task.in_tree ? O_NOFOLLOW : 0);
    in.fd = Fd(::open(task.input.c_str(), flags));
    if (!in.fd.valid()) return fail(os_error("cannot open"));
    if (::fstat(in.fd.get(), &in.st) != 0) return fail(os_error("cannot stat"));
    if (!S_ISREG(in.st.st_mode)) {
        return fail(std::string("is ") + kind_of(in.st.st_mode) + ", not a regular file");
    }
    if (in.st.st_dev != task.dev || in.st.st_ino != task.ino) {
        return fail("is another file than the one planned: it was replaced meanwhile");
    }
    const int status = ::fcntl(in.fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(in.fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
        return fail(os_error("cannot open"));
    }
    return in;
}

Outcome process_stream(const Task& task, const Plan& plan, const Action& action,
                       const WriteOptions& write, int input, FileProgress& progress,
                       FileNote& note);

// One file held whole: read once into a buffer the action reads in place,
// the output straight into the other buffer, both emptied before the next
// file. Only for files below kWholeFileLimit, so a worker's buffers stay small.
Outcome process_whole(const Task& task, const Plan& plan, const Action& action,
                      const WriteOptions& write, WorkerBuffers& buffers, const OpenInput& input,
                      FileProgress& progress, FileNote& note) {
    {
        VESK_ASSIGN_OR_RETURN(const ByteView bytes, read_whole(input.fd.get(), input.st, buffers.input));
        InputCursor cursor = InputCursor::over(bytes);
        OutputBuffer sink(buffers.output);
        if (auto ok = action.whole(cursor, sink, note); !ok) {
            if (!note.needs_stream) return ok;
            // Too large to hold whole once restored: in pieces, from the start.
            note.needs_stream = false;
            buffers.input.release(kKeptBuffer);
            buffers.output.release(kKeptBuffer);
            if (::lseek(input.fd.get(), 0, SEEK_SET) != 0) return fail(os_error("cannot read"));
            return process_stream(task, plan, action, write, input.fd.get(), progress, note);
        }
    }
    buffers.input.release(kKeptBuffer);
    if (plan.root) return plan.root->write(task.output, buffers.output.view(), write);
    return write_stdout(buffers.output.view());
}

// Runs the streaming action from `in` into `out`, with spools in `spool_dir`
// (< 0: $TMPDIR); `place` gives the output its place (its final name,
// standard output) once the action succeeded: for a restore, at its commit,
// after the checks, so unchecked bytes never get there.
Outcome run_stream(const Action& action, stream::Source& in, stream::SeekableSink& out,
                   int spool_dir, FileProgress& progress,
                   const std::function<Result<void>()>& place, FileNote& note) {
    if (action.protect) {
        if (auto ok = action.protect(in, out, &progress, note); !ok) return ok;
        return place();
    }
    FileSpools spools(spool_dir);
    CommitOutput committed(out, place);
    return action.restore(in, committed, spools, &progress, note);
}

// Standard input cannot be read again: its failure says how much of it was read.
Outcome with_bytes_read(Outcome done, const FdSource& source) {
    if (done) return done;
    const std::uint64_t read = source.bytes_read();
    std::string& hint = done.error().hint;
    if (!hint.empty()) hint.push_back('\n');
    hint += std::to_string(read) + (read == 1 ? " byte" : " bytes") + " read from standard input";
    return done;
}

// One file in pieces: into an unnamed file in the output's directory, named
// when the action succeeded; to standard output only once whole and checked, by
// way of a private unnamed file.
Outcome process_stream(const Task& task, const Plan& plan, const Action& action,
                       const WriteOptions& write, int input, FileProgress& progress,
                       FileNote& note) {
    FdSource source(input);
    const auto counted = [&](Outcome done) {
        return task.standard_input ? with_bytes_read(std::move(done), source) : done;
    };
    if (plan.root) {
        auto pending = plan.root->create(task.output);
        if (!pending) return std::unexpected(pending.error());
        PendingSink sink(*pending);
        return counted(run_stream(action, source, sink, pending->directory(), progress,
                                  [&] { return pending->commit(write); }, note));
    }
    auto spill = UnnamedFile::create(-1);
    if (!spill) return std::unexpected(spill.error());
    return counted(run_stream(action, source, **spill, -1, progress,
                              [&] { return (*spill)->copy_to_stdout(); }, note));
}

// A thread running `body`, or none when the system refuses one.
template <class Body>
std::optional<std::jthread> try_start(Body&& body) {
    try {
        return std::jthread(std::forward<Body>(body));
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

// What a worker gets besides the file: the run's choices and where the
// file's note and fate go.
struct FileRun {
    const RunOptions& options;
    FileProgress& progress;
    FileNote& note;
    bool& kept;  // left as it was: its output exists
};

// One file through the action, whole or in pieces by its size, read
// through the one descriptor opened for it.
Outcome process_file(const Task& task, const Plan& plan, const Action& action,
                     const WriteOptions& write, WorkerBuffers& buffers, const FileRun& run) {
    if (task.standard_input) {
        struct stat st{};
        if (::fstat(STDIN_FILENO, &st) != 0) return fail(os_error("cannot stat"));
        if (S_ISDIR(st.st_mode)) return fail("is a directory");
        return process_stream(task, plan, action, write, STDIN_FILENO, run.progress, run.note);
    }
    VESK_ASSIGN_OR_RETURN(const OpenInput input, open_planned(task));
    // The output is no more open than its input; standard input has no mode of its own.
    WriteOptions output = write;
    output.mode = input.st.st_mode & 0666;
    if (static_cast<std::uint64_t>(input.st.st_size) <= kWholeFileLimit) {
        return process_whole(task, plan, action, output, buffers, input, run.progress, run.note);
    }
    ::posix_fadvise(input.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return process_stream(task, plan, action, output, input.fd.get(), run.progress, run.note);
}

// The same, after the output's place is checked and its directories made;
// those made for a file that fails are removed again. An output that exists
// is left as it is with --skip-existing.
Outcome process(const Task& task, const Plan& plan, const Action& action, WorkerBuffers& buffers,
                const FileRun& run) {
    const WriteOptions& write = run.options.write;
    if (!plan.root) return process_file(task, plan, action, write, buffers, run);
    auto claim = plan.root->check(task.output, write, task.dev, task.ino);
    if (!claim) {
        if (claim.error() != kOutputExists) return std::unexpected(std::move(claim.error()));
        if (run.options.skip_existing) {
            run.kept = true;
            return {};
        }
        return std::unexpected(FileError(std::move(claim.error()), run.options.exists_hint));
    }
    Outcome done = process_file(task, plan, action, write, buffers, run);
    if (!done) claim->abandon();
    return done;
}

// One task of a worker: its outcome reported, whatever happens to it.
void work_on(const Task& task, const Plan& plan, const Action& action, const RunOptions& options,
             Reporter& reporter, WorkerBuffers& buffers) {
    FileProgress progress(reporter);
    FileNote note;
    bool kept = false;
    Outcome ok;
    reporter.started(task.input);
    try {
        ok = process(task, plan, action, buffers, {options, progress, note, kept});
    } catch (const std::bad_alloc&) {
        ok = fail("out of memory");
    } catch (const std::exception& e) {
        ok = fail(e.what());
    }
    reporter.ended(task.input);
    buffers.input.release(kKeptBuffer);
    buffers.output.release(kKeptBuffer);
    if (kept) {
        if (options.results) options.results->record_skipped(task.input);
        reporter.kept(task.size);
        return;
    }
    if (options.results) options.results->record(task.input, ok, note);
    if (ok) {
        // Standard input has no size until it is read.
        reporter.succeeded(task.input, std::max(task.size, progress.counted()), progress.counted(),
                           note);
    } else {
        reporter.skipped_bytes(task.size, progress.counted());
        reporter.failed(task.input, ok.error());
    }
}

// Hands the tasks out to the workers. The plan puts large files first, so
// that no worker is left alone with one at the end; but with every worker on
// a large file nothing finishes for a long while. So, while small files are
// left, one worker keeps to them and they count up beside the large ones.
class TaskQueue {
public:
    TaskQueue(const Plan& plan, std::size_t workers) : plan_(plan), workers_(workers) {
        for (std::size_t i = 0; i < plan.tasks.size(); ++i) {
            (is_large(plan.tasks[i]) ? large_ : small_).push_back(i);
        }
    }
    // The next task, or null once none is left; `done` with the one before.
    const Task* next(const Task* done) {
        const std::lock_guard lock(mutex_);
        if (done != nullptr && is_large(*done)) --large_running_;
        const bool small_left = next_small_ < small_.size();
        const bool large_left = next_large_ < large_.size();
        const bool room_for_large = !small_left || workers_ == 1 || large_running_ + 1 < workers_;
        if (large_left && room_for_large) {
            ++large_running_;
            return &plan_.tasks[large_[next_large_++]];
        }
        if (small_left) return &plan_.tasks[small_[next_small_++]];
        return nullptr;
    }

private:
    static bool is_large(const Task& task) noexcept { return task.size > kWholeFileLimit; }

    const Plan& plan_;
    std::size_t workers_;
    std::mutex mutex_;
    std::vector<std::size_t> large_, small_;
    std::size_t next_large_ = 0, next_small_ = 0, large_running_ = 0;
};

}  // namespace

std::size_t run(const Plan& plan, const Action& action, const RunOptions& options) {
    Reporter reporter(plan, options.quiet, options.verb);
    // A signal that stops the run still gets a summary of what was done.
    const StopReport stop_report([&reporter] { reporter.interrupted(); });
    for (const Refusal& refusal : plan.refused) {
        reporter.failed(refusal.path, refusal.message);
        if (options.results) options.results->record(refusal.path, fail(refusal.message));
    }

    const std::size_t threads =
        std::max<std::size_t>(1, std::min<std::size_t>(options.jobs, plan.tasks.size()));
    TaskQueue queue(plan, threads);
    const auto work = [&] {
        WorkerBuffers buffers;
        for (const Task* taken = queue.next(nullptr); taken != nullptr;
             taken = queue.next(taken)) {
            work_on(*taken, plan, action, options, reporter, buffers);
        }
    };

    {
        // A limit on threads (ulimit -u) may refuse any of them: the run goes
        // on without the status line, and with the workers that started.
        const auto status = try_start([&](const std::stop_token& stop) {
            std::mutex m;
            std::condition_variable_any wake;
            std::unique_lock lock(m);
            while (!stop.stop_requested()) {
                reporter.tick();
                wake.wait_for(lock, stop, std::chrono::milliseconds(250), [] { return false; });
            }
        });
        std::vector<std::jthread> workers;
        workers.reserve(threads);
        for (std::size_t t = 1; t < threads; ++t) {
            auto worker = try_start(work);
            if (!worker) break;
            workers.push_back(std::move(*worker));
        }
        work();  // this thread is one of the workers, so there is always one
    }  // joins the workers, then stops the status line
    reporter.finish();
    return reporter.failures();
}

}  // namespace vesk::cli
