#pragma once
// Many files through one action on N threads: the plan (which input goes to
// which output), the workers and the status line.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "files.hpp"
#include "vesk_file/actions.hpp"
#include "vesk_file/input_cursor.hpp"
#include "vesk_file/stream.hpp"

namespace vesk::cli {

struct Task {
    std::string input;   // as the user named it, or joined under a named directory
    std::string output;  // relative to the output root; empty for standard output
    std::uint64_t size = 0;
    dev_t dev = 0;       // the input's identity, so it is never written over
    ino_t ino = 0;
};

struct Failure {
    std::string path;
    std::string message;
};

// A directory of an input tree left out: the output directory, when it lies
// inside an input.
struct Skipped {
    std::string path;
    std::size_t files = 0;  // the regular files under it, none of them read
};

struct Plan {
    std::vector<Task> tasks;
    std::vector<Failure> failures;  // inputs refused while planning
    std::optional<OutputRoot> root; // absent: standard output
    std::vector<Skipped> skipped;
    std::size_t skipped_files = 0;  // the sum over `skipped`
    InputIds inputs;                // every input file met, refused ones included
};

// Inputs to tasks: files as they are, directories walked recursively with
// their tree mirrored under the output directory. `single_output` is the
// -o name, or nullopt for --output-dir `output_dir`.
Result<Plan> make_plan(const std::vector<std::string>& inputs,
                       const std::optional<std::string>& single_output,
                       const std::optional<std::string>& output_dir);

// For programs that spread one batch over many vesk processes (the Dask
// example): the pairs of input and output paths read from `list` (- for
// standard input), each path ending in a NUL byte, outputs relative to
// `output_dir`. Refuses positional inputs beside the list.
Result<Plan> make_plan_from_pairs(const std::string& list, const std::vector<std::string>& inputs,
                                  const std::optional<std::string>& output_dir);

// One record per input for the program that started vesk: the input path,
// then "ok" or "failed", then the message (empty when ok), each ending in a
// NUL byte, so that no name or message can be mistaken for another record.
class ResultLog {
public:
    // Opens `path` for writing (- for standard output).
    static Result<ResultLog> open(const std::string& path);
    void record(const std::string& input, const Result<void>& outcome);

private:
    explicit ResultLog(Fd fd) noexcept : fd_(std::move(fd)) {}
    Fd fd_;
    std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
    bool broken_ = false;
};

struct RunOptions {
    unsigned jobs = 1;
    ResultLog* results = nullptr;  // also report every outcome there
    bool quiet = false;
    std::string verb;  // "protected" or "restored", for the summary
    WriteOptions write;
};

// One action on one file held in memory, its output written into the sink.
using WholeAction = std::function<Result<void>(InputCursor&, OutputSink&)>;

// The same action on a file in pieces, in bounded memory: either a protect
// (the header written last, in front) or a restore (spools hold what must
// wait for the checks). The progress may stop it.
using ProtectStream =
    std::function<Result<void>(stream::Source&, stream::SeekableSink&, stream::Progress*)>;
using RestoreStream = std::function<Result<void>(stream::Source&, stream::CommitSink&,
                                                 stream::SpoolFactory&, stream::Progress*)>;

struct Action {
    WholeAction whole;
    ProtectStream protect;  // set for protect
    RestoreStream restore;  // set for restore
};

// Regular files up to this size go through the whole-buffer action, which
// costs less per file; larger ones and standard input are streamed.
inline constexpr std::uint64_t kWholeFileLimit = std::uint64_t{1} << 20;

// Runs `action` over every task on `options.jobs` threads, each with one
// file at a time and a few MiB of buffers. Every failure is reported on
// standard error as the path and the message; the others go on. Returns the
// number of failed files, those of the plan included.
std::size_t run(const Plan& plan, const Action& action, const RunOptions& options);

}  // namespace vesk::cli
