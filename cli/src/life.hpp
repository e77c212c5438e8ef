#pragma once
// The process's life: the signals that stop a run, the temporaries they
// remove on the way out, and the end of the program that started vesk.

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include "vesk_file/util/result.hpp"

namespace vesk::cli {

// True once SIGINT, SIGTERM, SIGHUP or SIGQUIT arrived: long actions stop early.
bool stop_requested() noexcept;

// Removes the temporaries registered below when SIGINT, SIGTERM, SIGHUP or
// SIGQUIT arrives, then ends the process as that signal would (SIGQUIT
// without its core), on a thread of its own. SIGXFSZ is ignored, so a write
// past the file size limit fails with its own message (EFBIG) like any other
// failed write. Call once, before any other thread starts. Fails, with the
// signals as they were, when the thread cannot be started (a limit on
// threads): a run could not then be stopped without leaving its temporaries.
Result<void> install_signal_cleanup();

// While it lives, `report` is called when one of those signals ends the
// run, on the signal thread, after the temporaries are gone: the summary of
// what was done until then. One at a time.
class StopReport {
public:
    explicit StopReport(std::function<void()> report);
    StopReport(const StopReport&) = delete;
    StopReport& operator=(const StopReport&) = delete;
    ~StopReport();
};

// For a vesk that another program drives: when that program ends, however it
// ends, vesk gets SIGTERM and stops as above, removing its temporaries; a
// write to a pipe it no longer reads fails rather than ending vesk at once.
// Call after install_signal_cleanup, before any worker starts.
void stop_with_parent();

// A named temporary registered for removal on a signal for as long as it lives.
class TemporaryGuard {
public:
    using Entry = std::list<std::pair<int, std::string>>::iterator;
    // Adopts an entry registered under the registry's lock.
    TemporaryGuard(int dir, Entry entry) noexcept : dir_(dir), entry_(entry) {}
    TemporaryGuard(const TemporaryGuard&) = delete;
    TemporaryGuard& operator=(const TemporaryGuard&) = delete;
    // Removes the name, unless kept, and unregisters it.
    ~TemporaryGuard();
    // The temporary has been renamed into place: nothing to remove.
    void keep() noexcept { kept_ = true; }

private:
    int dir_;
    Entry entry_;
    bool kept_ = false;
};

// Calls `make` under the lock the signal cleanup takes, so that a signal
// finds either nothing made or the name registered. When `make` returns
// true, `name` in `dir` is registered and its guard returned; when it returns
// false, a null guard with errno as `make` left it. Fails with "interrupted"
// once a signal stopped the run.
Result<std::unique_ptr<TemporaryGuard>> make_registered(int dir, const std::string& name,
                                                        const std::function<bool()>& make);

// Calls `make` under the same lock without registering anything: for a name
// that `make` removes before it returns. Fails with "interrupted" as above.
Result<void> while_no_cleanup(const std::function<void()>& make);

}  // namespace vesk::cli
