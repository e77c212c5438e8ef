#pragma once
// What a run tells: the status line on a terminal, each failure as it
// happens, the summary at the end, and the outcome of every input for a
// program that drives vesk.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plan.hpp"
#include "posix.hpp"
#include "vesk_file/util/result.hpp"

namespace vesk::cli {

// Why a file failed: the message as the step that failed gave it, and, where
// one helps, a hint to the user, shown on a line of its own after it.
struct FileError {
    std::string message;
    std::string hint = {};

    FileError(std::string text) : message(std::move(text)) {}  // NOLINT(google-explicit-constructor)
    FileError(std::string text, std::string_view advice)
        : message(std::move(text)), hint(advice) {}

    // The message, then the hint on its own line.
    std::string text() const;
};

// A file's outcome: done, or failed with why.
using Outcome = std::expected<void, FileError>;

// What the action tells of a file besides its outcome: for a restore, the
// decoding it chose, and a remark when the choice could have gone the
// other way.
struct FileNote {
    std::string_view decoded_as;  // "utf16be" or "plain"; empty when nothing was decoded
    std::string remark;           // shown on a line of its own after the path
    // The file is to be done again in pieces: held whole, it would take
    // more memory than a worker may (a payload that inflates far).
    bool needs_stream = false;
};

// The lines of `text` each behind `path` (shown as names are), so that every
// line of a message can be found by its path.
std::string with_path(const std::string& path, const std::string& text);

// The status line on a terminal and the summary at the end, both on
// standard error, with failures printed between redraws. Safe to use from
// every worker.
class Reporter {
public:
    // `verb` is "protected" or "restored", for the summary.
    Reporter(const Plan& plan, bool quiet, std::string verb);

    void failed(const std::string& path, const FileError& error);
    // `counted` of the file's `bytes` were already shown as they went by.
    void succeeded(const std::string& path, std::uint64_t bytes, std::uint64_t counted,
                   const FileNote& note);
    void skipped_bytes(std::uint64_t bytes, std::uint64_t counted);
    // A file left as it was because its output exists (--skip-existing).
    void kept(std::uint64_t bytes);
    // A worker took `path` / is done with it: the status line names a file
    // that keeps a worker long.
    void started(const std::string& path);
    void ended(const std::string& path);
    // Bytes read within a file still in progress.
    void advanced(std::uint64_t bytes);
    // Redraws the status line.
    void tick();
    // Clears the status line and prints the summary, unless quiet.
    void finish();
    // The summary of a run stopped by a signal: what was done until then.
    void interrupted();
    std::size_t failures() const;

private:
    using Clock = std::chrono::steady_clock;

    double elapsed() const;
    void clear_line();
    void draw();
    void summary(const char* lead);
    std::string in_progress() const;

    mutable std::mutex mutex_;
    std::size_t total_files_;
    std::uint64_t total_bytes_ = 0;
    bool unsized_ = false;
    std::size_t succeeded_ = 0;
    std::size_t failed_ = 0;
    std::uint64_t bytes_done_ = 0;  // failed files included, for the time left
    std::uint64_t bytes_succeeded_ = 0;
    bool live_;
    bool quiet_;
    std::string verb_;
    std::size_t skipped_;
    std::size_t not_regular_;
    std::size_t kept_ = 0;
    bool summarised_ = false;
    std::size_t as_plain_ = 0, as_utf16be_ = 0;
    struct Working {
        std::string path;
        Clock::time_point since;
    };
    std::vector<Working> working_;
    Clock::time_point start_;
};

// One record per input for the program that started vesk: the input path,
// then "ok", "failed" or "skipped" (its output exists, --skip-existing),
// then the message, each ending in a NUL byte, so that no name or message can
// be mistaken for another record. The message of an "ok" is empty, or for a
// restore the decoding it chose: "utf16be" or "plain", followed by
// " (ambiguous)" where the bytes read either way.
class ResultLog {
public:
    // Opens `path` for writing (- for standard output), emptied, unless it
    // is one of the files `read` that the run reads: then it fails, naming
    // both, and the file is left as it was.
    static Result<ResultLog> open(const std::string& path, std::span<const ReadFile> read);
    void record(const std::string& input, const Outcome& outcome, const FileNote& note = {});
    void record_skipped(const std::string& input);

private:
    explicit ResultLog(Fd fd) noexcept : fd_(std::move(fd)) {}
    void write(const std::string& input, std::string_view status, std::string_view message);

    Fd fd_;
    std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
    bool broken_ = false;
};

}  // namespace vesk::cli
