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
};

void add_common(CLI::App& cmd, Common& c) {
    cmd.add_option("INPUT", c.inputs, "files or directories to read; - for standard input")
        ->required();
    auto* out = cmd.add_option("-o,--output", c.output, "the output file of one input; - for standard output");
    auto* dir = cmd.add_option("--output-dir", c.output_dir,
                               "directory for the outputs, mirroring input directories");
    out->excludes(dir);
    dir->excludes(out);
    cmd.add_option("-j,--jobs", c.jobs, "files worked on at once (default: the number of cores)")
        ->check(CLI::PositiveNumber);
    cmd.add_flag("--force", c.force, "replace existing outputs");
    cmd.add_flag("-q,--quiet", c.quiet, "no status line and no summary");
    cmd.add_flag("--fsync", c.sync, "flush each output to disk before it is renamed into place");
    cmd.add_flag("--no-verify-certs", c.no_verify_certs, "skip the key and certificate checks");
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

int run_batch(const Common& c, const char* verb, const cli::Action& action) {
    if (!c.output && !c.output_dir) return usage_error("give -o OUT or --output-dir DIR");
    auto plan = cli::make_plan(c.inputs, c.output, c.output_dir);
    if (!plan) return usage_error(plan.error());
    cli::RunOptions options;
    options.jobs = c.jobs;
    options.quiet = c.quiet;
    options.verb = verb;
    options.write = {.force = c.force, .sync = c.sync};
    return cli::run(*plan, action, options) == 0 ? kAllDone : kSomeFailed;
}

}  // namespace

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
    // Names as the Python enumerations spell them, in either case.
    const std::map<std::string, Encoders> encoders{{"utf16be", Encoders::Utf16be},
                                                   {"plain", Encoders::Plain}};
    const std::map<std::string, Compressors> compressors{{"plain", Compressors::Plain},
                                                         {"gzip", Compressors::Gzip}};
    using header::SpecialTreatment;
    // DEFAULT: none, so the header follows the compressor, as EncryptParams() does.
    const std::map<std::string, std::optional<SpecialTreatment>> treatments{
        {"DEFAULT", std::nullopt},
        {"NORMAL", SpecialTreatment::Normal},
        {"USING_NOT_ENABLED_CERT", SpecialTreatment::UsingNotEnabledCert},
        {"NOT_CRYPT_BROADCAST", SpecialTreatment::NotCryptBroadcast},
        {"NOT_CRYPT", SpecialTreatment::NotCrypt},
        {"NOT_COMPRESS", SpecialTreatment::NotCompress},
        {"NOT_COMPRESS_AND_NOT_CRYPT", SpecialTreatment::NotCompressAndNotCrypt},
        {"COMPRESS", SpecialTreatment::Compress},
        {"COMPRESS_WITHOUT_CRYPT", SpecialTreatment::ComrpessWithoutCrypt},
    };
    std::string encoder = "utf16be", compressor = "plain", treatment = "DEFAULT";
    protect->add_option("--encoder", encoder, "utf16be (UTF-8 text only) or plain")
        ->transform(to_case(::tolower))
        ->check(CLI::IsMember(encoders))
        ->capture_default_str();
    protect->add_option("--compressor", compressor, "plain or gzip")
        ->transform(to_case(::tolower))
        ->check(CLI::IsMember(compressors))
        ->capture_default_str();
    protect->add_option("--treatment", treatment, "special treatment recorded in the header")
        ->transform(to_case(::toupper))
        ->check(CLI::IsMember(treatments))
        ->capture_default_str();
    add_common(*protect, protect_opts);

    Common restore_opts;
    actions::DecryptParams decrypt_params;
    bool no_verify_header = false, no_verify_sign = false, no_decompress = false, no_decode = false;
    auto* restore = app.add_subcommand("restore", "restore files protected for this destination");
    restore->add_option("--origin-cert", origin_cert, "origin's certificate (PEM)")->required();
    restore->add_option("--destination-cert", destination_cert, "destination's certificate (PEM)")
        ->required();
    restore->add_option("--destination-key", destination_key, "destination's private key (PEM)")
        ->required();
    restore->add_flag("--no-verify-header", no_verify_header, "do not validate the header");
    restore->add_flag("--no-verify-sign", no_verify_sign, "do not verify the origin's signature");
    restore->add_flag("--no-decompress", no_decompress, "neither decompress nor decode");
    restore->add_flag("--no-decode", no_decode, "do not decode UTF-16BE (for files protected with --encoder plain)");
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
    actions::prepare();

    if (protect->parsed()) {
        auto ids = read_identities({{"origin certificate", origin_cert},
                                    {"origin private key", origin_key, true},
                                    {"destination certificate", destination_cert}});
        if (!ids) return kUsage;
        encrypt_params.crypt = !no_encrypt;
        encrypt_params.verify_certs = !protect_opts.no_verify_certs;
        encrypt_params.encoder = encoders.at(encoder);
        encrypt_params.compressor = compressors.at(compressor);
        encrypt_params.special_treatment = treatments.at(treatment);
        const ByteView src_cert = (*ids)[0].view(), src_key = (*ids)[1].view(),
                       dst_cert = (*ids)[2].view();
        cli::Action action;
        action.whole = [&](InputCursor& file, OutputSink& out) {
            return actions::encrypt(src_cert, src_key, dst_cert, encrypt_params, file, out);
        };
        action.protect = [&](stream::Source& in, stream::SeekableSink& out, stream::Progress* progress) {
            return stream::encrypt(src_cert, src_key, dst_cert, encrypt_params, in, out, progress);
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
    cli::Action action;
    action.whole = [&](InputCursor& file, OutputSink& out) {
        return actions::decrypt(src_cert, dst_cert, dst_key, decrypt_params, file, out);
    };
    action.restore = [&](stream::Source& in, stream::Sink& out, stream::SpoolFactory& spools,
                         stream::Progress* progress) {
        return stream::decrypt(src_cert, dst_cert, dst_key, decrypt_params, in, out, spools, progress);
    };
    return run_batch(restore_opts, "restored", action);
}
