#pragma once
// The identities of a run as their holders keep them: a private key in any
// form the core reads (PEM, encrypted PKCS#8, PKCS#12, ...) or in a token
// named by a "pkcs11:" URI, certificates in PEM or DER, a certificate that
// comes with the key. Each is read once, its passphrase or PIN asked once,
// before any input is read; the key then serves every worker of the run.

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

#include "identity_files.hpp"
#include "vesk_file/actions.hpp"
#include "vesk_file/parties.hpp"
#include "vesk_file/util/bytes.hpp"

namespace vesk::cli {

// How the private key is opened: where its passphrase (or the token's PIN)
// comes from, when it needs one, and the PKCS#11 module for a URI that names
// none. Never the passphrase itself: arguments are visible in ps.
struct KeyOptions {
    std::optional<std::string> passphrase_file;
    std::optional<int> passphrase_fd;
    std::optional<std::string> pkcs11_module;
};

// Adds --passphrase-file, --passphrase-fd and --pkcs11-module to `cmd`.
void add_key_options(CLI::App& cmd, KeyOptions& options);

// The identity files of a run, read and turned into what the core takes.
struct RunIdentities {
    // The files as the checks and the output guard name them, in the
    // command's order; a certificate carried by the key file is named by the
    // key file, and a key in a token is left out (it is no file).
    std::vector<IdentityFile> files;
    // The certificates as PEM, in the command's order of roles (the key's
    // party's from its own file, or from the key).
    std::vector<SecretBytes> certs;
    // A key from a file, as clear PEM, until check_parties() holds it.
    std::optional<SecretBytes> key_pem;
    // A key in a token, or, after check_parties(), the file's key.
    actions::HeldKey key;
};

// One identity argument of a command: its role and what was given (a path,
// a URI for a key, nothing for a certificate the key may carry).
struct IdentityArgument {
    actions::IdentityRole role;
    std::optional<std::string> given;
};

// Reads the identities in order (the certificates and the key file, with
// the key's permission warning), opens the key with `options` and takes the
// key party's certificate from the key when none is given. Absent after a
// usage error was printed (one line: a wrong passphrase, a form that cannot
// be read, a missing certificate).
std::optional<RunIdentities> read_run_identities(const std::vector<IdentityArgument>& arguments,
                                                 const KeyOptions& options);

// The core's checks of the parties, in the action's order, with the key as
// the run holds it; afterwards `ids.key` holds it for the actions and the
// clear PEM is wiped. Absent after the usage error was printed.
std::optional<actions::Parties> check_parties(RunIdentities& ids,
                                              const actions::EncryptParams& params);
std::optional<actions::Parties> check_parties(RunIdentities& ids,
                                              const actions::DecryptParams& params);

}  // namespace vesk::cli
