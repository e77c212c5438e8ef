#include "restore.hpp"

#include "identity_files.hpp"
#include "vesk_file/actions.hpp"
#include "vesk_file/parties.hpp"
#include "vesk_file/stream.hpp"

namespace vesk::cli {
namespace {

// Shown where a file fails to decode, on a line of its own after the
// action's message.
constexpr StepHint kDecodeHint{actions::msg::kDecode,
                               "(protected with --encoder plain? restore it with --no-decode)"};

}  // namespace

RestoreCommand::RestoreCommand(CLI::App& app)
    : cmd_(app.add_subcommand(
          "restore",
          "restore files protected for this destination. The header does not record the "
          "encoder: choose on restore the one chosen on protect (--no-decode for files "
          "protected with --encoder plain). Otherwise the output is wrong: the file fails "
          "to decode, or, when the bytes happen to decode, comes back as other text with "
          "exit status 0.")) {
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
    cmd_->add_flag("--no-decode", no_decode_,
                   "do not decode UTF-16BE: needed for files protected with --encoder plain");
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
    params.decode = !no_decode_;
    if (!check_parties(*ids, params)) return kUsage;
    const ByteView origin_cert = ids->certs[0].view(), destination_cert = ids->certs[1].view();
    // One key for every worker: a token's is logged into once for the run.
    const actions::HeldKey& destination_key = ids->key;

    Action action;
    action.whole = [&](InputCursor& file, OutputSink& out) {
        return with_hint(
            actions::decrypt(origin_cert, destination_cert, destination_key, params, file, out),
            kDecodeHint);
    };
    action.restore = [&](stream::Source& in, stream::CommitSink& out, stream::SpoolFactory& spools,
                         stream::Progress* progress) {
        return with_hint(stream::decrypt(origin_cert, destination_cert, destination_key, params,
                                         in, out, spools, progress),
                         kDecodeHint);
    };
    return run_batch(*cmd_, batch_, "restored", action, ids->files);
}

}  // namespace vesk::cli
