#pragma once
// The identity files of a run: read once, checked once before any file by
// the core's rules on the parties, and what is wrong told with the file's
// path and what it must hold instead.

#include <optional>
#include <string>
#include <string_view>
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

// A certificate whose issuer names no authority the header knows has its
// authority written as 0x00 (C12 for the origin's, C10 for the
// destination's), and the destination's restore then refuses every file
// protected with it unless it skips header validation. Protect refuses such
// a certificate; this option lets it protect with one, with a warning.
inline constexpr std::string_view kAllowUnknownAuthority = "--allow-unknown-authority";

// Refuses, with the usage error, the first certificate file among `files`
// (the certificates' roles; others and empty paths are passed over) whose
// authority the header cannot name, and then returns true. The files are
// read and loaded here, before the run opens the key, so that a run stopped
// for this asks no passphrase. Only regular files are read, as a pipe gives
// its text once; a file that cannot be read or loaded is left to the run's
// checks, which say what is wrong with it.
bool unknown_authority_refused(const std::vector<IdentityFile>& files);

// The parties as the run loaded them, a certificate carried by the key file
// or the token included. Without `allow`, the first certificate whose
// authority the header cannot name is refused with the usage error (false);
// with it, each such certificate gets a warning (true).
bool authorities_admitted(const actions::Parties& parties, const std::vector<IdentityFile>& files,
                          bool allow);

}  // namespace vesk::cli
