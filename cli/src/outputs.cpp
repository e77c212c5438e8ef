#include "outputs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "hex.hpp"
#include "names.hpp"
#include "vesk_file/util/random.hpp"

namespace vesk::cli {
namespace {

mode_t g_file_mode = 0644;

constexpr std::string_view kCannotWrite = "cannot write the output";

std::string random_suffix() {
    std::array<std::uint8_t, 6> bytes{};
    if (!random_bytes(bytes)) {
        // Uniqueness, not secrecy, is what matters here; O_EXCL catches a clash.
        const auto now = static_cast<std::uint64_t>(::getpid()) ^
                         std::hash<std::thread::id>{}(std::this_thread::get_id());
        std::memcpy(bytes.data(), &now, bytes.size());
    }
    return hex(bytes);
}

}  // namespace

void capture_umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    g_file_mode = 0666 & ~mask;
}

Result<OutputRoot> OutputRoot::open_dir(const std::string& path, bool create) {
    if (create && ::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
        return fail(os_error("cannot create " + shown(path)));
    }
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() && !(errno == ENOENT && !create)) {
        return fail(os_error("cannot open " + shown(path)));
    }
    return OutputRoot(std::move(dir));
}

Result<OutputRoot> OutputRoot::for_file(const std::string& path, std::string& name) {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return fail("not a file name: " + shown(path));
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return fail(os_error("cannot open " + shown(dir)));
    return OutputRoot(std::move(fd));
}

Result<Fd> OutputRoot::parent_of(const std::string& relative, std::string& leaf,
                                 DirectoryClaim* claim, bool remake) const {
    Fd current(::dup(dir_.get()));
    if (!current.valid()) return fail(os_error("dup"));
    std::unique_lock<std::mutex> lock;
    if (claim != nullptr) lock = std::unique_lock(directories_->mutex);
    std::size_t start = 0;
    std::string held;
    for (;;) {
        const auto slash = relative.find('/', start);
        if (slash == std::string::npos) break;
        const std::string part = relative.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return fail("refusing a path with ..");
        held += (held.empty() ? "" : "/") + part;
        if (claim != nullptr) {
            ++directories_->holders[held];
            claim->held_.push_back(held);
        }
        VESK_ASSIGN_OR_RETURN(current, enter(current.get(), part, claim != nullptr ? &held : nullptr,
                                             claim != nullptr || remake));
    }
    leaf = relative.substr(start);
    if (leaf.empty() || leaf == "." || leaf == "..") {
        return fail("not a file name: " + shown(relative));
    }
    return current;
}

Result<Fd> OutputRoot::enter(int parent, const std::string& part, const std::string* made_as,
                             bool make) const {
    // Another vesk writing into the same tree removes the empty directories
    // it made for a file that failed, and may do so between our mkdir and our
    // open: the directory is made again, a few times at most.
    for (int attempt = 0;; ++attempt) {
        if (make) {
            if (::mkdirat(parent, part.c_str(), 0777) == 0) {
                if (made_as != nullptr) directories_->made.insert(*made_as);
            } else if (errno != EEXIST) {
                return fail(os_error("cannot create directory " + shown(part)));
            }
        }
        // Never through a symbolic link: the tree stays under the output directory.
        Fd next(::openat(parent, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.valid()) return next;
        if (!make || errno != ENOENT || attempt == kRemakes) {
            return fail(os_error("cannot open directory " + shown(part)));
        }
    }
}

bool OutputRoot::remove_directory(const std::string& relative) const noexcept {
    std::string leaf;
    auto parent = parent_of(relative, leaf);
    return parent && ::unlinkat(parent->get(), leaf.c_str(), AT_REMOVEDIR) == 0;
}

DirectoryClaim::DirectoryClaim(DirectoryClaim&& other) noexcept
    : root_(other.root_), held_(std::move(other.held_)) {
    other.held_.clear();
}

DirectoryClaim::~DirectoryClaim() { release(false); }

void DirectoryClaim::abandon() noexcept { release(true); }

void DirectoryClaim::release(bool remove) noexcept {
    if (held_.empty()) return;
    OutputRoot::Directories& dirs = *root_->directories_;
    const std::lock_guard lock(dirs.mutex);
    // Innermost first, so that an emptied directory empties its parent.
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
        const auto holders = dirs.holders.find(*it);
        if (holders != dirs.holders.end() && --holders->second == 0) dirs.holders.erase(holders);
        const bool unheld = !dirs.holders.contains(*it);
        if (remove && unheld && dirs.made.contains(*it) && root_->remove_directory(*it)) {
            dirs.made.erase(*it);
        }
    }
    held_.clear();
}

bool OutputRoot::is_root(const struct stat& st) const noexcept {
    struct stat own{};
    return ::fstat(dir_.get(), &own) == 0 && own.st_dev == st.st_dev && own.st_ino == st.st_ino;
}

Result<void> OutputRoot::may_replace(int parent, const std::string& leaf, bool force) const {
    struct stat st{};
    if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return fail(os_error("cannot examine the output"));
    }
    if (inputs_ && inputs_->contains({st.st_dev, st.st_ino})) {
        return fail("the output would replace another input of this run");
    }
    if (read_) {
        for (const ReadFile& file : *read_) {
            if (file.dev == st.st_dev && file.ino == st.st_ino) {
                return fail("the output would replace " + file.role + " of this run");
            }
        }
    }
    // A rename over a device node or a FIFO would take its place for every
    // other user of it; a directory or a link is not an earlier output.
    if (!S_ISREG(st.st_mode)) {
        return fail(std::string("the output exists and is ") + kind_of(st.st_mode) +
                    ": only a regular file is replaced, even with --force");
    }
    if (!force) return fail(kOutputExists);
    return {};
}

Result<DirectoryClaim> OutputRoot::check(const std::string& relative, const WriteOptions& options,
                                         dev_t input_dev, ino_t input_ino) const {
    DirectoryClaim claim(*this);
    std::string leaf;
    auto parent = parent_of(relative, leaf, &claim);
    auto refuse = [&](std::string message) {
        claim.abandon();
        return std::unexpected(std::move(message));
    };
    if (!parent) return refuse(std::move(parent.error()));
    struct stat st{};
    if (::fstatat(parent->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return claim;
        return refuse(os_error("cannot examine the output"));
    }
    if (input_ino != 0 && st.st_dev == input_dev && st.st_ino == input_ino) {
        return refuse("the output would replace the input");
    }
    if (auto ok = may_replace(parent->get(), leaf, options.force); !ok) {
        return refuse(std::move(ok.error()));
    }
    return claim;
}

namespace {

// A hidden name beside `leaf` in `parent`, made by `make` (which returns
// false with errno set) and registered under the registry's lock, so a
// signal either finds the name registered or the work already stopped.
// EEXIST from `make` tries another name.
template <class Make>
Result<std::unique_ptr<TemporaryGuard>> hidden_name(int parent, const std::string& leaf,
                                                    std::string& temp, Make make) {
    // Short enough for any file system.
    static constexpr std::size_t kMaxStem = 200;
    std::string stem(".");
    stem.append(leaf, 0, kMaxStem).append(".vesk-");
    for (int attempt = 0; attempt < 16; ++attempt) {
        temp = stem;
        temp.append(random_suffix());
        VESK_ASSIGN_OR_RETURN(auto guard, make_registered(parent, temp, [&] { return make(temp); }));
        if (guard) return guard;
        if (errno != EEXIST) return fail(os_error("cannot create a temporary file"));
    }
    return fail("cannot create a temporary file: too many name clashes");
}

// The name under which the kernel reaches an open descriptor's file, for
// linkat: an unprivileged process cannot link a descriptor itself
// (AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH), but may link this.
std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

Result<PendingOutput> OutputRoot::create(const std::string& relative) const {
    std::string leaf;
    Fd parent_fd;
    // An output in progress has no name at all, so whatever ends the process,
    // SIGKILL included, nothing of it stays behind; commit names it when whole.
    // Without /proc it could never get its name: the named temporary below.
    static const bool proc_mounted = ::access("/proc/self/fd", X_OK) == 0;
    Fd out;
    for (int attempt = 0;; ++attempt) {
        VESK_ASSIGN_OR_RETURN(parent_fd, parent_of(relative, leaf, nullptr, true));
        if (!proc_mounted) break;
        out = Fd(::openat(parent_fd.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (out.valid()) {
            return PendingOutput(*this, std::move(parent_fd), relative, std::move(leaf),
                                 std::string(), std::move(out), nullptr);
        }
        // The directory, open but empty, was removed by another run meanwhile.
        if (errno == ENOENT && attempt < kRemakes) continue;
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            return fail(os_error("cannot create a temporary file"));
        }
        break;
    }
    const int parent = parent_fd.get();

    // File systems without O_TMPFILE (NFS, older kernels): a private named
    // temporary beside the output, removed on failure and on SIGINT, SIGTERM
    // or SIGHUP; only SIGKILL can leave it behind.
    std::string temp;
    auto guard = hidden_name(parent, leaf, temp, [&](const std::string& name) {
        out = Fd(::openat(parent, name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        return out.valid();
    });
    if (!guard) return std::unexpected(guard.error());
    return PendingOutput(*this, std::move(parent_fd), relative, std::move(leaf), std::move(temp),
                         std::move(out), std::move(*guard));
}

Result<void> OutputRoot::write(const std::string& relative, ByteView data,
                               const WriteOptions& options) const {
    auto pending = create(relative);
    if (!pending) return std::unexpected(pending.error());
    if (auto ok = pending->write(data); !ok) return ok;
    return pending->commit(options);
}

PendingOutput::PendingOutput(const OutputRoot& root, Fd parent, std::string relative,
                             std::string leaf, std::string temp, Fd out,
                             std::unique_ptr<TemporaryGuard> guard) noexcept
    : root_(&root),
      parent_(std::move(parent)),
      relative_(std::move(relative)),
      leaf_(std::move(leaf)),
      temp_(std::move(temp)),
      out_(std::move(out)),
      guard_(std::move(guard)) {}

PendingOutput::PendingOutput(PendingOutput&&) noexcept = default;

PendingOutput& PendingOutput::operator=(PendingOutput&& other) noexcept {
    if (this != &other) {
        guard_.reset();  // the old temporary goes while its directory is open
        root_ = other.root_;
        parent_ = std::move(other.parent_);
        relative_ = std::move(other.relative_);
        leaf_ = std::move(other.leaf_);
        temp_ = std::move(other.temp_);
        out_ = std::move(other.out_);
        guard_ = std::move(other.guard_);
    }
    return *this;
}

PendingOutput::~PendingOutput() {
    guard_.reset();  // before the directory it names the temporary in is closed
}

Result<void> PendingOutput::write(ByteView data) {
    return write_all(out_.get(), data, kCannotWrite);
}

Result<void> PendingOutput::write_at(ByteView data, std::uint64_t offset) {
    return pwrite_all(out_.get(), data, offset, kCannotWrite);
}

Result<void> PendingOutput::commit(const WriteOptions& options) {
    if (options.sync && ::fsync(out_.get()) != 0) return fail(os_error("fsync"));
    // Private while incomplete; once whole, no wider than the input, the
    // umask, and the file it replaces allow.
    mode_t mode = g_file_mode & options.mode & 0666;
    if (options.force) {
        struct stat old{};
        if (::fstatat(parent_.get(), leaf_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(old.st_mode)) {
            mode &= old.st_mode;
        }
    }
    if (::fchmod(out_.get(), mode) != 0) return fail(os_error("chmod"));
    VESK_TRY(temp_.empty() ? commit_unnamed(options) : commit_named(options));
    // The new name itself lasts a crash only once its directory is flushed.
    if (options.sync && ::fsync(parent_.get()) != 0) return fail(os_error("fsync"));
    return {};
}

Result<void> PendingOutput::commit_unnamed(const WriteOptions& options) {
    const std::string self = proc_fd_path(out_.get());
    if (options.force) {
        const int parent = parent_.get();
        // Replacing takes a rename, which needs a name: a hidden one for the
        // moment between link and rename, removed on failure or a signal.
        std::string temp;
        auto guard = hidden_name(parent, leaf_, temp, [&](const std::string& name) {
            return ::linkat(AT_FDCWD, self.c_str(), parent, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
        });
        if (!guard) return std::unexpected(guard.error());
        temp_ = std::move(temp);
        guard_ = std::move(*guard);
        // The hidden name is on the file now; the rest is a named temporary's.
        return commit_named(options);
    }
    // close reports the write errors that only show at the end (NFS, FUSE,
    // quotas), but the unnamed file must stay open until it has a name. Those
    // errors come from the flush every close of a descriptor does, not only
    // the last: closing a duplicate flushes now, before the name appears.
    Fd twin(::dup(out_.get()));
    if (!twin.valid()) return fail(os_error("dup"));
    if (::close(twin.release()) != 0) return fail(os_error("close"));
    for (int attempt = 0;
         ::linkat(AT_FDCWD, self.c_str(), parent_.get(), leaf_.c_str(), AT_SYMLINK_FOLLOW) != 0;
         ++attempt) {
        if (errno == EEXIST) return fail(kOutputExists);
        if (errno != ENOENT || attempt == OutputRoot::kRemakes) {
            return fail(os_error("cannot link into place"));
        }
        // An unnamed file leaves its directory empty, so another run may have
        // removed it while this one was written: the directory is made again.
        std::string leaf;
        VESK_ASSIGN_OR_RETURN(parent_, root_->parent_of(relative_, leaf, nullptr, true));
    }
    const int parent = parent_.get();
    // Nothing was written since that flush, so this close has nothing left to
    // report; should it fail all the same, the file is not claimed as done.
    struct stat own{};
    const bool known = ::fstat(out_.get(), &own) == 0;
    if (::close(out_.release()) != 0) {
        const std::string message = os_error("close");
        struct stat there{};
        if (known && ::fstatat(parent, leaf_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            there.st_dev == own.st_dev && there.st_ino == own.st_ino) {
            ::unlinkat(parent, leaf_.c_str(), 0);
        }
        return fail(message);
    }
    return {};
}

Result<void> PendingOutput::commit_named(const WriteOptions& options) {
    const int parent = parent_.get();
    const char* temp = temp_.c_str();
    const char* leaf = leaf_.c_str();
    // close reports the write errors that only show at the end (NFS, quotas);
    // the file is still under its hidden name, removed on failure.
    if (::close(out_.release()) != 0) return fail(os_error("close"));

    if (options.force) {
        // Again just before the rename: the entry may have changed since check.
        if (auto ok = root_->may_replace(parent, leaf_, true); !ok) return ok;
        if (::renameat(parent, temp, parent, leaf) != 0) {
            return fail(os_error("cannot rename into place"));
        }
    } else if (::renameat2(parent, temp, parent, leaf, RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) return fail(kOutputExists);
        if (errno != EINVAL && errno != ENOSYS) return fail(os_error("cannot rename into place"));
        // File systems without RENAME_NOREPLACE: a hard link refuses an existing name too.
        if (::linkat(parent, temp, parent, leaf, 0) != 0) {
            if (errno == EEXIST) return fail(kOutputExists);
            return fail(os_error("cannot link into place"));
        }
        return {};  // the guard removes the temporary name
    }
    guard_->keep();
    return {};
}

Result<void> write_stdout(ByteView data) {
    if (auto ok = write_all(STDOUT_FILENO, data); !ok) return fail("standard output: ", ok.error());
    return {};
}

Result<Fd> create_unnamed(int dir) {
    const char* env = std::getenv("TMPDIR");
    const std::string tmpdir = env != nullptr && *env != '\0' ? env : "/tmp";
    if (dir >= 0) {
        Fd fd(::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (fd.valid()) return fd;
    }
    Fd fd(::open(tmpdir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd.valid()) return fd;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return fail(os_error("cannot create a temporary file in " + shown(tmpdir)));
    }
    // No O_TMPFILE here: a name that lives only under the registry's lock, so
    // a signal never finds it.
    std::string name = tmpdir + "/.vesk-spool-XXXXXX";
    VESK_TRY(while_no_cleanup([&] {
        fd = Fd(::mkostemp(name.data(), O_CLOEXEC));
        if (fd.valid()) ::unlink(name.c_str());
    }));
    if (!fd.valid()) return fail(os_error("cannot create a temporary file in " + shown(tmpdir)));
    return fd;
}

}  // namespace vesk::cli
