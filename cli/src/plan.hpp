#pragma once
// The plan of a run: which input goes to which output. Files named as they
// are, directories walked with their tree mirrored under the output
// directory, or the pairs a driving program lists. One rule wherever a tree
// is walked: only regular files are taken from it; links (never followed),
// FIFOs, sockets and devices are skipped and said so; an output directory
// inside it is not read.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "outputs.hpp"
#include "vesk_file/util/result.hpp"

namespace vesk::cli {

struct Task {
    std::string input{};   // as the user named it, or joined under a named directory
    std::string output{};  // relative to the output root; empty for standard output
    std::uint64_t size = 0;
    dev_t dev = 0;       // the input's identity: the file opened must be this one,
    ino_t ino = 0;       // and no output may be written over it
    bool standard_input = false;  // "-" on the command line
    bool in_tree = false;         // found by a walk: never opened through a link
};

// An input refused or left out while planning, with why.
struct Refusal {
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
    std::vector<Refusal> refused;
    std::optional<OutputRoot> root;  // absent: standard output
    std::vector<Skipped> skipped;
    std::size_t skipped_files = 0;  // the sum over `skipped`
    // Entries of trees that are not regular files: why is their kind.
    std::vector<Refusal> not_regular;
    InputIds inputs;  // every input file met, refused ones included
};

// How a file's name under the output directory comes from its input's:
// protect appends kProtectedSuffix, so a protected file cannot pass for its
// plain form; restore takes it off (a name without it, as protect gave names
// before, is kept); Keep leaves every name as it is. Directories of a tree
// keep their names; -o names its output itself.
enum class OutputNames { Keep, AddSuffix, DropSuffix };
inline constexpr std::string_view kProtectedSuffix = ".vesk";

// Inputs to tasks: files as they are, directories walked recursively with
// their tree mirrored under the output directory, each file's name made by
// `names`. `single_output` is the -o name, or nullopt for --output-dir
// `output_dir`. Anything named but a regular file, a directory (with
// --output-dir) or - is refused. Two inputs with one output: the first
// keeps it and the other is refused, except that on restore a name ending
// in kProtectedSuffix takes it from one without (`a.vesk` and `a`: `a` is
// refused, whatever the order). Without `create`, a missing output
// directory is not made: a plan to print.
Result<Plan> make_plan(const std::vector<std::string>& inputs,
                       const std::optional<std::string>& single_output,
                       const std::optional<std::string>& output_dir,
                       OutputNames names, bool create = true);

// For programs that spread one batch over many vesk processes (the Dask
// example): the pairs of input and output paths read from `list` (- for
// standard input), each path ending in a NUL byte, outputs relative to
// `output_dir`. A listed input is a file as one named on the command line
// is; - among them is a file of that name. Refuses positional inputs
// beside the list.
// With `planned`, each entry has a third field, the file's identity as a
// plan's file record gives it (identity_field): the file is then opened as
// the run that planned it would open it, and only if it is still the file
// planned.
Result<Plan> make_plan_from_pairs(const std::string& list, const std::vector<std::string>& inputs,
                                  const std::optional<std::string>& output_dir,
                                  bool create = true, bool planned = false);

// A file's identity for the plan's records: DEV:INO, then tree (found by a
// walk, never opened through a link) or named.
std::string identity_field(const Task& task);

struct PlannedIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool in_tree = false;
};

// An option of the run as the plan gives it: `identity` for a party's
// identity (its file, or a token's URI), `option` for one that every run of
// the plan takes; its name and its value (empty for a switch).
struct OptionRecord {
    std::string_view kind;
    std::string name, value;
};

// The plan for a program that drives vesk, each field ending in a NUL byte:
// first the `options`, each its kind, name and value; then `file`, the
// input, its output and its size in bytes, for each file; `failed` or
// `skipped`, a path and why, for each input refused or left out. `verb`
// says what the run would do.
std::string plan_records(const Plan& plan, const std::vector<OptionRecord>& options,
                         const char* verb);

// "PATH: skipped: ..." lines for what the plan leaves out on purpose.
void print_skipped(const Plan& plan, const char* verb);

}  // namespace vesk::cli
