#include "plan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "files.hpp"

namespace vesk::cli {
namespace fs = std::filesystem;

namespace {

std::string base_name(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const auto slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

void add_file(Plan& plan, std::unordered_set<std::string>& outputs, std::string input,
              std::string output, const struct stat& st) {
    // Refused or not, it is an input of the run: nothing may replace it.
    if (st.st_ino != 0) plan.inputs.emplace(st.st_dev, st.st_ino);
    if (!output.empty() && !outputs.insert(output).second) {
        plan.refused.push_back({std::move(input), "another input has the same output " + output});
        return;
    }
    plan.tasks.push_back({std::move(input), std::move(output), static_cast<std::uint64_t>(st.st_size),
                          st.st_dev, st.st_ino});
}

// The regular files under `dir`, at any depth, links not followed; what
// cannot be read is not counted.
std::size_t count_files(const fs::path& dir) {
    std::size_t count = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_regular_file(type_ec) && !it->is_symlink(type_ec)) ++count;
    }
    return count;
}

// Every entry under `dir`, depth first in directory order. A directory that
// cannot be read is reported as a failure of its own and the walk goes on
// with the rest; the output directory, when it lies inside, is skipped and
// reported with the number of files it holds.
void walk(Plan& plan, std::unordered_set<std::string>& outputs, const std::string& dir) {
    std::vector<fs::directory_iterator> open;
    const auto enter = [&](const fs::path& path) {
        std::error_code ec;
        fs::directory_iterator it(path, ec);
        if (ec) {
            errno = ec.value();
            plan.refused.push_back({path.string(), os_error("cannot read the directory")});
            return;
        }
        open.push_back(std::move(it));
    };
    enter(dir);
    while (!open.empty()) {
        fs::directory_iterator& it = open.back();
        if (it == fs::directory_iterator()) {
            open.pop_back();
            continue;
        }
        const fs::path path = it->path();
        std::error_code link_ec;
        const bool link = it->is_symlink(link_ec);
        std::error_code next_ec;
        it.increment(next_ec);
        if (next_ec) {
            // The rest of this directory cannot be listed: say so and go on
            // with its parent.
            errno = next_ec.value();
            plan.refused.push_back(
                {path.parent_path().string(), os_error("cannot read the directory")});
            open.pop_back();
        }
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) {
            plan.refused.push_back({path.string(), os_error("cannot stat")});
            continue;
        }
        if (S_ISDIR(st.st_mode) && !link) {
            // An output directory inside an input one holds outputs, not inputs.
            if (plan.root->is_root(st)) {
                const std::size_t held = count_files(path);
                if (held != 0) {
                    plan.skipped.push_back({path.string(), held});
                    plan.skipped_files += held;
                }
                continue;
            }
            enter(path);
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            plan.refused.push_back({path.string(), link && S_ISDIR(st.st_mode)
                                                        ? "a link to a directory is not followed"
                                                        : "not a regular file"});
            continue;
        }
        add_file(plan, outputs, path.string(), path.lexically_relative(dir).generic_string(), st);
    }
}

// No output may land on any input of the run, whichever input it comes from.
void guard_inputs(Plan& plan) { plan.root->guard_inputs(plan.inputs); }

}  // namespace

Result<Plan> make_plan(const std::vector<std::string>& inputs,
                       const std::optional<std::string>& single_output,
                       const std::optional<std::string>& output_dir) {
    Plan plan;
    std::unordered_set<std::string> outputs;
    if (single_output) {
        if (inputs.size() != 1) return fail("-o names one output: give one input, or use --output-dir");
        const std::string& input = inputs.front();
        struct stat st{};
        if (input != "-") {
            if (::stat(input.c_str(), &st) != 0) {
                plan.refused.push_back({input, os_error("cannot stat")});
                return plan;
            }
            if (S_ISDIR(st.st_mode)) return fail(input + " is a directory: use --output-dir");
        }
        if (*single_output == "-") {
            add_file(plan, outputs, input, "", st);
            return plan;
        }
        std::string name;
        auto root = OutputRoot::for_file(*single_output, name);
        if (!root) return std::unexpected(root.error());
        plan.root = std::move(*root);
        add_file(plan, outputs, input, name, st);
        guard_inputs(plan);
        return plan;
    }
    for (const std::string& input : inputs) {
        if (input == "-") return fail("standard input needs -o");
    }
    auto root = OutputRoot::open_dir(*output_dir);
    if (!root) return std::unexpected(root.error());
    plan.root = std::move(*root);
    for (const std::string& input : inputs) {
        struct stat st{};
        if (::stat(input.c_str(), &st) != 0) {
            plan.refused.push_back({input, os_error("cannot stat")});
        } else if (S_ISDIR(st.st_mode)) {
            walk(plan, outputs, input);
        } else {
            add_file(plan, outputs, input, base_name(input), st);
        }
    }
    guard_inputs(plan);
    // Largest first, so the last files to finish are small ones and no
    // thread is left alone with a big file at the end.
    std::stable_sort(plan.tasks.begin(), plan.tasks.end(),
                     [](const Task& a, const Task& b) { return a.size > b.size; });
    return plan;
}

Result<Plan> make_plan_from_pairs(const std::string& list, const std::vector<std::string>& inputs,
                                  const std::optional<std::string>& output_dir) {
    if (!inputs.empty()) return fail("--pairs-from names every input: give no INPUT beside it");
    if (!output_dir) return fail("--pairs-from needs --output-dir");
    RawBuffer buffer;
    auto text = read_input(list, buffer);
    if (!text) return fail("cannot read " + list + ": ", text.error());
    std::vector<std::string> paths;
    for (auto rest = *text; !rest.empty();) {
        const auto end = std::find(rest.begin(), rest.end(), std::uint8_t{0});
        if (end == rest.end()) return fail(list + ": the last path does not end in a NUL byte");
        paths.emplace_back(rest.begin(), end);
        rest = rest.subspan(static_cast<std::size_t>(end - rest.begin()) + 1);
    }
    if (paths.size() % 2 != 0) return fail(list + ": an input without its output");

    auto root = OutputRoot::open_dir(*output_dir);
    if (!root) return std::unexpected(root.error());
    Plan plan;
    plan.root = std::move(*root);
    std::unordered_set<std::string> outputs;
    for (std::size_t i = 0; i < paths.size(); i += 2) {
        std::string& input = paths[i];
        std::string& output = paths[i + 1];
        struct stat st{};
        // A listed file is followed as a file named on the command line is.
        if (output.empty() || output.front() == '/') {
            plan.refused.push_back({std::move(input), "the output must be a relative path"});
        } else if (::stat(input.c_str(), &st) != 0) {
            plan.refused.push_back({std::move(input), os_error("cannot stat")});
        } else if (!S_ISREG(st.st_mode)) {
            plan.refused.push_back({std::move(input), "not a regular file"});
        } else {
            add_file(plan, outputs, std::move(input), std::move(output), st);
        }
    }
    guard_inputs(plan);
    std::stable_sort(plan.tasks.begin(), plan.tasks.end(),
                     [](const Task& a, const Task& b) { return a.size > b.size; });
    return plan;
}

}  // namespace vesk::cli
