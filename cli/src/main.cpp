// vesk: protect, restore and inspect files from the shell, many at once on
// every core, on the same core library as the Python module. This file
// parses the command line and hands off to the subcommand.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "command.hpp"
#include "inspect.hpp"
#include "life.hpp"
#include "outputs.hpp"
#include "protect.hpp"
#include "restore.hpp"
#include "vesk_file/actions.hpp"

namespace {

using namespace vesk;

// The restore's switches and --no-encrypt, --no-verify-certs only turn off
// what the core records do by default.
static_assert(actions::EncryptParams{}.crypt && actions::EncryptParams{}.verify_certs);
static_assert(actions::DecryptParams{}.decompress && actions::DecryptParams{}.decode &&
              actions::DecryptParams{}.verify_header && actions::DecryptParams{}.verify_certs &&
              actions::DecryptParams{}.verify_sign);

struct InspectCommand {
    explicit InspectCommand(CLI::App& app)
        : cmd(app.add_subcommand("inspect", "show the security header of protected files")) {
        cmd->add_option("FILE", files, "protected files or directories of them; - for standard input")->required();
        cmd->add_flag("--json", json, "one JSON object per file and line");
    }
    int run() const { return cli::inspect(files, json) == 0 ? cli::kAllDone : cli::kSomeFailed; }

    CLI::App* cmd;
    std::vector<std::string> files;
    bool json = false;
};

// Parses the command line; the exit status when that ends the run (help,
// version, a usage error).
std::optional<int> parse(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return cli::usage_error(e.what());
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Protects files for a destination's certificate, restores them there, "
                 "and shows their security headers."};
    app.name("vesk");
    app.set_version_flag("--version", "vesk " VESK_VERSION);
    app.require_subcommand(1);
    const cli::ProtectCommand protect(app);
    const cli::RestoreCommand restore(app);
    const InspectCommand inspect(app);
    app.footer("protect and restore --print-plan: the plan of the run (each file, its output "
               "and size; what is refused or skipped, and why) without reading any input, for "
               "a program that spreads the run over many vesk processes. vesk SUBCOMMAND --help "
               "for the options of each.");
    if (auto status = parse(app, argc, argv)) return *status;

    if (inspect.cmd->parsed()) return inspect.run();
    if (auto refused = cli::check_environment()) return *refused;
    cli::capture_umask();
    if (auto ok = cli::install_signal_cleanup(); !ok) {
        std::fprintf(stderr, "vesk: %s\n", ok.error().c_str());
        return cli::kSomeFailed;
    }
    // OpenSSL set up and the algorithms fetched once, before the workers start.
    actions::initialise();
    return protect.chosen() ? protect.run() : restore.run();
}
