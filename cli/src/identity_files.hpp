#pragma once
// The identity files of a run: read once, checked once before any file by
// the core's rules on the parties, and what is wrong told with the file's
// path and what it must hold instead.

#include <optional>
#include <string>
#include <vector>

#include "vesk_file/parties.hpp"
#include "vesk_file/util/bytes.hpp"

namespace vesk::cli {

struct IdentityFile {
    actions::IdentityRole role;
    std::string path;
};

// What the file of `role` is, in words: "origin private key".
const char* role_name(actions::IdentityRole role);

// Reads every identity once for the whole run, in order. A private key that
// others can read gets a warning, as ssh gives one. Absent after a usage
// error was printed.
std::optional<std::vector<SecretBytes>> read_identities(const std::vector<IdentityFile>& files);

// Prints the usage error for `problem` among `files`: the action's own
// message, then what the file must hold instead. Returns kUsage.
int report_party_problem(const actions::PartyProblem& problem,
                         const std::vector<IdentityFile>& files);

// Warns, once per certificate, when its issuer names no authority the header
// knows: the field is written as 0x00, which a validating restore refuses.
void warn_unknown_authorities(const actions::Parties& parties,
                              const std::vector<IdentityFile>& files);

}  // namespace vesk::cli
