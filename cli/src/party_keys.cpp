/*
 * Turns the identity arguments of a command into certificates and one opened private key, then has
 * the core check them as a pair of parties. Control runs from add_key_options, which fills
 * KeyOptions at parsing, to read_run_identities and then check_parties, with RunIdentities
 * carrying the state between them. A key from a file sits in key_pem until check_parties has
 * passed and hold_file_key turns it into key; a token key goes into key at once. Failures are
 * printed where they are found, so callers only see an absent result.
 */
#include "party_keys.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "command.hpp"
#include "names.hpp"
#include "passphrase.hpp"
#include "vesk_file/ciphers/key_holder.hpp"
#include "vesk_file/identities.hpp"
#include "vesk_file/pkcs11.hpp"
#include "vesk_file/user_identity.hpp"
#include "vesk_file/user_party.hpp"

namespace vesk::cli {

using actions::IdentityRole;

namespace {

bool is_key(IdentityRole role) {
    return role == IdentityRole::OriginKey || role == IdentityRole::DestinationKey;
}

// The empty string after the switch is reached only by a value outside the four enumerators. The
// switch has no default, so a compiler can warn when a role is added.
const char* option_of(IdentityRole role) {
    switch (role) {
        case IdentityRole::OriginCert: return "--origin-cert";
        case IdentityRole::OriginKey: return "--origin-key";
        case IdentityRole::DestinationCert: return "--destination-cert";
        case IdentityRole::DestinationKey: return "--destination-key";
    }
    return "";
}

// The certificate of the party whose key `key` is.
IdentityRole cert_of(IdentityRole key) {
    // Expects a key role: anything but OriginKey, even OriginCert, gives DestinationCert.
    return key == IdentityRole::OriginKey ? IdentityRole::OriginCert
                                          : IdentityRole::DestinationCert;
}

// One line: the identity, and what is wrong with it. Returns nothing, for
// the callers' absent result.
std::nullopt_t refuse(IdentityRole role, const std::string& given, std::string_view why) {
    usage_error("the " + std::string(role_name(role)) + " " + shown(given) + ": " +
                std::string(why));
    return std::nullopt;
}

// Where the run's passphrase comes from; asked only when a key needs one.
std::unique_ptr<identities::PassphraseSource> passphrase_source(const KeyOptions& options) {
    // A source is neither copied nor moved: new takes the factories' result in place.
    if (options.passphrase_file) {
        // A file is looked at before a descriptor, though the option parser refuses the two
        // together.
        return std::unique_ptr<LinePassphrase>(  // NOLINT(modernize-make-unique)
            new LinePassphrase(LinePassphrase::from_file(*options.passphrase_file)));
    }
    // Tests whether the option was given, not its value, so descriptor 0 (standard input) counts.
    if (options.passphrase_fd) {
        return std::unique_ptr<LinePassphrase>(  // NOLINT(modernize-make-unique)
            new LinePassphrase(LinePassphrase::from_fd(*options.passphrase_fd)));
    }
    return std::make_unique<TerminalPassphrase>();
}

}  // namespace

// CLI11 keeps references to the fields of `options` and fills them when it parses, so `options`
// must outlive the parsing of `cmd`.
void add_key_options(CLI::App& cmd, KeyOptions& options) {
    auto* file = cmd.add_option("--passphrase-file", options.passphrase_file,
                                "read the passphrase of the private key (or the token's PIN) "
                                "from the first line of this file; without it or "
                                "--passphrase-fd, it is asked on the terminal");
    // Negative numbers are refused here because LinePassphrase takes a descriptor below zero to
    // mean that it has to open a file by name.
    auto* fd = cmd.add_option("--passphrase-fd", options.passphrase_fd,
                              "read the passphrase (or PIN) from the first line of this open "
                              "file descriptor")
                   ->check(CLI::NonNegativeNumber);
    file->excludes(fd);
    fd->excludes(file);
    cmd.add_option("--pkcs11-module", options.pkcs11_module,
                   "the PKCS#11 module for a pkcs11: key whose URI names none (default: " +
                       std::string(pkcs11::kDefaultModule) + ")");
}

namespace {

// Opens the run's key, from its file's `text` or in its token, into `ids`;
// the certificate the file or the token carries, if any, into `carried`.
// The passphrase lives only while the key is opened. False after saying why.
bool open_key(IdentityRole key_role, const std::string& key_given, const SecretBytes* text,
              const KeyOptions& options, RunIdentities& ids, std::optional<Bytes>& carried) {
    // Building the source asks nothing yet. It is local, so it ends with this call on every path.
    const auto source = passphrase_source(options);
    if (pkcs11::is_uri(key_given)) {
        if (!pkcs11::supported()) {
            refuse(key_role, key_given, "built without PKCS#11 support");
            return false;
        }
        // The option replaces the built-in default module; the URI goes along unchanged.
        const std::string module = options.pkcs11_module.value_or(std::string(pkcs11::kDefaultModule));
        auto party = identities::open_token_key(key_given, *source, module);
        if (!party) {
            refuse(key_role, key_given, party.error());
            return false;
        }
        // A token key leaves key_pem empty, which is how check_parties and hold_file_key tell it
        // from a file's key.
        ids.key = std::move(party->key);
        carried = std::move(party->carried_cert_pem);
        return true;
    }
    // `text` must not be null here. The caller passes null only when pkcs11::is_uri holds for the
    // same string, and that case has returned above.
    auto loaded = identities::load_user_key(text->view(), *source);
    if (!loaded) {
        refuse(key_role, key_given, loaded.error());
        return false;
    }
    ids.key_pem = std::move(loaded->key_pem);
    carried = std::move(loaded->cert_pem);
    return true;
}

}  // namespace

std::optional<RunIdentities> read_run_identities(const std::vector<IdentityArgument>& arguments,
                                                 const KeyOptions& options) {
    // The result is used without a check against end(), so `arguments` must contain a key role.
    // Only the first one is opened.
    const auto key_arg = std::ranges::find_if(
        arguments, [](const IdentityArgument& a) { return is_key(a.role); });
    const IdentityRole key_role = key_arg->role;
    // A key is always given: its option is required.
    const std::string key_given = key_arg->given.value_or(std::string());
    const bool in_token = pkcs11::is_uri(key_given);

    // The files, read in the command's order before anything is opened.
    std::vector<IdentityFile> to_read;
    for (const IdentityArgument& a : arguments) {
        // Certificates that were not given and a token's URI name no file to read, so they are
        // left out.
        if (a.given && !(is_key(a.role) && in_token)) to_read.push_back({a.role, *a.given});
    }
    auto texts = read_identities(to_read);
    if (!texts) return std::nullopt;
    // Finds a text by its position in to_read, which `texts` follows. With the origin certificate
    // omitted, to_read might be {OriginKey, DestinationCert}, and DestinationCert then gives index
    // 1. The pointer is good only while `texts` lives, and a role not read gives null.
    const auto text_of = [&](IdentityRole role) -> const SecretBytes* {
        const auto at = std::ranges::find(to_read, role, &IdentityFile::role);
        return at == to_read.end() ? nullptr : &(*texts)[static_cast<std::size_t>(at - to_read.begin())];
    };

    RunIdentities ids;
    std::optional<Bytes> carried;
    // The key is opened before the loop over the certificates because it may supply one of them in
    // `carried`.
    if (!open_key(key_role, key_given, in_token ? nullptr : text_of(key_role), options, ids, carried)) {
        return std::nullopt;
    }
    // Certificates are appended in argument order, and check_parties takes index 0 as the origin
    // and 1 as the destination. The arguments must therefore list the origin certificate first.
    for (const IdentityArgument& a : arguments) {
        if (is_key(a.role)) {
            // hold_file_key later looks this entry up by role and relies on finding it.
            ids.files.push_back({a.role, key_given});
            continue;
        }
        if (a.given) {
            // A certificate given by option wins over a carried one. Its text is never null, since
            // every given certificate went into to_read.
            auto pem = identities::load_user_cert(text_of(a.role)->view());
            if (!pem) return refuse(a.role, *a.given, pem.error());
            ids.certs.emplace_back(*pem);
            // A carried certificate can stand in only for the key's own party; the other party's
            // must be given.
            ids.files.push_back({a.role, *a.given});
        } else if (a.role == cert_of(key_role) && carried) {
            // The certificate the key file or the token carries.
            ids.certs.emplace_back(*carried);
            ids.files.push_back({a.role, key_given});
        } else {
            usage_error(std::string(option_of(a.role)) + " is required: the " +
                        role_name(key_role) + " " + shown(key_given) + " carries no certificate");
            return std::nullopt;
        }
    }
    return ids;
}

namespace {

// Holds a file's key for the actions once the checks passed: the cache
// loaded it during the checks, so this finds it there.
bool hold_file_key(RunIdentities& ids, IdentityRole key_role) {
    // A token key is already in ids.key, so there is nothing to do.
    if (!ids.key_pem) return true;
    auto loaded = identities::private_key(ids.key_pem->view());
    // Dropped before the result is looked at, so the clear PEM does not stay in `ids` when loading
    // fails either.
    ids.key_pem.reset();
    if (!loaded) {
        const auto at = std::ranges::find(ids.files, key_role, &IdentityFile::role);
        refuse(key_role, at->path, loaded.error());
        return false;
    }
    ids.key = std::make_shared<const ciphers::SoftwareKey>(std::move(*loaded));
    return true;
}

}  // namespace

std::optional<actions::Parties> check_parties(RunIdentities& ids,
                                              const actions::EncryptParams& params) {
    // These are views into ids.certs, which must stay unchanged during the checks.
    const ByteView origin = ids.certs.at(0).view(), destination = ids.certs.at(1).view();
    // key_pem decides which overload runs: the PEM for a file's key, the held key for a token's.
    auto parties = ids.key_pem
                       ? actions::check_protect_parties(origin, ids.key_pem->view(), destination,
                                                        params)
                       : actions::check_protect_parties(origin, ids.key, destination, params);
    if (!parties) {
        report_party_problem(parties.error(), ids.files);
        return std::nullopt;
    }
    // Runs only after the checks have passed; until then ids.key is empty for a file's key.
    if (!hold_file_key(ids, IdentityRole::OriginKey)) return std::nullopt;
    return std::move(*parties);
}

// The mirror of the encrypting overload: here the private key belongs to the destination, so it
// follows both certificates in the call and is held under DestinationKey.
std::optional<actions::Parties> check_parties(RunIdentities& ids,
                                              const actions::DecryptParams& params) {
    const ByteView origin = ids.certs.at(0).view(), destination = ids.certs.at(1).view();
    auto parties = ids.key_pem
                       ? actions::check_restore_parties(origin, destination, ids.key_pem->view(),
                                                        params)
                       : actions::check_restore_parties(origin, destination, ids.key, params);
    if (!parties) {
        report_party_problem(parties.error(), ids.files);
        return std::nullopt;
    }
    if (!hold_file_key(ids, IdentityRole::DestinationKey)) return std::nullopt;
    return std::move(*parties);
}

}  // namespace vesk::cli
