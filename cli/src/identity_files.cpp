/*
 * Turns the identity files of a run into secret texts and puts what is wrong with them into words
 * for standard error. Reading keeps the order of the files and stops at the first that fails. The
 * two authority checks share their refusal text: one loads the certificate files itself, ahead of
 * the run, and the other looks at the parties already loaded, where it can also warn and go on.
 * Paths are looked up by role, so a message can name a file other than the one at fault.
 */
#include "identity_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>

#include "files.hpp"
#include "names.hpp"
#include "usage.hpp"
#include "vesk_file/identities.hpp"
#include "vesk_file/user_identity.hpp"

namespace vesk::cli {

using actions::IdentityRole;
using actions::PartyFault;

const char* role_name(IdentityRole role) {
    switch (role) {
        case IdentityRole::OriginCert: return "origin certificate";
        case IdentityRole::OriginKey: return "origin private key";
        case IdentityRole::DestinationCert: return "destination certificate";
        case IdentityRole::DestinationKey: return "destination private key";
    }
    // Reached only by a value outside the four roles; the switch has no default, so a compiler can
    // warn when a role is added.
    return "identity";
}

namespace {

bool is_private_key(IdentityRole role) {
    return role == IdentityRole::OriginKey || role == IdentityRole::DestinationKey;
}

// The first file with `role` wins. The empty string is static because the result is a reference,
// which must outlive the call when no file has the role.
const std::string& path_of(const std::vector<IdentityFile>& files, IdentityRole role) {
    static const std::string none;
    const auto found = std::ranges::find(files, role, &IdentityFile::role);
    return found == files.end() ? none : found->path;
}

// What the identity files must hold, said when one cannot be used.
constexpr std::string_view kKeyFormats =
    "a private key must be an RSA key in PEM, PKCS#8 (BEGIN PRIVATE KEY, or BEGIN ENCRYPTED "
    "PRIVATE KEY with a passphrase) or PKCS#1 (BEGIN RSA PRIVATE KEY), in DER, in a PKCS#12 "
    "bundle, or in a token named by a pkcs11: URI";
constexpr std::string_view kCertFormats =
    "a certificate must be an X.509 certificate in PEM or DER with an RSA key of 1024 or "
    "2048 bits";
constexpr std::string_view kMismatchAdvice =
    "the key must belong to that certificate (--no-verify-certs skips this check)";

// Chosen by fault first, then by role: an Unusable key gets the key formats and an Unusable
// certificate the certificate formats. A fault not listed gives an empty view.
std::string_view advice(const actions::PartyProblem& problem) {
    switch (problem.fault) {
        case PartyFault::Unusable: return is_private_key(problem.role) ? kKeyFormats : kCertFormats;
        case PartyFault::KeyMismatch: return kMismatchAdvice;
        case PartyFault::KeySize:
            return problem.role == IdentityRole::OriginKey
                       ? "the origin's key must have 2048 bits"
                       : "the destination's key must have 2048 bits to encrypt for it";
    }
    return {};
}

// The authorities a certificate's issuer can name, for the messages below.
std::string authority_names() {
    std::string names;
    for (const auto& entry : header::CertIssuer::kTable) {
        if (entry.variant == header::CertIssuer::Code3) continue;  // no issuer name gives it
        // The separator goes before each name but the first, so the entry skipped above leaves no
        // stray comma.
        if (!names.empty()) names += ", ";
        names += entry.label;
    }
    return names;
}

// The header's field that names the authority of the certificate of `role`.
const char* authority_field(IdentityRole role) {
    return role == IdentityRole::OriginCert ? "C12" : "C10";
}

// The restore's own words, without the line break that ends them.
std::string_view invalid_header() {
    const std::string_view text = actions::msg::kInvalidHeader.text;
    // The shortened view has no null at its end, so it must be printed by its length or copied
    // into a string.
    return text.substr(0, text.size() - 1);
}

void refuse_unknown_authority(IdentityRole role, const std::string& path) {
    const std::string field = authority_field(role);
    usage_error("the " + std::string(role_name(role)) + " " + shown(path) +
                ": the header cannot name its authority (its issuer names none of " +
                authority_names() + ", so " + field +
                " would be written as 0x00); the destination's restore would refuse every file "
                "protected with it, as the header fails validation (\"" +
                std::string(invalid_header()) + "\", " + field +
                " inválido), unless it runs with --no-verify-header; give " +
                std::string(kAllowUnknownAuthority) + " to protect with it anyway");
}

// Says the same as the refusal, but only prints: the caller goes on with the certificate.
void warn_unknown_authority(IdentityRole role, const std::string& path) {
    const char* field = authority_field(role);
    const std::string_view refusal = invalid_header();
    std::fprintf(stderr,
                 "vesk: warning: the issuer of the %s %s names none of %s, so %s is written as "
                 "0x00; restore with header validation (the default) will refuse these files "
                 "with \"%.*s\" (%s inválido), and only restore --no-verify-header accepts "
                 "them\n",
                 role_name(role), shown(path).c_str(), authority_names().c_str(), field,
                 static_cast<int>(refusal.size()), refusal.data(), field);
}

}  // namespace

std::optional<std::vector<SecretBytes>> read_identities(const std::vector<IdentityFile>& files) {
    std::vector<SecretBytes> texts;
    for (const IdentityFile& file : files) {
        auto text = read_secret(file.path);
        if (!text) {
            usage_error("cannot read the " + std::string(role_name(file.role)) + " " +
                        shown(file.path) + ": " + text.error());
            // All or nothing: the texts read so far are released, and so wiped, with the vector.
            return std::nullopt;
        }
        struct stat st{};
        // Any permission bit for group or others counts: 0640 & 077 is 040, which warns, while
        // 0600 gives 0. A failed stat only loses the warning, since the text is already read.
        if (is_private_key(file.role) && ::stat(file.path.c_str(), &st) == 0 &&
            (st.st_mode & 077) != 0) {
            std::fprintf(stderr,
                         "vesk: warning: permissions %04o for the private key %s are too open; "
                         "it should be readable by its owner only\n",
                         static_cast<unsigned>(st.st_mode & 07777), shown(file.path).c_str());
        }
        // One text is added per file, so texts[i] belongs to files[i].
        texts.push_back(std::move(*text));
    }
    return texts;
}

int report_party_problem(const actions::PartyProblem& problem,
                         const std::vector<IdentityFile>& files) {
    std::string message = problem.message;
    if (problem.fault == PartyFault::KeyMismatch) {
        // Which certificate the key was held against.
        const auto cert = problem.role == IdentityRole::OriginKey ? IdentityRole::OriginCert
                                                                  : IdentityRole::DestinationCert;
        // A mismatch thus names two files: the certificate here, and the key by its own role
        // below.
        message += " (" + shown(path_of(files, cert)) + ")";
    }
    const std::string_view tail = advice(problem);
    std::fprintf(stderr, "vesk: the %s %s: %s\nvesk: %.*s\n", role_name(problem.role),
                 shown(path_of(files, problem.role)).c_str(), printable(message, false).c_str(),
                 static_cast<int>(tail.size()), tail.data());
    return kUsage;
}

// Knows nothing of kAllowUnknownAuthority, so it must not be called when that option was given.
// False means only that nothing was refused here, not that every certificate was checked.
bool unknown_authority_refused(const std::vector<IdentityFile>& files) {
    for (const IdentityFile& file : files) {
        if (is_private_key(file.role) || file.path.empty()) continue;
        struct stat st{};
        // stat follows links, so a link to a regular file is still read.
        if (::stat(file.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto text = read_secret(file.path);
        if (!text) continue;
        const auto pem = identities::load_user_cert(text->view());
        if (!pem) continue;
        // The cache keeps it for the run's own load of the same text.
        const auto loaded = identities::certificate(*pem);
        if (!loaded || !(*loaded)->certificate.issuer().is_unknown()) continue;
        refuse_unknown_authority(file.role, file.path);
        return true;
    }
    return false;
}

bool authorities_admitted(const actions::Parties& parties, const std::vector<IdentityFile>& files,
                          bool allow) {
    // Pointers avoid copying the handles. Both must be set, as they are dereferenced unchecked
    // below. The origin comes first, so it is the one refused when both are unknown.
    const std::pair<IdentityRole, const identities::CertHandle*> certs[] = {
        {IdentityRole::OriginCert, &parties.origin},
        {IdentityRole::DestinationCert, &parties.destination}};
    for (const auto& [role, cert] : certs) {
        if (!(*cert)->certificate.issuer().is_unknown()) continue;
        if (!allow) {
            // The path is empty when no file was listed for this certificate.
            refuse_unknown_authority(role, path_of(files, role));
            return false;
        }
        warn_unknown_authority(role, path_of(files, role));
    }
    return true;
}

}  // namespace vesk::cli
