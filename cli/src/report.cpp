#include "report.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "names.hpp"

namespace vesk::cli {
namespace {

std::string human(double bytes) {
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

double rate(std::uint64_t bytes, double seconds) {
    return seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0;
}

}  // namespace

std::string FileError::text() const {
    if (hint.empty()) return message;
    std::string all = message;
    all.append("\n").append(hint);
    return all;
}

Reporter::Reporter(const Plan& plan, bool quiet, std::string verb)
    : total_files_(plan.tasks.size() + plan.refused.size()),
      live_(!quiet && ::isatty(STDERR_FILENO) != 0),
      quiet_(quiet),
      verb_(std::move(verb)),
      skipped_(plan.skipped_files),
      not_regular_(plan.not_regular.size()),
      start_(Clock::now()) {
    for (const Task& task : plan.tasks) {
        total_bytes_ += task.size;
        unsized_ = unsized_ || task.standard_input;
    }
}

void Reporter::failed(const std::string& path, const FileError& error) {
    const std::lock_guard lock(mutex_);
    ++failed_;
    clear_line();
    // A name or message could hold bytes that drive the terminal.
    std::fprintf(stderr, "%s: %s\n", shown(path).c_str(), printable(error.text(), true).c_str());
    draw();
}

void Reporter::succeeded(std::uint64_t bytes, std::uint64_t counted) {
    const std::lock_guard lock(mutex_);
    ++succeeded_;
    bytes_done_ += bytes - std::min(bytes, counted);
    bytes_succeeded_ += bytes;
}

void Reporter::skipped_bytes(std::uint64_t bytes, std::uint64_t counted) {
    const std::lock_guard lock(mutex_);
    bytes_done_ += bytes - std::min(bytes, counted);
}

void Reporter::advanced(std::uint64_t bytes) {
    const std::lock_guard lock(mutex_);
    bytes_done_ += bytes;
}

void Reporter::tick() {
    const std::lock_guard lock(mutex_);
    clear_line();
    draw();
}

void Reporter::finish() {
    const std::lock_guard lock(mutex_);
    clear_line();
    live_ = false;
    if (quiet_) return;
    const double seconds = elapsed();
    std::fprintf(stderr, "vesk: %s %zu of %zu files (%s) in %.1f s, %s/s", verb_.c_str(),
                 succeeded_, total_files_, human(static_cast<double>(bytes_succeeded_)).c_str(),
                 seconds, human(rate(bytes_succeeded_, seconds)).c_str());
    if (failed_ != 0) std::fprintf(stderr, "; %zu failed", failed_);
    if (skipped_ != 0) std::fprintf(stderr, "; %zu skipped in the output directory", skipped_);
    if (not_regular_ != 0) std::fprintf(stderr, "; %zu skipped (not regular files)", not_regular_);
    std::fputs("\n", stderr);
}

std::size_t Reporter::failures() const {
    const std::lock_guard lock(mutex_);
    return failed_;
}

double Reporter::elapsed() const {
    return std::chrono::duration<double>(Clock::now() - start_).count();
}

void Reporter::clear_line() {
    if (live_) std::fputs("\r\033[K", stderr);
}

void Reporter::draw() {
    if (!live_) return;
    const double speed = rate(bytes_done_, elapsed());
    if (unsized_) {  // standard input: no total, no time left
        std::fprintf(stderr, "vesk: %zu/%zu files, %s, %s/s", succeeded_ + failed_, total_files_,
                     human(static_cast<double>(bytes_done_)).c_str(), human(speed).c_str());
        std::fflush(stderr);
        return;
    }
    std::string left = "?";
    if (speed > 0) {
        const auto remaining = static_cast<long>(
            static_cast<double>(total_bytes_ - std::min(bytes_done_, total_bytes_)) / speed);
        char text[32];
        std::snprintf(text, sizeof text, "%ld:%02ld", remaining / 60, remaining % 60);
        left = text;
    }
    std::fprintf(stderr, "vesk: %zu/%zu files, %s of %s, %s/s, %s left", succeeded_ + failed_,
                 total_files_, human(static_cast<double>(bytes_done_)).c_str(),
                 human(static_cast<double>(total_bytes_)).c_str(), human(speed).c_str(),
                 left.c_str());
    std::fflush(stderr);
}

Result<ResultLog> ResultLog::open(const std::string& path, std::span<const ReadFile> read) {
    if (path == "-") return ResultLog(Fd(::dup(STDOUT_FILENO)));
    // Emptied only once it is known to be none of the files the run reads:
    // by its identity, so that no link or second name gets past.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid()) return fail(os_error("cannot open " + shown(path)));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail(os_error("cannot examine " + shown(path)));
    for (const ReadFile& file : read) {
        if (file.dev == st.st_dev && file.ino == st.st_ino) {
            return fail("the results file " + shown(path) + " is " + file.role +
                        " of this run: give --results another file");
        }
    }
    if (S_ISREG(st.st_mode) && ::ftruncate(fd.get(), 0) != 0) {
        return fail(os_error("cannot empty " + shown(path)));
    }
    return ResultLog(std::move(fd));
}

void ResultLog::record(const std::string& input, const Outcome& outcome) {
    std::string entry = input;
    entry.push_back('\0');
    entry.append(outcome ? "ok" : "failed").push_back('\0');
    if (!outcome) entry.append(outcome.error().text());
    entry.push_back('\0');
    const std::lock_guard lock(*mutex_);
    if (broken_) return;
    if (auto ok = write_all(fd_.get(), as_bytes(entry)); !ok) {
        broken_ = true;  // the reader is gone; the files themselves go on
        std::fprintf(stderr, "vesk: cannot write the results: %s\n", ok.error().c_str());
    }
}

}  // namespace vesk::cli
