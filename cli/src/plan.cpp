#include "plan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <unordered_map>
#include <utility>

#include "files.hpp"
#include "names.hpp"

namespace vesk::cli {
namespace {

// Each output planned, with the index of its task.
using Outputs = std::unordered_map<std::string, std::size_t>;

std::string base_name(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const auto slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

bool protected_name(std::string_view name) {
    return name.size() > kProtectedSuffix.size() && name.ends_with(kProtectedSuffix);
}

// The output's name for an input file named `name`. A name that is only the
// suffix keeps it: no output is left without a name.
std::string output_name(const std::string& name, OutputNames names) {
    switch (names) {
        case OutputNames::Keep:
            break;
        case OutputNames::AddSuffix:
            return name + std::string(kProtectedSuffix);
        case OutputNames::DropSuffix:
            if (protected_name(name)) return name.substr(0, name.size() - kProtectedSuffix.size());
            break;
    }
    return name;
}

std::string not_regular(const struct stat& st) {
    return std::string("is ") + kind_of(st.st_mode) + ", not a regular file";
}

void add_file(Plan& plan, Outputs& outputs, Task task, const struct stat& st,
              OutputNames names = OutputNames::Keep) {
    // Refused or not, it is an input of the run: nothing may replace it.
    if (st.st_ino != 0) plan.inputs.emplace(st.st_dev, st.st_ino);
    task.size = static_cast<std::uint64_t>(st.st_size);
    task.dev = st.st_dev;
    task.ino = st.st_ino;
    if (task.output.empty()) {
        plan.tasks.push_back(std::move(task));
        return;
    }
    const auto [claimed, fresh] = outputs.try_emplace(task.output, plan.tasks.size());
    if (fresh) {
        plan.tasks.push_back(std::move(task));
        return;
    }
    // On restore `a.vesk` and `a` both name `a`: the file protect named
    // takes it, whichever the walk meets first, and the other is refused.
    Task& holder = plan.tasks[claimed->second];
    if (names == OutputNames::DropSuffix &&
        protected_name(base_name(task.input)) != protected_name(base_name(holder.input))) {
        if (protected_name(base_name(task.input))) std::swap(task, holder);
        std::string why = "another input has the same output " + holder.output + ": " +
                          holder.input + " restores to it (--keep-names keeps both names)";
        plan.refused.push_back({std::move(task.input), std::move(why)});
        return;
    }
    plan.refused.push_back(
        {std::move(task.input), "another input has the same output " + task.output});
}

struct CloseDir {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, CloseDir>;

// The directory `name` in `parent`, never through a symbolic link unless
// `follow` (a directory named on the command line).
Result<DirStream> open_directory(int parent, const std::string& name, bool follow) {
    Fd fd(::openat(parent, name.c_str(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
    if (!fd.valid()) return fail(os_error("cannot read the directory"));
    DirStream dir(::fdopendir(fd.get()));
    if (!dir) return fail(os_error("cannot read the directory"));
    fd.release();  // the stream has it now
    return dir;
}

// The regular files under `dir` (an open directory), at any depth, links
// not followed; what cannot be read is not counted.
std::size_t count_files(int dir) {
    std::size_t count = 0;
    Result<DirStream> listing = open_directory(dir, ".", false);
    if (!listing) return 0;
    while (const dirent* entry = ::readdir(listing->get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st{};
        const int fd = ::dirfd(listing->get());
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode)) ++count;
        if (!S_ISDIR(st.st_mode)) continue;
        const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        count += count_files(sub);
        ::close(sub);
    }
    return count;
}

// A directory being listed in a walk.
struct Listing {
    DirStream stream;
    std::string path;      // as the user will see it
    std::string relative;  // below the named directory
};

// One entry of a listed directory: a file taken, a directory to enter (or
// the output directory, skipped), or anything else skipped by its kind.
void visit(Plan& plan, Outputs& outputs, std::vector<Listing>& open, const std::string& name,
           OutputNames names) {
    const Listing& here = open.back();
    const int fd = ::dirfd(here.stream.get());
    const std::string path = join(here.path, name);
    const std::string relative = join(here.relative, name);
    struct stat st{};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        plan.refused.push_back({path, os_error("cannot stat")});
    } else if (S_ISDIR(st.st_mode) && plan.root->is_root(st)) {
        // An output directory inside an input one holds outputs, not inputs.
        const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const std::size_t held = sub < 0 ? 0 : count_files(sub);
        if (sub >= 0) ::close(sub);
        if (held != 0) plan.skipped.push_back({path, held});
        plan.skipped_files += held;
    } else if (S_ISDIR(st.st_mode)) {
        auto sub = open_directory(fd, name, false);
        if (!sub) {
            plan.refused.push_back({path, sub.error()});
        } else {
            open.push_back({std::move(*sub), path, relative});
        }
    } else if (!S_ISREG(st.st_mode)) {
        plan.not_regular.push_back({path, kind_of(st.st_mode)});
    } else {
        const std::string output = join(here.relative, output_name(name, names));
        add_file(plan, outputs, {.input = path, .output = output, .in_tree = true}, st, names);
    }
}

// Every entry under `dir`, depth first in directory order, no link followed
// below it. A directory that cannot be read is reported as a failure of its
// own and the walk goes on with the rest.
void walk(Plan& plan, Outputs& outputs, const std::string& dir, OutputNames names) {
    std::vector<Listing> open;
    auto top = open_directory(AT_FDCWD, dir, true);
    if (!top) {
        plan.refused.push_back({dir, top.error()});
        return;
    }
    open.push_back({std::move(*top), dir, ""});
    while (!open.empty()) {
        errno = 0;
        const dirent* entry = ::readdir(open.back().stream.get());
        if (entry == nullptr) {
            // The rest of this directory cannot be listed: say so and go on
            // with its parent.
            if (errno != 0) plan.refused.push_back({open.back().path, os_error("cannot read the directory")});
            open.pop_back();
            continue;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..") visit(plan, outputs, open, name, names);
    }
}

// No output may land on any input of the run, whichever input it comes from.
void guard_inputs(Plan& plan) { plan.root->guard_inputs(plan.inputs); }

// Largest first, so the last files to finish are small ones and no thread is
// left alone with a big file at the end.
void largest_first(Plan& plan) {
    std::stable_sort(plan.tasks.begin(), plan.tasks.end(),
                     [](const Task& a, const Task& b) { return a.size > b.size; });
}

// The one input of -o `single_output`.
Result<Plan> plan_single(const std::string& input, const std::string& single_output) {
    Plan plan;
    Outputs outputs;
    struct stat st{};
    Task task{.input = input, .standard_input = input == "-"};
    if (!task.standard_input) {
        if (::stat(input.c_str(), &st) != 0) {
            plan.refused.push_back({input, os_error("cannot stat")});
            return plan;
        }
        if (S_ISDIR(st.st_mode)) return fail(input + " is a directory: use --output-dir");
        if (!S_ISREG(st.st_mode)) {
            plan.refused.push_back({input, not_regular(st)});
            return plan;
        }
    }
    if (single_output == "-") {
        add_file(plan, outputs, std::move(task), st);
        return plan;
    }
    VESK_ASSIGN_OR_RETURN(plan.root, OutputRoot::for_file(single_output, task.output));
    add_file(plan, outputs, std::move(task), st);
    guard_inputs(plan);
    return plan;
}

}  // namespace

Result<Plan> make_plan(const std::vector<std::string>& inputs,
                       const std::optional<std::string>& single_output,
                       const std::optional<std::string>& output_dir, OutputNames names,
                       bool create) {
    if (single_output) {
        if (inputs.size() != 1) return fail("-o names one output: give one input, or use --output-dir");
        return plan_single(inputs.front(), *single_output);
    }
    for (const std::string& input : inputs) {
        if (input == "-") return fail("standard input needs -o");
    }
    Plan plan;
    Outputs outputs;
    VESK_ASSIGN_OR_RETURN(plan.root, OutputRoot::open_dir(*output_dir, create));
    for (const std::string& input : inputs) {
        struct stat st{};
        if (::stat(input.c_str(), &st) != 0) {
            plan.refused.push_back({input, os_error("cannot stat")});
        } else if (S_ISDIR(st.st_mode)) {
            walk(plan, outputs, input, names);
        } else if (!S_ISREG(st.st_mode)) {
            plan.refused.push_back({input, not_regular(st)});
        } else {
            add_file(plan, outputs,
                     {.input = input, .output = output_name(base_name(input), names)}, st, names);
        }
    }
    guard_inputs(plan);
    largest_first(plan);
    return plan;
}

namespace {

// A planned file's identity as plan_records() gives it: DEV:INO:tree|named.
std::optional<PlannedIdentity> parse_identity(const std::string& text) {
    PlannedIdentity id;
    unsigned long long dev = 0, ino = 0;
    char kind[8] = {};
    int used = 0;
    if (std::sscanf(text.c_str(), "%llu:%llu:%7[a-z]%n", &dev, &ino, kind, &used) != 3 ||
        static_cast<std::size_t>(used) != text.size()) {
        return std::nullopt;
    }
    const std::string_view k(kind);
    if (k != "tree" && k != "named") return std::nullopt;
    id.dev = static_cast<dev_t>(dev);
    id.ino = static_cast<ino_t>(ino);
    id.in_tree = k == "tree";
    return id;
}

}  // namespace

std::string identity_field(const Task& task) {
    return std::to_string(task.dev) + ":" + std::to_string(task.ino) + ":" +
           (task.in_tree ? "tree" : "named");
}

Result<Plan> make_plan_from_pairs(const std::string& list, const std::vector<std::string>& inputs,
                                  const std::optional<std::string>& output_dir, bool create,
                                  bool planned) {
    const char* option = planned ? "--planned-from" : "--pairs-from";
    if (!inputs.empty()) return fail(std::string(option) + " names every input: give no INPUT beside it");
    if (!output_dir) return fail(std::string(option) + " needs --output-dir");
    RawBuffer buffer;
    VESK_ASSIGN_OR_RETURN(const ByteView text, read_input(list, buffer), "cannot read " + list + ": ");
    std::vector<std::string> paths;
    for (auto rest = text; !rest.empty();) {
        const auto end = std::find(rest.begin(), rest.end(), std::uint8_t{0});
        if (end == rest.end()) return fail(list + ": the last path does not end in a NUL byte");
        paths.emplace_back(rest.begin(), end);
        rest = rest.subspan(static_cast<std::size_t>(end - rest.begin()) + 1);
    }
    const std::size_t fields = planned ? 3 : 2;
    if (paths.size() % fields != 0) {
        return fail(list + (planned ? ": a file without its output or its identity"
                                    : ": an input without its output"));
    }

    Plan plan;
    VESK_ASSIGN_OR_RETURN(plan.root, OutputRoot::open_dir(*output_dir, create));
    Outputs outputs;
    for (std::size_t i = 0; i < paths.size(); i += fields) {
        std::string& input = paths[i];
        std::string& output = paths[i + 1];
        std::optional<PlannedIdentity> id;
        if (planned) {
            id = parse_identity(paths[i + 2]);
            if (!id) return fail(list + ": " + paths[i + 2] + " is no DEV:INO:tree|named identity");
        }
        struct stat st{};
        // A listed file is followed as a file named on the command line is;
        // a planned one as the run that planned it would: no link where a
        // walk found it, and only the very file planned.
        const bool no_link = id && id->in_tree;
        if (output.empty() || output.front() == '/') {
            plan.refused.push_back({std::move(input), "the output must be a relative path"});
        } else if ((no_link ? ::lstat(input.c_str(), &st) : ::stat(input.c_str(), &st)) != 0) {
            plan.refused.push_back({std::move(input), os_error("cannot stat")});
        } else if (!S_ISREG(st.st_mode)) {
            plan.refused.push_back({std::move(input), not_regular(st)});
        } else if (id && (st.st_dev != id->dev || st.st_ino != id->ino)) {
            plan.refused.push_back(
                {std::move(input), "is another file than the one planned: it was replaced meanwhile"});
        } else {
            const std::size_t before = plan.tasks.size();
            add_file(plan, outputs, {.input = std::move(input), .output = std::move(output)}, st);
            if (id && plan.tasks.size() > before) plan.tasks.back().in_tree = id->in_tree;
        }
    }
    guard_inputs(plan);
    largest_first(plan);
    return plan;
}

namespace {

void add_record(std::string& records, std::initializer_list<std::string_view> fields) {
    for (const std::string_view field : fields) records.append(field).push_back('\0');
}

std::string output_directory_note(const Skipped& skipped, const char* verb) {
    return "it is the output directory (" + std::to_string(skipped.files) +
           (skipped.files == 1 ? " file" : " files") + " in it not " + verb + ")";
}

std::string not_regular_note(const Refusal& entry) { return entry.message + ", not a regular file"; }

}  // namespace

std::string plan_records(const Plan& plan, const std::vector<OptionRecord>& options,
                         const char* verb) {
    std::string records;
    for (const OptionRecord& option : options) {
        add_record(records, {option.kind, option.name, option.value});
    }
    for (const Task& task : plan.tasks) {
        add_record(records, {"file", task.input, task.output, std::to_string(task.size),
                             identity_field(task)});
    }
    for (const Refusal& refusal : plan.refused) {
        add_record(records, {"failed", refusal.path, refusal.message});
    }
    for (const Skipped& skipped : plan.skipped) {
        add_record(records, {"skipped", skipped.path, output_directory_note(skipped, verb)});
    }
    for (const Refusal& entry : plan.not_regular) {
        add_record(records, {"skipped", entry.path, not_regular_note(entry)});
    }
    return records;
}

void print_skipped(const Plan& plan, const char* verb) {
    for (const Skipped& skipped : plan.skipped) {
        std::fprintf(stderr, "%s: skipped: %s\n", shown(skipped.path).c_str(),
                     output_directory_note(skipped, verb).c_str());
    }
    for (const Refusal& entry : plan.not_regular) {
        std::fprintf(stderr, "%s: skipped: %s\n", shown(entry.path).c_str(),
                     not_regular_note(entry).c_str());
    }
}

}  // namespace vesk::cli
