#pragma once
// The safe outputs: written so that a reader never sees half a file, nothing
// already there is lost, no input of the run is replaced, and no symbolic
// link is followed.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "life.hpp"
#include "posix.hpp"
#include "vesk_file/util/bytes.hpp"
#include "vesk_file/util/result.hpp"

namespace vesk::cli {

// The file mode new outputs get: 0666 less the process umask. Call once,
// before any thread starts (reading the umask changes it for a moment).
void capture_umask();

// The refusal to write over an output that exists: a run with
// --skip-existing leaves that file and goes on.
inline constexpr std::string_view kOutputExists = "the output exists (--force replaces it)";

struct WriteOptions {
    bool force = false;  // replace an existing output
    bool sync = false;   // fsync the output before it gets its name, its directory after
    // The widest mode the output may get: its input's, so that a private
    // file does not come back readable by all. The umask narrows it, and so
    // does, with `force`, the mode of the file replaced.
    mode_t mode = 0666;
};

// The identities (device, inode) of every input of a run.
using InputIds = std::set<std::pair<dev_t, ino_t>>;

// A file the run reads besides its inputs (an identity, the pairs list), or
// an input, with what it is to the run ("the origin private key k.pem"), so
// that a refusal to write over it can say so.
struct ReadFile {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string role;
};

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
    // Flushes when asked, gives the file its mode (see WriteOptions::mode)
    // and its final name;
    // without `force` an entry that appeared meanwhile is kept and the
    // temporary dropped.
    Result<void> commit(const WriteOptions& options);
    // The directory the output goes to, for private scratch files on the
    // same file system.
    int directory() const noexcept { return parent_.get(); }

private:
    friend class OutputRoot;
    // `temp` empty and no guard: `out` is an unnamed file.
    PendingOutput(const OutputRoot& root, Fd parent, std::string relative, std::string leaf,
                  std::string temp, Fd out, std::unique_ptr<TemporaryGuard> guard) noexcept;
    // Links the unnamed file to its final name, or with `force` to a hidden
    // one for commit_named's rename.
    Result<void> commit_unnamed(const WriteOptions& options);
    // Closes the file under its hidden name and renames it into place.
    Result<void> commit_named(const WriteOptions& options);
    const OutputRoot* root_;  // the rules of replacing, for the rename; outlives this
    Fd parent_;  // outlives the guard, which removes the temporary through it
    std::string relative_;  // under the root, to find the directory again
    std::string leaf_;
    std::string temp_;
    Fd out_;
    std::unique_ptr<TemporaryGuard> guard_;
};

// The directories an output needs, made when missing and held for the file
// while it is worked on. A file that fails gives them back with abandon():
// those this run made are removed once no other file in progress holds them
// and they are empty, so a failed file leaves no directory behind.
class DirectoryClaim {
public:
    DirectoryClaim(DirectoryClaim&& other) noexcept;
    DirectoryClaim& operator=(DirectoryClaim&&) = delete;
    // Lets go of the directories, keeping them.
    ~DirectoryClaim();
    // Lets go of the directories, removing those made for nothing.
    void abandon() noexcept;

private:
    friend class OutputRoot;
    explicit DirectoryClaim(const OutputRoot& root) noexcept : root_(&root) {}
    void release(bool remove) noexcept;
    const OutputRoot* root_;         // outlives this
    std::vector<std::string> held_;  // relative to the root, outermost first
};

// Where outputs go: a directory opened once, under which relative paths are
// created without following symbolic links.
class OutputRoot {
public:
    // Opens (and creates when missing) the directory `path`. Without
    // `create`, a missing directory gives a root that is only a plan's: it
    // holds no input, and nothing can be written under it.
    static Result<OutputRoot> open_dir(const std::string& path, bool create = true);
    // The directory that holds the single output file `path`; the file's
    // own name becomes the relative path of its one output.
    static Result<OutputRoot> for_file(const std::string& path, std::string& name);

    // Checks that `relative` may be written: its directories exist or can be
    // made (never through a symbolic link), and an existing entry is refused
    // unless `force`, and always when it is the input itself (`input_dev`,
    // `input_ino`; zero when the input is standard input), any other input
    // of the run (see guard_inputs) or anything but a regular file.
    // The directories made for it are held until the claim returned is let go.
    Result<DirectoryClaim> check(const std::string& relative, const WriteOptions& options,
                                 dev_t input_dev, ino_t input_ino) const;

    // Every input of the run: check and write refuse to replace any of them,
    // whichever input's output lands on it.
    void guard_inputs(InputIds inputs) {
        inputs_ = std::make_shared<const InputIds>(std::move(inputs));
    }

    // The files the run reads besides its inputs: check and write refuse to
    // replace any of them, even with --force.
    void guard_read(std::vector<ReadFile> files) {
        read_ = std::make_shared<const std::vector<ReadFile>>(std::move(files));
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
    friend class DirectoryClaim;
    // The directories this run made, and how many files in progress hold each.
    struct Directories {
        std::mutex mutex;
        std::map<std::string, std::size_t> holders;
        std::set<std::string> made;
    };
    explicit OutputRoot(Fd dir)
        : dir_(std::move(dir)), directories_(std::make_shared<Directories>()) {}
    // The directory holding `relative`; `leaf` gets the name. With `claim`,
    // the directories are made when missing and held by it; with `remake`,
    // made again when missing (after check, another run removed them).
    Result<Fd> parent_of(const std::string& relative, std::string& leaf,
                         DirectoryClaim* claim = nullptr, bool remake = false) const;
    // The directory `part` of `parent`, never through a link; with `make`,
    // made when missing, and recorded as this run's under `made_as` if given
    // (with the directories' lock held).
    Result<Fd> enter(int parent, const std::string& part, const std::string* made_as,
                     bool make) const;
    // How often a directory is made again after another run removed it.
    static constexpr int kRemakes = 3;
    // Removes the directory `relative` when empty; never through a link.
    bool remove_directory(const std::string& relative) const noexcept;
    // Whether an existing `leaf` in `parent` may be replaced: never an input
    // of the run nor anything but a regular file, and only with `force`.
    // Nothing there passes.
    Result<void> may_replace(int parent, const std::string& leaf, bool force) const;
    Fd dir_;
    std::shared_ptr<const InputIds> inputs_;
    std::shared_ptr<const std::vector<ReadFile>> read_;
    std::shared_ptr<Directories> directories_;
};

// Writes all of `data` to standard output.
Result<void> write_stdout(ByteView data);

// A private file with no name (O_TMPFILE in `dir`, else created 0600 in
// $TMPDIR and unlinked at once), gone when its descriptor is closed or the
// process ends. `dir` < 0: $TMPDIR (or /tmp).
Result<Fd> create_unnamed(int dir);

}  // namespace vesk::cli
