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

#include "plan.hpp"
#include "posix.hpp"
#include "vesk_file/util/result.hpp"

namespace vesk::cli {

// Why a file failed: the message as the step that failed gave it, and, where
// one helps, a hint to the user, shown on a line of its own after it.
struct FileError {
    std::string message;
    std::string_view hint = {};

    FileError(std::string text) : message(std::move(text)) {}  // NOLINT(google-explicit-constructor)
    FileError(std::string text, std::string_view advice) : message(std::move(text)), hint(advice) {}

    // The message, then the hint on its own line.
    std::string text() const;
};

// A file's outcome: done, or failed with why.
using Outcome = std::expected<void, FileError>;

// The status line on a terminal and the summary at the end, both on
// standard error, with failures printed between redraws. Safe to use from
// every worker.
class Reporter {
public:
    // `verb` is "protected" or "restored", for the summary.
    Reporter(const Plan& plan, bool quiet, std::string verb);

    void failed(const std::string& path, const FileError& error);
    // `counted` of the file's `bytes` were already shown as they went by.
    void succeeded(std::uint64_t bytes, std::uint64_t counted);
    void skipped_bytes(std::uint64_t bytes, std::uint64_t counted);
    // Bytes read within a file still in progress.
    void advanced(std::uint64_t bytes);
    // Redraws the status line.
    void tick();
    // Clears the status line and prints the summary, unless quiet.
    void finish();
    std::size_t failures() const;

private:
    using Clock = std::chrono::steady_clock;

    double elapsed() const;
    void clear_line();
    void draw();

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
    Clock::time_point start_;
};

// One record per input for the program that started vesk: the input path,
// then "ok" or "failed", then the message (empty when ok), each ending in a
// NUL byte, so that no name or message can be mistaken for another record.
class ResultLog {
public:
    // Opens `path` for writing (- for standard output), emptied, unless it
    // is one of the files `read` that the run reads: then it fails, naming
    // both, and the file is left as it was.
    static Result<ResultLog> open(const std::string& path, std::span<const ReadFile> read);
    void record(const std::string& input, const Outcome& outcome);

private:
    explicit ResultLog(Fd fd) noexcept : fd_(std::move(fd)) {}
    Fd fd_;
    std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
    bool broken_ = false;
};

}  // namespace vesk::cli
