#pragma once
// `vesk protect`: its option table and its run.

#include <CLI/CLI.hpp>
#include <string>

#include "command.hpp"
#include "party_keys.hpp"

namespace vesk::cli {

class ProtectCommand {
public:
    // Adds the subcommand and its options to `app`.
    explicit ProtectCommand(CLI::App& app);
    ProtectCommand(const ProtectCommand&) = delete;
    ProtectCommand& operator=(const ProtectCommand&) = delete;

    bool chosen() const { return cmd_->parsed(); }
    // The parties checked, then every input protected; the exit status.
    int run() const;

private:
    CLI::App* cmd_;
    BatchOptions batch_;
    std::optional<std::string> origin_cert_;
    std::string origin_key_, destination_cert_;
    KeyOptions key_options_;
    bool no_encrypt_ = false;
    std::string encoder_, compressor_, treatment_;
    int level_ = 0;  // gzip's level; 0: the measured defaults
    bool allow_mismatch_ = false;
};

}  // namespace vesk::cli
