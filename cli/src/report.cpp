/*
 * Tells the user and a driving program how a run goes. Workers report to Reporter, which keeps
 * counters and the list of files in work under one mutex and turns them into a status line and a
 * final summary on standard error. The private helpers take no lock themselves: the public methods
 * lock first, and one that prints a message clears the status line before it and draws it again
 * after. ResultLog is separate, with its own descriptor and lock, and writes one NUL-delimited
 * record per input.
 */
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
    // Stops at the last unit, so a huge count stays in TiB: 1536 gives "1.5 KiB", 2048 TiB gives
    // "2048.0 TiB".
    while (bytes >= 1024.0 && unit + 1 < std::size(kUnits)) {
        bytes /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
    return text;
}

// Zero when no time has passed, which avoids the division and which draw() takes as no estimate
// yet.
double rate(std::uint64_t bytes, double seconds) {
    return seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0;
}

// A file in progress this long is named on the status line.
constexpr auto kNamedAfter = std::chrono::seconds(1);
// The longest name the status line shows; longer ones keep their end.
constexpr std::size_t kNameRoom = 40;

}  // namespace

// Splits at each line break and keeps empty lines in the middle: "a\n\nb" gives three prefixed
// lines. An empty text still gives one line, as the check for the end needs `from` past zero.
std::string with_path(const std::string& path, const std::string& text) {
    const std::string name = shown(path);
    std::string all;
    std::size_t from = 0;
    for (;;) {
        const std::size_t end = text.find('\n', from);
        // A message that ends in a line break has no empty line after it.
        if (end == std::string::npos && from == text.size() && from != 0) break;
        all.append(name).append(": ");
        // A name or message could hold bytes that drive the terminal.
        all.append(printable(std::string_view(text).substr(from, end - from), false));
        all.push_back('\n');
        if (end == std::string::npos) break;
        from = end + 1;
    }
    return all;
}

// Because the hint follows a line break, with_path() puts the path before it as well.
std::string FileError::text() const {
    if (hint.empty()) return message;
    std::string all = message;
    all.append("\n").append(hint);
    return all;
}

// Refused inputs count among the files but add nothing to the bytes; skipped and non-regular ones
// are kept apart for the summary. One task on standard input makes the whole total unknown.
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

// Counts the file but no bytes: those come in through skipped_bytes(), so that the time left still
// moves on.
void Reporter::failed(const std::string& path, const FileError& error) {
    const std::lock_guard lock(mutex_);
    ++failed_;
    clear_line();
    std::fputs(with_path(path, error.text()).c_str(), stderr);
    draw();
}

void Reporter::succeeded(const std::string& path, std::uint64_t bytes, std::uint64_t counted,
                         const FileNote& note) {
    const std::lock_guard lock(mutex_);
    ++succeeded_;
    // Only what advanced() has not yet added: 100 bytes with 60 counted add 40. The min keeps the
    // unsigned difference from wrapping when more was counted than the file's size.
    bytes_done_ += bytes - std::min(bytes, counted);
    bytes_succeeded_ += bytes;
    if (note.decoded_as == "plain") ++as_plain_;
    if (note.decoded_as == "utf16be") ++as_utf16be_;
    if (!note.remark.empty()) {
        clear_line();
        std::fputs(with_path(path, note.remark).c_str(), stderr);
        draw();
    }
}

// The whole size counts as done for the time left, but not as succeeded, so the summary's bytes
// and speed leave it out.
void Reporter::kept(std::uint64_t bytes) {
    const std::lock_guard lock(mutex_);
    ++kept_;
    bytes_done_ += bytes;
}

void Reporter::started(const std::string& path) {
    const std::lock_guard lock(mutex_);
    working_.push_back({path, Clock::now()});
}

// Drops the first entry with this path, one per call; a path that is not listed changes nothing.
void Reporter::ended(const std::string& path) {
    const std::lock_guard lock(mutex_);
    const auto at = std::ranges::find(working_, path, &Working::path);
    if (at != working_.end()) working_.erase(at);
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
    summary("vesk: ");
}

// Takes the mutex and prints through stdio, so it must be called from an ordinary thread, not from
// inside a signal handler.
void Reporter::interrupted() {
    const std::lock_guard lock(mutex_);
    summary("vesk: interrupted: ");
}

void Reporter::summary(const char* lead) {
    clear_line();
    // From here on a late tick() or failed() draws no status line below the summary. It must
    // follow clear_line(), which does nothing once this is false.
    live_ = false;
    if (quiet_ || summarised_) return;
    summarised_ = true;
    const double seconds = elapsed();
    std::fprintf(stderr, "%s%s %zu of %zu files (%s) in %.1f s, %s/s", lead, verb_.c_str(),
                 succeeded_, total_files_, human(static_cast<double>(bytes_succeeded_)).c_str(),
                 seconds, human(rate(bytes_succeeded_, seconds)).c_str());
    // Counts are given only when both decodings occurred; otherwise one word covers every decoded
    // file.
    if (as_plain_ != 0 && as_utf16be_ != 0) {
        std::fprintf(stderr, " (%zu as plain, %zu as UTF-16BE)", as_plain_, as_utf16be_);
    } else if (as_plain_ != 0 || as_utf16be_ != 0) {
        std::fprintf(stderr, " (%s)", as_plain_ != 0 ? "all as plain" : "all as UTF-16BE");
    }
    if (failed_ != 0) std::fprintf(stderr, "; %zu failed", failed_);
    if (kept_ != 0) std::fprintf(stderr, "; %zu skipped: output exists", kept_);
    if (skipped_ != 0) std::fprintf(stderr, "; %zu skipped in the output directory", skipped_);
    if (not_regular_ != 0) std::fprintf(stderr, "; %zu skipped (not regular files)", not_regular_);
    std::fputs("\n", stderr);
    std::fflush(stderr);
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

// Picks the file longest in work. With files at 5 s, 2 s and 0.3 s, the last is passed over and
// the text names the first "and 1 more".
std::string Reporter::in_progress() const {
    const auto now = Clock::now();
    const Working* longest = nullptr;
    std::size_t more = 0;
    for (const Working& w : working_) {
        if (now - w.since < kNamedAfter) continue;
        if (longest == nullptr || w.since < longest->since) longest = &w;
        ++more;
    }
    if (longest == nullptr) return {};
    std::string name = longest->path == "-" ? "standard input" : shown(longest->path);
    // The dots count towards the room: a name of 50 bytes keeps its last 37, 40 in all.
    if (name.size() > kNameRoom) name = "..." + name.substr(name.size() - kNameRoom + 3);
    std::string text = ", working on " + name;
    if (more > 1) text += " and " + std::to_string(more - 1) + " more";
    return text;
}

// Writes no line break, so that clear_line() can wipe the line; callers clear before they draw.
void Reporter::draw() {
    if (!live_) return;
    const std::size_t done = succeeded_ + failed_ + kept_;
    const std::string working = in_progress();
    const double speed = rate(bytes_done_, elapsed());
    if (unsized_) {  // standard input: no total, no time left
        std::fprintf(stderr, "vesk: %zu/%zu files, %s, %s/s%s", done, total_files_,
                     human(static_cast<double>(bytes_done_)).c_str(), human(speed).c_str(),
                     working.c_str());
        std::fflush(stderr);
        return;
    }
    std::string left = "?";
    if (speed > 0) {
        // A file that grew can push the bytes done past the total; the min then gives zero left
        // instead of a wrapped number. 125 seconds show as "2:05".
        const auto remaining = static_cast<long>(
            static_cast<double>(total_bytes_ - std::min(bytes_done_, total_bytes_)) / speed);
        char text[32];
        std::snprintf(text, sizeof text, "%ld:%02ld", remaining / 60, remaining % 60);
        left = text;
    }
    std::fprintf(stderr, "vesk: %zu/%zu files, %s of %s, %s/s, %s left%s", done, total_files_,
                 human(static_cast<double>(bytes_done_)).c_str(),
                 human(static_cast<double>(total_bytes_)).c_str(), human(speed).c_str(),
                 left.c_str(), working.c_str());
    std::fflush(stderr);
}

Result<ResultLog> ResultLog::open(const std::string& path, std::span<const ReadFile> read) {
    // A duplicate gives the log a descriptor of its own, apart from the process's standard output.
    if (path == "-") return ResultLog(Fd(::dup(STDOUT_FILENO)));
    // Emptied only once it is known to be none of the files the run reads:
    // by its identity, so that no link or second name gets past.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid()) return fail(os_error("cannot open " + shown(path)));
    struct stat st{};
    // Asks the open descriptor, not the path, so the identity compared is that of the very file to
    // be emptied.
    if (::fstat(fd.get(), &st) != 0) return fail(os_error("cannot examine " + shown(path)));
    for (const ReadFile& file : read) {
        if (file.dev == st.st_dev && file.ino == st.st_ino) {
            return fail("the results file " + shown(path) + " is " + file.role +
                        " of this run: give --results another file");
        }
    }
    // Pipes and devices have no length to cut, so they are written to as they are.
    if (S_ISREG(st.st_mode) && ::ftruncate(fd.get(), 0) != 0) {
        return fail(os_error("cannot empty " + shown(path)));
    }
    return ResultLog(std::move(fd));
}

void ResultLog::record(const std::string& input, const Outcome& outcome, const FileNote& note) {
    // The core's message alone: hints are for a person at a terminal.
    if (!outcome) return write(input, "failed", outcome.error().message);
    write(input, "ok", note.decoded_as);
}

void ResultLog::record_skipped(const std::string& input) {
    write(input, "skipped", "the output exists");
}

void ResultLog::write(const std::string& input, std::string_view status,
                      std::string_view message) {
    // Built whole before the lock and written under it, so records of different workers never mix.
    // A plain restore of a.txt gives "a.txt", "ok" and "plain", each with its NUL: 15 bytes.
    std::string entry = input;
    entry.push_back('\0');
    entry.append(status).push_back('\0');
    entry.append(message).push_back('\0');
    const std::lock_guard lock(*mutex_);
    // After the first failed write later records are dropped, so the error is told once and no
    // record follows a torn one.
    if (broken_) return;
    if (auto ok = write_all(fd_.get(), as_bytes(entry)); !ok) {
        broken_ = true;  // the reader is gone; the files themselves go on
        std::fprintf(stderr, "vesk: cannot write the results: %s\n", ok.error().c_str());
    }
}

}  // namespace vesk::cli
