// vesk: protect, restore and inspect files from the shell, many at once on
// every core, on the same core library as the Python module.

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "batch.hpp"
#include "files.hpp"
#include "inspect.hpp"
#include "vesk_file/actions.hpp"
#include "vesk_file/identities.hpp"
#include "vesk_file/stream.hpp"

namespace {

using namespace vesk;

constexpr int kAllDone = 0;
constexpr int kSomeFailed = 1;
constexpr int kUsage = 2;

// Usage errors: one line, status 2.
int usage_error(const std::string& reason) {
    std::fprintf(stderr, "vesk: %s\n", reason.c_str());
    return kUsage;
}

// The options every batch command shares.
struct Common {
    std::vector<std::string> inputs;
    std::optional<std::string> output;
    std::optional<std::string> output_dir;
    unsigned jobs = std::max(1U, std::thread::hardware_concurrency());
    bool force = false;
    bool quiet = false;
    bool sync = false;
    bool no_verify_certs = false;
    std::optional<std::string> pairs_from, results;  // for a program that drives vesk
    bool stop_with_parent = false;
};

void add_common(CLI::App& cmd, Common& c) {
    cmd.add_option("INPUT", c.inputs, "files or directories to read; - for standard input");
    auto* out = cmd.add_option("-o,--output", c.output, "the output file of one input; - for standard output");
    auto* dir = cmd.add_option("--output-dir", c.output_dir,
                               "directory for the outputs, mirroring input directories");
    out->excludes(dir);
    dir->excludes(out);
    cmd.add_option("-j,--jobs", c.jobs, "files worked on at once (default: the number of cores)")
        ->check(CLI::PositiveNumber);
    cmd.add_flag("--force", c.force, "replace existing outputs");
    cmd.add_flag("-q,--quiet", c.quiet, "no status line and no summary");
    cmd.add_flag("--fsync", c.sync, "flush each output to disk before it gets its name");
    cmd.add_flag("--no-verify-certs", c.no_verify_certs, "skip the key and certificate checks");
    cmd.add_option("--pairs-from", c.pairs_from,
                   "read the inputs from this file (- for standard input): input and output paths "
                   "in turn, each ending in a NUL byte, outputs relative to --output-dir");
    cmd.add_option("--results", c.results,
                   "write each input's outcome to this file (- for standard output): the path, "
                   "ok or failed, and the message, each ending in a NUL byte");
    cmd.add_flag("--stop-with-parent", c.stop_with_parent,
                 "stop, removing temporaries, when the program that started vesk ends");
}

// Choices are taken in either case and kept in the case of their table.
CLI::Validator to_case(int (*convert)(int)) {
    return CLI::Validator(
        [convert](std::string& value) {
            for (char& c : value) c = static_cast<char>(convert(static_cast<unsigned char>(c)));
            return std::string();
        },
        "");
}

struct Identity {
    const char* what;
    std::string path;
    bool is_private_key = false;
};

// Reads the identities once for the whole run. A private key that others
// can read gets a warning, as ssh gives one.
std::optional<std::vector<SecretBytes>> read_identities(const std::vector<Identity>& ids) {
    std::vector<SecretBytes> texts;
    for (const Identity& id : ids) {
        auto text = cli::read_secret(id.path);
        if (!text) {
            usage_error("cannot read the " + std::string(id.what) + " " + id.path + ": " + text.error());
            return std::nullopt;
        }
        struct stat st{};
        if (id.is_private_key && ::stat(id.path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
            std::fprintf(stderr,
                         "vesk: warning: permissions %04o for the private key %s are too open; "
                         "it should be readable by its owner only\n",
                         static_cast<unsigned>(st.st_mode & 07777), id.path.c_str());
        }
        texts.push_back(std::move(*text));
    }
    return texts;
}

// Choices in lower case, from the names the Python members carry.
template <class Value, class Name, std::size_t N>
std::map<std::string, Value> lower_case_choices(const Name (&names)[N]) {
    std::map<std::string, Value> choices;
    for (const Name& n : names) {
        std::string name(n.name);
        for (char& c : name) c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
        choices.emplace(std::move(name), n.value);
    }
    return choices;
}

template <class Value, class Name, std::size_t N>
std::string name_of(const Name (&names)[N], Value value) {
    for (const auto& [name, v] : lower_case_choices<Value>(names)) {
        if (v == value) return name;
    }
    return {};
}

using header::SpecialTreatment;
using header::Stated;

// DEFAULT: none, so the header follows the compressor, as EncryptParams() does.
constexpr std::string_view kDefaultTreatment = "DEFAULT";

std::map<std::string, std::optional<SpecialTreatment>> treatment_choices() {
    std::map<std::string, std::optional<SpecialTreatment>> choices{
        {std::string(kDefaultTreatment), std::nullopt}};
    for (const auto& entry : SpecialTreatment::kTable) {
        choices.emplace(std::string(entry.name), entry.variant);
    }
    return choices;
}

// The treatments whose entry states `what` as `stated`, for the help texts.
template <class Member>
std::string treatments_stating(Member what, Stated stated) {
    std::string names;
    for (const auto& entry : SpecialTreatment::kTable) {
        if (entry.*what != stated) continue;
        if (!names.empty()) names += ", ";
        names += entry.name;
    }
    return names;
}

constexpr std::string_view kAllowMismatch = "--allow-mismatch";

// Where a chosen treatment says the opposite of what protect does: restore
// gunzips exactly the treatments that state a compressed payload, and a
// reader of the header takes its word on encryption. Absent when they agree
// or no treatment was named.
std::optional<std::string> treatment_conflict(const actions::EncryptParams& params) {
    if (!params.special_treatment) return std::nullopt;
    const auto* entry = params.special_treatment->entry();
    if (entry == nullptr) return std::nullopt;
    const std::string name(entry->name);
    const std::string tail = " (" + std::string(kAllowMismatch) + " writes it anyway)";
    const bool gzip = params.compressor == Compressors::Gzip;
    if (gzip && entry->compressed != Stated::Yes) {
        return "--compressor gzip with --treatment " + name +
               ": restore would not decompress the files; it decompresses only " +
               treatments_stating(&SpecialTreatment::Entry::compressed, Stated::Yes) + tail;
    }
    if (!gzip && entry->compressed == Stated::Yes) {
        return "--treatment " + name +
               " without --compressor gzip: restore would try to decompress files that are "
               "not compressed" + tail;
    }
    if (params.crypt && entry->encrypted == Stated::No) {
        return "--treatment " + name +
               " says the files are not encrypted, but they are (add --no-encrypt)" + tail;
    }
    if (!params.crypt && entry->encrypted == Stated::Yes) {
        return "--no-encrypt with --treatment " + name +
               ", which says the files are encrypted" + tail;
    }
    return std::nullopt;
}

// Shown where a file fails for its encoder, on a line of its own after the
// action's message, which stays as it is.
constexpr std::string_view kEncodeHint =
    "\n(not UTF-8 text: protect it with --encoder plain, and restore it with --no-decode)";
constexpr std::string_view kDecodeHint =
    "\n(protected with --encoder plain? restore it with --no-decode)";

Result<void> with_hint(Result<void> done, std::string_view step, std::string_view hint) {
    if (!done && done.error().starts_with(step)) done.error().append(hint);
    return done;
}

// What the identity files must hold, said when one cannot be used.
constexpr std::string_view kKeyFormats =
    "a private key must be an unencrypted RSA key in PEM, PKCS#8 (BEGIN PRIVATE KEY) or "
    "PKCS#1 (BEGIN RSA PRIVATE KEY)";
constexpr std::string_view kCertFormats =
    "a certificate must be an X.509 certificate in PEM with an RSA key of 1024 or 2048 bits";
constexpr std::string_view kMismatchAdvice =
    "the key must belong to that certificate (--no-verify-certs skips this check)";

// Usage error for an identity file: the action's own message, then what it
// takes instead.
int identity_error(const char* what, const std::string& path, const std::string& message,
                   std::string_view advice) {
    std::fprintf(stderr, "vesk: the %s %s: %s\nvesk: %.*s\n", what, path.c_str(),
                 message.c_str(), static_cast<int>(advice.size()), advice.data());
    return kUsage;
}

// The authorities a certificate's issuer can name, for the warning below.
std::string authority_names() {
    std::string names;
    for (const auto& entry : header::CertIssuer::kTable) {
        if (entry.variant == header::CertIssuer::Code3) continue;  // no issuer name gives it
        if (!names.empty()) names += ", ";
        names += entry.label;
    }
    return names;
}

// Warns, once per certificate, when its issuer names no authority the header
// knows: the field is written as 0x00, which a validating restore refuses.
void warn_unknown_authority(const char* what, const std::string& path,
                            const cert::LoadedCert& loaded, const char* field) {
    if (!loaded.certificate.issuer().is_unknown()) return;
    // The restore's own words, without the line break that ends them.
    const std::string_view refusal =
        actions::msg::kInvalidHeader.substr(0, actions::msg::kInvalidHeader.size() - 1);
    std::fprintf(stderr,
                 "vesk: warning: the issuer of the %s %s names none of %s, so %s is written as "
                 "0x00; restore with header validation (the default) will refuse these files "
                 "with \"%.*s\" (%s inválido), and only restore --no-verify-header accepts "
                 "them\n",
                 what, path.c_str(), authority_names().c_str(), field,
                 static_cast<int>(refusal.size()), refusal.data(), field);
}

// The parties of a protect run, loaded and checked once before any file
// (and kept by the identity cache for the files). Returns the usage status
// on failure.
std::optional<int> check_protect_identities(const actions::EncryptParams& params,
                                            ByteView src_cert, ByteView src_key,
                                            ByteView dst_cert, const std::string& src_cert_path,
                                            const std::string& src_key_path,
                                            const std::string& dst_cert_path) {
    namespace msg = actions::msg;
    auto origin = identities::certificate(src_cert);
    if (!origin) {
        return identity_error("origin certificate", src_cert_path,
                              std::string(msg::kOriginCert) + origin.error(), kCertFormats);
    }
    auto key = identities::private_key(src_key);
    if (!key) {
        return identity_error("origin private key", src_key_path,
                              std::string(msg::kOriginKey) + key.error(), kKeyFormats);
    }
    if (params.verify_certs && !(*key)->check_public_key((*origin)->public_key)) {
        return identity_error("origin private key", src_key_path,
                              std::string(msg::kOriginKeyMismatch) + " (" + src_cert_path + ")",
                              kMismatchAdvice);
    }
    if ((*key)->size() != header::kRsaBlockSize) {
        return identity_error("origin private key", src_key_path,
                              std::string(msg::kSignatureSize), "the origin's key must have 2048 bits");
    }
    auto destination = identities::certificate(dst_cert);
    if (!destination) {
        return identity_error("destination certificate", dst_cert_path,
                              std::string(msg::kDestinationCert) + destination.error(),
                              kCertFormats);
    }
    if (params.crypt && (*destination)->public_key.size() != header::kRsaBlockSize) {
        return identity_error("destination certificate", dst_cert_path,
                              std::string(msg::kKeySize),
                              "the destination's key must have 2048 bits to encrypt for it");
    }
    warn_unknown_authority("origin certificate", src_cert_path, **origin, "C12");
    warn_unknown_authority("destination certificate", dst_cert_path, **destination, "C10");
    return std::nullopt;
}

std::optional<int> check_restore_identities(const actions::DecryptParams& params,
                                            ByteView src_cert, ByteView dst_cert,
                                            ByteView dst_key, const std::string& src_cert_path,
                                            const std::string& dst_cert_path,
                                            const std::string& dst_key_path) {
    namespace msg = actions::msg;
    auto origin = identities::certificate(src_cert);
    if (!origin) {
        return identity_error("origin certificate", src_cert_path,
                              std::string(msg::kOriginCert) + origin.error(), kCertFormats);
    }
    auto destination = identities::certificate(dst_cert);
    if (!destination) {
        return identity_error("destination certificate", dst_cert_path,
                              std::string(msg::kDestinationCert) + destination.error(),
                              kCertFormats);
    }
    auto key = identities::private_key(dst_key);
    if (!key) {
        return identity_error("destination private key", dst_key_path,
                              std::string(msg::kDestinationKey) + key.error(), kKeyFormats);
    }
    if (params.verify_certs && !(*key)->check_public_key((*destination)->public_key)) {
        return identity_error("destination private key", dst_key_path,
                              std::string(msg::kDestinationKeyMismatch) + " (" + dst_cert_path + ")",
                              kMismatchAdvice);
    }
    return std::nullopt;
}

int run_batch(const Common& c, const char* verb, const cli::Action& action) {
    if (!c.output && !c.output_dir) return usage_error("give -o OUT or --output-dir DIR");
    if (c.inputs.empty() && !c.pairs_from) return usage_error("INPUT is required");
    if (c.stop_with_parent) cli::stop_with_parent();
    auto plan = c.pairs_from ? cli::make_plan_from_pairs(*c.pairs_from, c.inputs, c.output_dir)
                             : cli::make_plan(c.inputs, c.output, c.output_dir);
    if (!plan) return usage_error(plan.error());
    // Files left out on purpose are said before the work starts, with why.
    for (const cli::Skipped& skipped : plan->skipped) {
        std::fprintf(stderr, "%s: skipped: it is the output directory (%zu %s in it not %s)\n",
                     skipped.path.c_str(), skipped.files, skipped.files == 1 ? "file" : "files",
                     verb);
    }
    std::optional<cli::ResultLog> results;
    if (c.results) {
        auto log = cli::ResultLog::open(*c.results);
        if (!log) return usage_error(log.error());
        results.emplace(std::move(*log));
    }
    cli::RunOptions options;
    options.results = results ? &*results : nullptr;
    options.jobs = c.jobs;
    options.quiet = c.quiet;
    options.verb = verb;
    options.write = {.force = c.force, .sync = c.sync};
    return cli::run(*plan, action, options) == 0 ? kAllDone : kSomeFailed;
}

}  // namespace

// The restore's switches and --no-encrypt, --no-verify-certs only turn off
// what the core records do by default.
static_assert(actions::EncryptParams{}.crypt && actions::EncryptParams{}.verify_certs);
static_assert(actions::DecryptParams{}.decompress && actions::DecryptParams{}.decode &&
              actions::DecryptParams{}.verify_header && actions::DecryptParams{}.verify_certs &&
              actions::DecryptParams{}.verify_sign);

int main(int argc, char** argv) {
    CLI::App app{"Protects files for a destination's certificate, restores them there, "
                 "and shows their security headers."};
    app.name("vesk");
    app.set_version_flag("--version", "vesk " VESK_VERSION);
    app.require_subcommand(1);

    Common protect_opts;
    std::string origin_cert, origin_key, destination_cert, destination_key;
    actions::EncryptParams encrypt_params;
    bool no_encrypt = false;
    auto* protect = app.add_subcommand("protect", "protect files for the destination");
    protect->add_option("--origin-cert", origin_cert, "origin's certificate (PEM)")->required();
    protect->add_option("--origin-key", origin_key, "origin's private key (PEM)")->required();
    protect->add_option("--destination-cert", destination_cert, "destination's certificate (PEM)")
        ->required();
    protect->add_flag("--no-encrypt", no_encrypt, "sign only: leave the payload unencrypted");
    // Names as the Python enumerations spell them, in either case; the
    // defaults are those of the core's record, as EncryptParams() has them.
    const auto encoders = lower_case_choices<Encoders>(kEncoderNames);
    const auto compressors = lower_case_choices<Compressors>(kCompressorNames);
    const auto treatments = treatment_choices();
    std::string encoder = name_of(kEncoderNames, encrypt_params.encoder);
    std::string compressor = name_of(kCompressorNames, encrypt_params.compressor);
    std::string treatment(kDefaultTreatment);
    bool allow_mismatch = false;
    protect->add_option("--encoder", encoder,
                        "utf16be (UTF-8 text only) or plain (any data); the header does not "
                        "record it, so restore must be told: --no-decode for plain")
        ->transform(to_case(::tolower))
        ->check(CLI::IsMember(encoders))
        ->capture_default_str();
    protect->add_option("--compressor", compressor, "plain or gzip")
        ->transform(to_case(::tolower))
        ->check(CLI::IsMember(compressors))
        ->capture_default_str();
    protect->add_option("--treatment", treatment,
                        "special treatment recorded in the header; DEFAULT follows the "
                        "compressor; restore decompresses only " +
                            treatments_stating(&SpecialTreatment::Entry::compressed, Stated::Yes))
        ->transform(to_case(::toupper))
        ->check(CLI::IsMember(treatments))
        ->capture_default_str();
    protect->add_flag(std::string(kAllowMismatch), allow_mismatch,
                      "write a --treatment that says otherwise than --compressor or "
                      "--no-encrypt");
    add_common(*protect, protect_opts);

    Common restore_opts;
    actions::DecryptParams decrypt_params;
    bool no_verify_header = false, no_verify_sign = false, no_decompress = false, no_decode = false;
    auto* restore = app.add_subcommand(
        "restore",
        "restore files protected for this destination. The header does not record the "
        "encoder: choose on restore the one chosen on protect (--no-decode for files "
        "protected with --encoder plain). Otherwise the output is wrong: the file fails "
        "to decode, or, when the bytes happen to decode, comes back as other text with "
        "exit status 0.");
    restore->add_option("--origin-cert", origin_cert, "origin's certificate (PEM)")->required();
    restore->add_option("--destination-cert", destination_cert, "destination's certificate (PEM)")
        ->required();
    restore->add_option("--destination-key", destination_key, "destination's private key (PEM)")
        ->required();
    restore->add_flag("--no-verify-header", no_verify_header, "do not validate the header");
    restore->add_flag("--no-verify-sign", no_verify_sign, "do not verify the origin's signature");
    restore->add_flag("--no-decompress", no_decompress, "neither decompress nor decode");
    restore->add_flag("--no-decode", no_decode,
                      "do not decode UTF-16BE: needed for files protected with --encoder plain");
    add_common(*restore, restore_opts);

    std::vector<std::string> inspect_files;
    bool json = false;
    auto* inspect = app.add_subcommand("inspect", "show the security header of protected files");
    inspect->add_option("FILE", inspect_files, "protected files; - for standard input")->required();
    inspect->add_flag("--json", json, "one JSON object per file and line");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return usage_error(e.what());
    }

    if (inspect->parsed()) {
        return cli::inspect(inspect_files, json) == 0 ? kAllDone : kSomeFailed;
    }

    cli::capture_umask();
    cli::install_signal_cleanup();
    // OpenSSL set up and the algorithms fetched once, before the workers start.
    actions::initialise();

    if (protect->parsed()) {
        encrypt_params.crypt = !no_encrypt;
        encrypt_params.verify_certs = !protect_opts.no_verify_certs;
        encrypt_params.encoder = encoders.at(encoder);
        encrypt_params.compressor = compressors.at(compressor);
        encrypt_params.special_treatment = treatments.at(treatment);
        if (auto conflict = treatment_conflict(encrypt_params); conflict && !allow_mismatch) {
            return usage_error(*conflict);
        }
        auto ids = read_identities({{"origin certificate", origin_cert},
                                    {"origin private key", origin_key, true},
                                    {"destination certificate", destination_cert}});
        if (!ids) return kUsage;
        const ByteView src_cert = (*ids)[0].view(), src_key = (*ids)[1].view(),
                       dst_cert = (*ids)[2].view();
        if (auto status = check_protect_identities(encrypt_params, src_cert, src_key, dst_cert,
                                                   origin_cert, origin_key, destination_cert)) {
            return *status;
        }
        cli::Action action;
        action.whole = [&](InputCursor& file, OutputSink& out) {
            return with_hint(
                actions::encrypt(src_cert, src_key, dst_cert, encrypt_params, file, out),
                actions::msg::kEncode, kEncodeHint);
        };
        action.protect = [&](stream::Source& in, stream::SeekableSink& out,
                             stream::Progress* progress) {
            return with_hint(
                stream::encrypt(src_cert, src_key, dst_cert, encrypt_params, in, out, progress),
                actions::msg::kEncode, kEncodeHint);
        };
        return run_batch(protect_opts, "protected", action);
    }

    auto ids = read_identities({{"origin certificate", origin_cert},
                                {"destination certificate", destination_cert},
                                {"destination private key", destination_key, true}});
    if (!ids) return kUsage;
    decrypt_params.verify_header = !no_verify_header;
    decrypt_params.verify_certs = !restore_opts.no_verify_certs;
    decrypt_params.verify_sign = !no_verify_sign;
    decrypt_params.decompress = !no_decompress;
    decrypt_params.decode = !no_decode;
    const ByteView src_cert = (*ids)[0].view(), dst_cert = (*ids)[1].view(),
                   dst_key = (*ids)[2].view();
    if (auto status = check_restore_identities(decrypt_params, src_cert, dst_cert, dst_key,
                                               origin_cert, destination_cert, destination_key)) {
        return *status;
    }
    cli::Action action;
    action.whole = [&](InputCursor& file, OutputSink& out) {
        return with_hint(actions::decrypt(src_cert, dst_cert, dst_key, decrypt_params, file, out),
                         actions::msg::kDecode, kDecodeHint);
    };
    action.restore = [&](stream::Source& in, stream::CommitSink& out, stream::SpoolFactory& spools,
                         stream::Progress* progress) {
        return with_hint(
            stream::decrypt(src_cert, dst_cert, dst_key, decrypt_params, in, out, spools, progress),
            actions::msg::kDecode, kDecodeHint);
    };
    return run_batch(restore_opts, "restored", action);
}
