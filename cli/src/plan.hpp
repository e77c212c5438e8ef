#pragma once
// The plan of a run: which input goes to which output. Files named as they
// are, directories walked with their tree mirrored under the output
// directory, or the pairs a driving program lists.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "outputs.hpp"
#include "vesk_file/util/result.hpp"

namespace vesk::cli {

struct Task {
    std::string input;   // as the user named it, or joined under a named directory
    std::string output;  // relative to the output root; empty for standard output
    std::uint64_t size = 0;
    dev_t dev = 0;       // the input's identity, so it is never written over
    ino_t ino = 0;
};

// An input refused while planning, with why.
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

}  // namespace vesk::cli
