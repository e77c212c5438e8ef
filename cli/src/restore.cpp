#include "restore.hpp"

#include <cctype>

#include "identity_files.hpp"
#include "vesk_file/actions.hpp"
#include "vesk_file/parties.hpp"
#include "vesk_file/stream.hpp"

namespace vesk::cli {
namespace {

// Shown where a file fails to decode, on a line of its own after the
// action's message.
constexpr StepHint kDecodeHint{actions::Step::Decode,
                               "(protected with --encoder plain? restore it with --encoder plain)"};

// The most a file held whole may inflate to in memory; past it, the file is
// restored in pieces, so that a small file that inflates far keeps a
// worker's memory as bounded as a large one.
constexpr std::size_t kWholeContentCap = std::size_t{32} << 20;

// Where the payload does not tell which encoder made it.
constexpr StepHint kUnsureHint{actions::Step::Decode,
                               "(it reads either way: restore it with --encoder utf16be or "
                               "--encoder plain, as it was protected)"};

// Beside the refusal to write over an output: a restore that took the wrong
// decoding is done again over its own outputs.
constexpr std::string_view kRedoHint =
    "(to restore it again with the other decoding: --force with --encoder plain or "
    "--encoder utf16be)";

constexpr std::string_view kAuto = "auto";
constexpr std::string_view kPlain = "plain";
constexpr std::string_view kUtf16be = "utf16be";

// The decoding a restore chose, into the file's note; the hint for its failure.
const StepHint& note_decoding(const actions::Decoding& decoding, FileNote& note) {
    if (!decoding.made) return kDecodeHint;
    if (decoding.made->unsure) return kUnsureHint;
    const bool utf16be = decoding.made->encoder == Encoders::Utf16be;
    note.decoded_as = utf16be ? kUtf16be : kPlain;
    return kDecodeHint;
}

}  // namespace

RestoreCommand::RestoreCommand(CLI::App& app)
    : cmd_(app.add_subcommand(
          "restore",
          "restore files protected for this destination. The header does not record the "
          "encoder: by default (--encoder auto) each file's decoding is read off its content "
          "once it is checked (UTF-16BE text is decoded; other bytes come back as they are), "
          "and a file whose content does not tell fails, naming both choices. --encoder "
          "utf16be or plain forces one.")) {
    cmd_->add_option("--origin-cert", origin_cert_, "origin's certificate (PEM or DER)")
        ->required();
    cmd_->add_option("--destination-cert", destination_cert_,
                     "destination's certificate (PEM or DER); by default the one the key file "
                     "or the token holds with the key");
    cmd_->add_option("--destination-key", destination_key_,
                     "destination's private key: PEM or DER, PKCS#8 (encrypted or not) or "
                     "PKCS#1, a PKCS#12 bundle (.p12, .pfx), or a pkcs11: URI for a key in a "
                     "token")
        ->required();
    cmd_->add_flag("--no-verify-header", no_verify_header_, "do not validate the header");
    cmd_->add_flag("--no-verify-sign", no_verify_sign_, "do not verify the origin's signature");
    cmd_->add_flag("--no-decompress", no_decompress_, "neither decompress nor decode");
    encoder_ = kAuto;
    auto* encoder =
        cmd_->add_option("--encoder", encoder_,
                         "auto (by each file's content), utf16be (decode UTF-16BE to UTF-8) or "
                         "plain (bytes as they are)")
            ->transform(to_case(::tolower))
            ->check(CLI::IsMember({std::string(kAuto), std::string(kUtf16be),
                                   std::string(kPlain)}))
            ->capture_default_str();
    cmd_->add_flag("--no-decode", no_decode_, "the same as --encoder plain")->excludes(encoder);
    add_key_options(*cmd_, key_options_);
    add_batch_options(*cmd_, batch_);
}

int RestoreCommand::run() const {
    using enum actions::IdentityRole;
    auto ids = read_run_identities({{OriginCert, origin_cert_},
                                    {DestinationCert, destination_cert_},
                                    {DestinationKey, destination_key_}},
                                   key_options_);
    if (!ids) return kUsage;
    actions::DecryptParams params;
    params.verify_header = !no_verify_header_;
    params.verify_certs = !batch_.no_verify_certs;
    params.verify_sign = !no_verify_sign_;
    params.decompress = !no_decompress_;
    params.decode = !no_decode_ && encoder_ != kPlain;
    const bool by_payload = !no_decode_ && encoder_ == kAuto;
    if (!check_parties(*ids, params)) return kUsage;
    const ByteView origin_cert = ids->certs[0].view(), destination_cert = ids->certs[1].view();
    // One key for every worker: a token's is logged into once for the run.
    const actions::HeldKey& destination_key = ids->key;

    // What was forced is what was done, where anything was decoded.
    const std::string_view forced =
        !params.decompress ? std::string_view() : (params.decode ? kUtf16be : kPlain);
    Action action;
    action.whole = [&](InputCursor& file, OutputSink& out, FileNote& note) {
        actions::Decoding decoding{
            .by_payload = by_payload, .exact_member = true, .content_cap = kWholeContentCap};
        auto done = actions::decrypt(origin_cert, destination_cert, destination_key, params,
                                     decoding, file, out);
        if (done && !by_payload) note.decoded_as = forced;
        note.needs_stream = decoding.over_cap;
        return with_hint(std::move(done), note_decoding(decoding, note));
    };
    action.restore = [&](stream::Source& in, stream::CommitSink& out, stream::SpoolFactory& spools,
                         stream::Progress* progress, FileNote& note) {
        actions::Decoding decoding{.by_payload = by_payload, .exact_member = true};
        auto done = stream::decrypt(origin_cert, destination_cert, destination_key, params,
                                    decoding, in, out, spools, progress);
        if (done && !by_payload) note.decoded_as = forced;
        return with_hint(std::move(done), note_decoding(decoding, note));
    };
    return run_batch(*cmd_, batch_, "restored", action, ids->files, kRedoHint);
}

}  // namespace vesk::cli
