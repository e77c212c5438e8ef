#pragma once
// `vesk protect`: its option table and its run.

#include <CLI/CLI.hpp>
#include <string>

#include "command.hpp"
#include "party_keys.hpp"

namespace vesk::cli {

class ProtectCommand {
public:
    // gzip's level of a streamed file when none is given: zlib's lazy
    // matching along short chains. Time counts more there than the 3.7% more
    // bytes than level 4 (the library's default, which the module keeps);
    // the README has the figures.
    static constexpr int kDefaultLevel = 3;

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
    int level_ = 0;  // gzip's level; 0: none given
    bool allow_mismatch_ = false;
};

}  // namespace vesk::cli
