#include "command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>
#include <utility>

#include "life.hpp"
#include "names.hpp"
#include "plan.hpp"

namespace vesk::cli {
namespace {

// The files the run reads besides its inputs: the identities, the pairs
// list, and standard input when it is a file. By their identity once
// resolved, so a link or a second name is the same file.
std::vector<ReadFile> files_read(const BatchOptions& c, const Plan& plan,
                                 const std::vector<IdentityFile>& identities) {
    std::vector<ReadFile> files;
    struct stat st{};
    for (const IdentityFile& id : identities) {
        if (::stat(id.path.c_str(), &st) == 0) {
            files.push_back({st.st_dev, st.st_ino,
                             std::string("the ") + role_name(id.role) + " " + shown(id.path)});
        }
    }
    const bool reads_stdin =
        c.pairs_from == "-" ||
        std::ranges::any_of(plan.tasks, [](const Task& t) { return t.standard_input; });
    if (c.pairs_from && *c.pairs_from != "-" && ::stat(c.pairs_from->c_str(), &st) == 0) {
        files.push_back({st.st_dev, st.st_ino, "the pairs list " + shown(*c.pairs_from)});
    }
    if (reads_stdin && ::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
        files.push_back({st.st_dev, st.st_ino, "the standard input"});
    }
    return files;
}

// `read` and every input of `plan`, each named as the user named it where
// the plan kept its name.
std::vector<ReadFile> with_inputs(std::vector<ReadFile> read, const Plan& plan) {
    InputIds named;
    for (const Task& task : plan.tasks) {
        if (task.ino == 0) continue;
        read.push_back({task.dev, task.ino, "the input " + shown(task.input)});
        named.emplace(task.dev, task.ino);
    }
    for (const auto& [dev, ino] : plan.inputs) {
        if (!named.contains({dev, ino})) read.push_back({dev, ino, "an input"});
    }
    return read;
}

}  // namespace

void add_batch_options(CLI::App& cmd, BatchOptions& c) {
    c.jobs = std::max(1U, std::thread::hardware_concurrency());
    cmd.add_option("INPUT", c.inputs, "files or directories to read; - for standard input");
    auto* out = cmd.add_option("-o,--output", c.output, "the output file of one input; - for standard output");
    auto* dir = cmd.add_option("--output-dir", c.output_dir,
                               "directory for the outputs, mirroring input directories");
    out->excludes(dir);
    dir->excludes(out);
    cmd.add_option("-j,--jobs", c.jobs, "files worked on at once (default: the number of cores)")
        ->check(CLI::Validator(
            [](const std::string& value) {
                return value.find_first_not_of('0') == std::string::npos
                           ? std::string("must be at least 1")
                           : std::string();
            },
            ""));
    cmd.add_flag("--force", c.force, "replace existing outputs");
    cmd.add_flag("--keep-names", c.keep_names,
                 "outputs under --output-dir keep their inputs' names (without it, protect "
                 "appends .vesk and restore takes it off)");
    cmd.add_flag("-q,--quiet", c.quiet, "no status line and no summary");
    cmd.add_flag("--fsync", c.sync, "flush each output to disk before it gets its name");
    cmd.add_flag("--no-verify-certs", c.no_verify_certs, "skip the key and certificate checks");
    cmd.add_option("--pairs-from", c.pairs_from,
                   "read the inputs from this file (- for standard input): input and output paths "
                   "in turn, each ending in a NUL byte, outputs relative to --output-dir");
    cmd.add_option("--results", c.results,
                   "write each input's outcome to this file (- for standard output): the path, "
                   "ok or failed, and the message, each ending in a NUL byte");
    cmd.add_flag("--stop-with-parent", c.stop_with_parent,
                 "stop, removing temporaries, when the program that started vesk ends");
    cmd.add_flag("--print-plan", c.print_plan,
                 "read no input: print the plan on standard output, each field ending in a "
                 "NUL byte: option, a name and its value, for each option every run of the "
                 "plan takes; file, the input, its output and its size; failed or skipped, a "
                 "path and why");
}

namespace {

// The options given to `cmd` that a program carrying out its plan passes on
// to each vesk it runs; the inputs, the identities and what only concerns
// one run are its own.
std::vector<std::pair<std::string, std::string>> passed_on(const CLI::App& cmd) {
    static const std::set<std::string> kOwn = {
        "--help", "INPUT", "--output", "--pairs-from", "--results", "--print-plan",
        "--stop-with-parent", "--quiet", "--keep-names", "--origin-cert", "--origin-key",
        "--destination-cert", "--destination-key"};
    std::vector<std::pair<std::string, std::string>> options;
    for (const CLI::Option* option : cmd.get_options()) {
        const std::string name = option->get_name();
        if (option->count() == 0 || kOwn.contains(name)) continue;
        if (option->get_expected_max() == 0) {  // a switch
            options.emplace_back(name, "");
            continue;
        }
        for (const std::string& value : option->results()) options.emplace_back(name, value);
    }
    return options;
}

}  // namespace

int run_batch(const CLI::App& cmd, const BatchOptions& c, const char* verb,
              const Action& action, const std::vector<IdentityFile>& identities) {
    if (!c.output && !c.output_dir) return usage_error("give -o OUT or --output-dir DIR");
    if (c.inputs.empty() && !c.pairs_from) return usage_error("INPUT is required");
    if (c.stop_with_parent) stop_with_parent();
    // The plan names the outputs; a list of pairs has named them already.
    const OutputNames names = c.keep_names              ? OutputNames::Keep
                              : cmd.get_name() == "protect" ? OutputNames::AddSuffix
                                                            : OutputNames::DropSuffix;
    auto plan = c.pairs_from
                    ? make_plan_from_pairs(*c.pairs_from, c.inputs, c.output_dir, !c.print_plan)
                    : make_plan(c.inputs, c.output, c.output_dir, names, !c.print_plan);
    if (!plan) return usage_error(plan.error());
    if (c.print_plan) {
        const std::string records = plan_records(*plan, passed_on(cmd), verb);
        if (auto ok = write_all(STDOUT_FILENO, as_bytes(records)); !ok) {
            return usage_error("standard output: " + ok.error());
        }
        return kAllDone;
    }
    // Files left out on purpose are said before the work starts, with why.
    print_skipped(*plan, verb);
    std::vector<ReadFile> read = files_read(c, *plan, identities);
    if (plan->root) plan->root->guard_read(read);
    std::optional<ResultLog> results;
    if (c.results) {
        auto log = ResultLog::open(*c.results, with_inputs(std::move(read), *plan));
        if (!log) return usage_error(log.error());
        results.emplace(std::move(*log));
    }
    RunOptions options;
    options.results = results ? &*results : nullptr;
    options.jobs = c.jobs;
    options.quiet = c.quiet;
    options.verb = verb;
    options.write = {.force = c.force, .sync = c.sync};
    return run(*plan, action, options) == 0 ? kAllDone : kSomeFailed;
}

std::optional<int> check_environment() {
    // The identity cache takes one setting: 0 turns it off. Any other value
    // (off, no, false) would be a wish the cache cannot read; refuse it
    // rather than keep the cache on behind the user's back.
    const char* cache = std::getenv("VESK_IDENTITY_CACHE");
    if (cache != nullptr && std::string_view(cache) != "0") {
        return usage_error("VESK_IDENTITY_CACHE=" + std::string(cache) +
                           ": the only setting is 0, which turns the identity cache off; "
                           "unset it to keep the cache");
    }
    return std::nullopt;
}

Outcome with_hint(Result<void> done, const StepHint& hint) {
    if (done) return {};
    if (done.error().starts_with(hint.step)) return std::unexpected(FileError(std::move(done.error()), hint.hint));
    return std::unexpected(FileError(std::move(done.error())));
}

CLI::Validator to_case(int (*convert)(int)) {
    return CLI::Validator(
        [convert](std::string& value) {
            for (char& c : value) c = static_cast<char>(convert(static_cast<unsigned char>(c)));
            return std::string();
        },
        "");
}

}  // namespace vesk::cli
