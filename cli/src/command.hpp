#pragma once
// What protect and restore share on the command line: the exit statuses,
// the options of a batch, and the run from options to summary.

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identity_files.hpp"
#include "report.hpp"
#include "usage.hpp"
#include "workers.hpp"
#include "vesk_file/actions.hpp"
#include "vesk_file/util/result.hpp"

namespace vesk::cli {


// The options every batch command shares.
struct BatchOptions {
    std::vector<std::string> inputs;
    std::optional<std::string> output;
    std::optional<std::string> output_dir;
    unsigned jobs = 1;
    bool force = false;
    bool skip_existing = false;
    bool quiet = false;
    bool sync = false;
    bool no_verify_certs = false;
    std::optional<std::string> pairs_from, planned_from, results;  // for a program that drives vesk
    bool stop_with_parent = false;
    bool print_plan = false;
    bool keep_names = false;
};

// Adds the shared options to `cmd`, after its own.
void add_batch_options(CLI::App& cmd, BatchOptions& options);

// The plan of `options`, then `action` over it (or the plan printed, with
// the identities and the options of `cmd` that every run of it takes); the
// exit status. Nothing the run writes may replace one of its `identities`,
// its pairs list or an input. `exists_hint` goes beside the refusal to write
// over an existing output.
int run_batch(const CLI::App& cmd, const BatchOptions& options, const char* verb,
              const Action& action, const std::vector<IdentityFile>& identities,
              std::string_view exists_hint = {});

// Refuses a setting of the environment that vesk does not take; kUsage after
// printing why, or nothing.
std::optional<int> check_environment();

// A hint for the failures of one step of an action, by the step the core
// reports; the hint goes beside the message, which stays as it is.
struct StepHint {
    actions::Step step;
    std::string_view hint;
};

// The hint for a failure of the core's actions whose message alone does not
// tell a person what to do, by its step: empty where the message does.
std::string_view hint_for(const actions::Failure& failure);

// `done` as a file's outcome, with `hint` beside a failure of its step, or
// else the one hint_for() finds.
Outcome with_hint(actions::ActionResult<void> done, const StepHint& hint);

// Choices are taken in either case and kept in the case of their table.
CLI::Validator to_case(int (*convert)(int));

}  // namespace vesk::cli
