#include "life.hpp"

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

namespace vesk::cli {
namespace {

// The temporary files being written, so a signal can remove them. Leaked on
// purpose: the signal thread may still use it while the process exits.
struct Temporaries {
    std::mutex mutex;
    std::list<std::pair<int, std::string>> entries;  // directory fd, name
    bool stopping = false;
    std::function<void()> report;  // the run's summary, when a run is on
};

Temporaries& temporaries() {
    static auto* registry = new Temporaries();  // NOLINT(cppcoreguidelines-owning-memory)
    return *registry;
}

// Set by the signal thread, read by every worker between pieces.
std::atomic<bool> g_stop{false};

// Takes one of the signals, removes every registered temporary and ends the
// process as that signal would, so the caller sees the usual status.
[[noreturn]] void clean_up_and_end(int signal) {
    Temporaries& t = temporaries();
    g_stop.store(true, std::memory_order_relaxed);
    t.mutex.lock();  // kept: no worker registers or renames any more
    t.stopping = true;
    for (const auto& [dir, name] : t.entries) ::unlinkat(dir, name.c_str(), 0);
    std::fputs("\n", stderr);
    if (t.report) t.report();
    // SIGQUIT would dump a core, with the keys of the run in it: the run
    // stopped and cleaned up as for any other of these signals, nothing of it
    // stays behind.
    ::prctl(PR_SET_DUMPABLE, 0);
    std::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

}  // namespace

TemporaryGuard::~TemporaryGuard() {
    Temporaries& t = temporaries();
    const std::lock_guard lock(t.mutex);
    if (!kept_) ::unlinkat(dir_, entry_->second.c_str(), 0);
    t.entries.erase(entry_);
}

Result<std::unique_ptr<TemporaryGuard>> make_registered(int dir, const std::string& name,
                                                        const std::function<bool()>& make) {
    Temporaries& t = temporaries();
    const std::lock_guard lock(t.mutex);
    if (t.stopping) return fail("interrupted");
    if (!make()) return nullptr;
    auto entry = t.entries.emplace(t.entries.end(), dir, name);
    return std::make_unique<TemporaryGuard>(dir, entry);
}

Result<void> while_no_cleanup(const std::function<void()>& make) {
    Temporaries& t = temporaries();
    const std::lock_guard lock(t.mutex);
    if (t.stopping) return fail("interrupted");
    make();
    return {};
}

StopReport::StopReport(std::function<void()> report) {
    Temporaries& t = temporaries();
    const std::lock_guard lock(t.mutex);
    t.report = std::move(report);
}

StopReport::~StopReport() {
    Temporaries& t = temporaries();
    const std::lock_guard lock(t.mutex);
    t.report = nullptr;
}

bool stop_requested() noexcept { return g_stop.load(std::memory_order_relaxed); }

Result<void> install_signal_cleanup() {
    std::signal(SIGXFSZ, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGQUIT);
    // Blocked here, so in every thread started later; one thread takes them.
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &set, &before);
    try {
        std::thread([set] {
            int signal = 0;
            if (sigwait(&set, &signal) != 0) return;
            clean_up_and_end(signal);
        }).detach();
    } catch (const std::system_error& e) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return fail("cannot start a thread: ", e.code().message());
    }
    return {};
}

void stop_with_parent() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have ended before the request took effect.
    if (::getppid() != parent) ::kill(::getpid(), SIGTERM);
}

}  // namespace vesk::cli
