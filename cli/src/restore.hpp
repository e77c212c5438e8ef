#pragma once
// `vesk restore`: its option table and its run.

#include <CLI/CLI.hpp>
#include <string>

#include "command.hpp"
#include "party_keys.hpp"

namespace vesk::cli {

class RestoreCommand {
public:
    // Adds the subcommand and its options to `app`.
    explicit RestoreCommand(CLI::App& app);
    RestoreCommand(const RestoreCommand&) = delete;
    RestoreCommand& operator=(const RestoreCommand&) = delete;

    bool chosen() const { return cmd_->parsed(); }
    // The parties checked, then every input restored; the exit status.
    int run() const;

private:
    CLI::App* cmd_;
    BatchOptions batch_;
    std::string origin_cert_, destination_key_, encoder_;
    std::optional<std::string> destination_cert_;
    KeyOptions key_options_;
    bool no_verify_header_ = false, no_verify_sign_ = false, no_decompress_ = false,
         no_decode_ = false;
};

}  // namespace vesk::cli
