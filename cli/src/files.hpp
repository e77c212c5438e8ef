#pragma once
// File handling of the vesk command: reading inputs straight into the buffer
// the core reads, and writing outputs so that a reader never sees half a file
// and nothing already there is lost.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "vesk_file/util/bytes.hpp"
#include "vesk_file/util/result.hpp"

namespace vesk::cli {

// An owned descriptor, closed on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    ~Fd();
    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// "what: strerror(errno)" for the current errno.
std::string os_error(std::string_view what);

// A buffer that a file is read straight into, or that an action writes its
// output straight into. It is not cleared before it is filled, and its memory
// is kept from one file to the next, so a worker faults its pages in once
// rather than once per file.
class RawBuffer {
public:
    // Room for `size` bytes, uninitialised. Throws std::bad_alloc.
    std::span<std::uint8_t> resize_for_overwrite(std::size_t size) {
        bytes_ = Bytes();
        adopted_ = false;
        if (size > capacity_) {
            data_.reset();
            capacity_ = 0;
            data_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
            capacity_ = size;
        }
        size_ = size;
        return {data_.get(), size};
    }

    // Holds `bytes` instead: an input of unknown size, or an output the
    // action built in a buffer of its own.
    void adopt(Bytes&& bytes) noexcept {
        bytes_ = std::move(bytes);
        adopted_ = true;
    }

    ByteView view() const noexcept {
        return adopted_ ? ByteView(bytes_) : ByteView(data_.get(), size_);
    }

    // Between files: drops the contents, and the memory when it is above `limit`.
    void release(std::size_t limit) noexcept {
        bytes_ = Bytes();
        adopted_ = false;
        size_ = 0;
        if (capacity_ > limit) {
            data_.reset();
            capacity_ = 0;
        }
    }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
    Bytes bytes_;
    bool adopted_ = false;
};

// The whole of `path` (standard input for "-"), read into `buffer`, which
// the action then reads in place. Returns the bytes read.
Result<ByteView> read_input(const std::string& path, RawBuffer& buffer);

// A private key or certificate, wiped when released.
Result<SecretBytes> read_secret(const std::string& path);

// The file mode new outputs get: 0666 less the process umask. Call once,
// before any thread starts (reading the umask changes it for a moment).
void capture_umask();

struct WriteOptions {
    bool force = false;  // replace an existing output
    bool sync = false;   // fsync the output before it gets its name
};

// The identities (device, inode) of every input of a run.
using InputIds = std::set<std::pair<dev_t, ino_t>>;

class TemporaryGuard;
class OutputRoot;

// An output being written: an unnamed file in its final directory, which
// vanishes with its descriptor, however the process ends, unless committed.
// Where the file system has no unnamed files, a private temporary beside its
// final name instead, removed when this is destroyed unless it was
// committed, and by the signal cleanup if the process is stopped meanwhile.
class PendingOutput {
public:
    PendingOutput(PendingOutput&&) noexcept;
    PendingOutput& operator=(PendingOutput&&) noexcept;
    ~PendingOutput();

    // Appends `data` at the current end.
    Result<void> write(ByteView data);
    // Writes `data` at `offset`, over bytes written before.
    Result<void> write_at(ByteView data, std::uint64_t offset);
    // Flushes when asked, gives the file its usual mode and its final name;
    // without `force` an entry that appeared meanwhile is kept and the
    // temporary dropped.
    Result<void> commit(const WriteOptions& options);
    // The directory the output goes to, for private scratch files on the
    // same file system.
    int directory() const noexcept { return parent_.get(); }

private:
    friend class OutputRoot;
    // `temp` empty and no guard: `out` is an unnamed file.
    PendingOutput(const OutputRoot& root, Fd parent, std::string leaf, std::string temp, Fd out,
                  std::unique_ptr<TemporaryGuard> guard) noexcept;
    // Links the unnamed file to its final name, or with `force` to a hidden
    // one for commit_named's rename.
    Result<void> commit_unnamed(const WriteOptions& options);
    // Closes the file under its hidden name and renames it into place.
    Result<void> commit_named(const WriteOptions& options);
    const OutputRoot* root_;  // the rules of replacing, for the rename; outlives this
    Fd parent_;  // outlives the guard, which removes the temporary through it
    std::string leaf_;
    std::string temp_;
    Fd out_;
    std::unique_ptr<TemporaryGuard> guard_;
};

// Where outputs go: a directory opened once, under which relative paths are
// created without following symbolic links.
class OutputRoot {
public:
    // Opens (and creates when missing) the directory `path`.
    static Result<OutputRoot> open_dir(const std::string& path);
    // The directory that holds the single output file `path`; the file's
    // own name becomes the relative path of its one output.
    static Result<OutputRoot> for_file(const std::string& path, std::string& name);

    // Checks that `relative` may be written: its directories exist or can be
    // made (never through a symbolic link), and an existing entry is refused
    // unless `force`, and always when it is the input itself (`input_dev`,
    // `input_ino`; zero when the input is standard input), any other input
    // of the run (see guard_inputs) or anything but a regular file.
    Result<void> check(const std::string& relative, const WriteOptions& options,
                       dev_t input_dev, ino_t input_ino) const;

    // Every input of the run: check and write refuse to replace any of them,
    // whichever input's output lands on it.
    void guard_inputs(InputIds inputs) {
        inputs_ = std::make_shared<const InputIds>(std::move(inputs));
    }

    // Whether `st` describes this output directory itself.
    bool is_root(const struct stat& st) const noexcept;

    // Writes `data` to a new temporary file beside `relative`, then gives it
    // that name. On any failure the temporary is dropped and nothing else
    // changes; without `force` an entry that appeared meanwhile is kept.
    Result<void> write(const std::string& relative, ByteView data,
                       const WriteOptions& options) const;

    // A new temporary file in the directory of `relative` (see
    // PendingOutput), for an output written piece by piece and then committed.
    Result<PendingOutput> create(const std::string& relative) const;

private:
    friend class PendingOutput;  // re-checks the replacing rules before its rename
    explicit OutputRoot(Fd dir) noexcept : dir_(std::move(dir)) {}
    // The directory holding `relative`, made when missing; `leaf` gets the name.
    Result<Fd> parent_of(const std::string& relative, std::string& leaf) const;
    // Whether an existing `leaf` in `parent` may be replaced: never an input
    // of the run nor anything but a regular file, and only with `force`.
    // Nothing there passes.
    Result<void> may_replace(int parent, const std::string& leaf, bool force) const;
    Fd dir_;
    std::shared_ptr<const InputIds> inputs_;
};

// Writes all of `data` to `fd`, however many calls it takes.
Result<void> write_all(int fd, ByteView data, std::string_view what = "write");

// Writes all of `data` to standard output.
Result<void> write_stdout(ByteView data);

// A private file with no name (O_TMPFILE in `dir`, else created 0600 in
// $TMPDIR and unlinked at once), gone when its descriptor is closed or the
// process ends. `dir` < 0: $TMPDIR (or /tmp).
Result<Fd> create_unnamed(int dir);

// True once SIGINT, SIGTERM or SIGHUP arrived: long actions stop early.
bool stop_requested() noexcept;

// Removes the temporary outputs in progress when SIGINT, SIGTERM or SIGHUP
// arrives, then ends the process as that signal would. Call once, before
// any thread starts.
void install_signal_cleanup();

// For a vesk that another program drives: when that program ends, however it
// ends, vesk gets SIGTERM and stops as above, removing its temporaries; a
// write to a pipe it no longer reads fails rather than ending vesk at once.
// Call after install_signal_cleanup, before any worker starts.
void stop_with_parent();

}  // namespace vesk::cli
