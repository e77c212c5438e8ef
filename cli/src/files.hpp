#pragma once
// File handling of the vesk command: reading inputs straight into the buffer
// the core reads, and writing outputs so that a reader never sees half a file
// and nothing already there is lost.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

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

// Bytes in one buffer that is not cleared before it is filled: a file is
// read straight into it, or an action writes its output straight into it.
class RawBuffer {
public:
    RawBuffer() = default;
    // Room for `size` bytes, uninitialised. Throws std::bad_alloc.
    explicit RawBuffer(std::size_t size)
        : data_(std::make_unique_for_overwrite<std::uint8_t[]>(size)), size_(size) {}
    explicit RawBuffer(Bytes bytes) noexcept : bytes_(std::move(bytes)), size_(bytes_.size()) {}

    std::uint8_t* data() noexcept { return data_ ? data_.get() : bytes_.data(); }
    std::size_t size() const noexcept { return size_; }
    ByteView view() const noexcept { return {data_ ? data_.get() : bytes_.data(), size_}; }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    Bytes bytes_;  // when the size was not known in advance
    std::size_t size_ = 0;
};

// The whole of `path` (standard input for "-"), read into one buffer sized
// from the file's length, which the action then reads in place.
Result<RawBuffer> read_input(const std::string& path);

// A private key or certificate, wiped when released.
Result<SecretBytes> read_secret(const std::string& path);

// The file mode new outputs get: 0666 less the process umask. Call once,
// before any thread starts (reading the umask changes it for a moment).
void capture_umask();

struct WriteOptions {
    bool force = false;  // replace an existing output
    bool sync = false;   // fsync the output before it is renamed into place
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
    // `input_ino`; zero when the input is standard input).
    Result<void> check(const std::string& relative, const WriteOptions& options,
                       dev_t input_dev, ino_t input_ino) const;

    // Whether `st` describes this output directory itself.
    bool is_root(const struct stat& st) const noexcept;

    // Writes `data` to a new temporary file beside `relative`, then renames it
    // into place. On any failure the temporary is removed and nothing else
    // changes; without `force` an entry that appeared meanwhile is kept.
    Result<void> write(const std::string& relative, ByteView data,
                       const WriteOptions& options) const;

private:
    explicit OutputRoot(Fd dir) noexcept : dir_(std::move(dir)) {}
    // The directory holding `relative`, made when missing; `leaf` gets the name.
    Result<Fd> parent_of(const std::string& relative, std::string& leaf) const;
    Fd dir_;
};

// Writes all of `data` to standard output.
Result<void> write_stdout(ByteView data);

// Removes the temporary outputs in progress when SIGINT, SIGTERM or SIGHUP
// arrives, then ends the process as that signal would. Call once, before
// any thread starts.
void install_signal_cleanup();

}  // namespace vesk::cli
