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
#include "vesk_file/actions.hpp"
#include "vesk_file/header.hpp"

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
    const auto& list = c.pairs_from ? c.pairs_from : c.planned_from;
    const bool reads_stdin =
        list == "-" ||
        std::ranges::any_of(plan.tasks, [](const Task& t) { return t.standard_input; });
    if (list && *list != "-" && ::stat(list->c_str(), &st) == 0) {
        files.push_back({st.st_dev, st.st_ino, "the pairs list " + shown(*list)});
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

std::string authority_hint() {
    std::string names;
    for (const auto& entry : header::CertIssuer::kTable) {
        if (entry.variant == header::CertIssuer::Code3) continue;  // no issuer name gives it
        if (!names.empty()) names += ", ";
        names += entry.label;
    }
    return "(an authority the header cannot name: it names only " + names +
           "; --no-verify-header restores the file anyway)";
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
    auto* force = cmd.add_flag("--force", c.force, "replace existing outputs");
    cmd.add_flag("--skip-existing", c.skip_existing,
                 "leave outputs that exist as they are and go on with the others, counted apart "
                 "(to resume a run)")
        ->excludes(force);
    cmd.add_flag("--keep-names", c.keep_names,
                 "outputs under --output-dir keep their inputs' names (without it, protect "
                 "appends .vesk and restore takes it off)");
    cmd.add_flag("-q,--quiet", c.quiet, "no status line and no summary");
    cmd.add_flag("--fsync", c.sync, "flush each output to disk before it gets its name");
    cmd.add_flag("--no-verify-certs", c.no_verify_certs, "skip the key and certificate checks");
    auto* pairs = cmd.add_option(
        "--pairs-from", c.pairs_from,
        "read the inputs from this file (- for standard input): input and output paths in turn, "
        "each ending in a NUL byte, outputs relative to --output-dir");
    cmd.add_option("--planned-from", c.planned_from,
                   "the same with a third field, each file's identity as the file records of "
                   "--print-plan give it: each file is opened as the run that planned it would "
                   "open it (no link inside a tree) and only if it is still that file")
        ->excludes(pairs);
    cmd.add_option("--results", c.results,
                   "write each input's outcome to this file (- for standard output): the path, "
                   "ok or failed, and the message, each ending in a NUL byte");
    cmd.add_flag("--stop-with-parent", c.stop_with_parent,
                 "stop, removing temporaries, when the program that started vesk ends");
    cmd.add_flag("--print-plan", c.print_plan,
                 "read no input: print the plan on standard output, each field ending in a "
                 "NUL byte: identity, the option and the file as given (a key in a token: its "
                 "URI), for each identity; option, a name and its value, for each option every "
                 "run of the plan takes; file, the input, its output and its size; failed or "
                 "skipped, a path and why");
}

namespace {

// The options given to `cmd` that a program carrying out its plan gives
// each vesk it runs: the identities as given, which it reads itself or
// passes on as it sees fit, and the options every run takes. The inputs and
// what only concerns one run are its own: a descriptor means nothing to
// another process.
std::vector<OptionRecord> passed_on(const CLI::App& cmd) {
    static const std::set<std::string> kOwn = {
        "--help", "INPUT", "--output", "--pairs-from", "--planned-from", "--results", "--print-plan",
        "--stop-with-parent", "--quiet", "--keep-names", "--passphrase-fd"};
    static const std::set<std::string> kIdentities = {"--origin-cert", "--origin-key",
                                                      "--destination-cert", "--destination-key"};
    std::vector<OptionRecord> options;
    for (const CLI::Option* option : cmd.get_options()) {
        const std::string name = option->get_name();
        if (option->count() == 0 || kOwn.contains(name)) continue;
        const std::string_view kind = kIdentities.contains(name) ? "identity" : "option";
        if (option->get_expected_max() == 0) {  // a switch
            options.push_back({kind, name, ""});
            continue;
        }
        for (const std::string& value : option->results()) options.push_back({kind, name, value});
    }
    return options;
}

// Standard input alone goes to standard output, unless told otherwise; the
// output the options name, or nothing when they name none.
std::optional<std::string> output_of(const BatchOptions& c) {
    const bool from_stdin = !c.pairs_from && !c.inputs.empty() &&
                            std::ranges::all_of(c.inputs, [](const auto& i) { return i == "-"; });
    if (!c.output && !c.output_dir && from_stdin) return "-";
    return c.output;
}

}  // namespace

int run_batch(const CLI::App& cmd, const BatchOptions& c, const char* verb,
              const Action& action, const std::vector<IdentityFile>& identities,
              std::string_view exists_hint) {
    const std::optional<std::string> output = output_of(c);
    // A protected file is no text: it would only garble the terminal.
    if (!c.output && output && action.protect && !c.print_plan && ::isatty(STDOUT_FILENO) != 0) {
        return usage_error("standard output is a terminal: redirect it, or give -o OUT");
    }
    if (!output && !c.output_dir) return usage_error("give -o OUT or --output-dir DIR");
    if (c.inputs.empty() && !c.pairs_from && !c.planned_from) return usage_error("INPUT is required");
    if (c.stop_with_parent) stop_with_parent();
    // The plan names the outputs; a list of pairs has named them already.
    const OutputNames names = c.keep_names              ? OutputNames::Keep
                              : cmd.get_name() == "protect" ? OutputNames::AddSuffix
                                                            : OutputNames::DropSuffix;
    auto plan = c.pairs_from ? make_plan_from_pairs(*c.pairs_from, c.inputs, c.output_dir, !c.print_plan)
                : c.planned_from
                    ? make_plan_from_pairs(*c.planned_from, c.inputs, c.output_dir, !c.print_plan, true)
                    : make_plan(c.inputs, output, c.output_dir, names, !c.print_plan);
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
    options.skip_existing = c.skip_existing;
    options.exists_hint = exists_hint;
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

std::string_view hint_for(const actions::Failure& failure) {
    // The fields that name the parties' authorities (C10, C12).
    constexpr std::size_t kDestinationCa = 9;
    constexpr std::size_t kOriginCa = 11;
    switch (failure.step) {
        case actions::Step::ReadHeader:
            return "(shorter than a header: not a protected file, or one cut short)";
        case actions::Step::DecryptData:  // the tag failed: every fault of the payload ends there
            return "(the file is damaged, was altered, or was protected for another destination)";
        case actions::Step::InvalidHeader:
            if (failure.invalid_fields[kDestinationCa] || failure.invalid_fields[kOriginCa]) {
                static const std::string hint = authority_hint();
                return hint;
            }
            return {};
        case actions::Step::OriginMismatch:
            return "(not the origin that protected the file: give its certificate as "
                   "--origin-cert)";
        case actions::Step::DestinationMismatch:
            return "(protected for another destination: give that one's --destination-cert and "
                   "--destination-key)";
        case actions::Step::Decompress:
            return "(signed as it is, but its compression is damaged: --no-decompress writes the "
                   "payload as it was signed)";
        default:
            return {};
    }
}

Outcome with_hint(actions::ActionResult<void> done, const StepHint& hint) {
    if (done) return {};
    const std::string_view advice =
        done.error().step == hint.step ? hint.hint : hint_for(done.error());
    return std::unexpected(FileError(std::move(done.error().message), advice));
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
