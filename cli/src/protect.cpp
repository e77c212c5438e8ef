#include "protect.hpp"

#include <cctype>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>

#include "identity_files.hpp"
#include "vesk_file/actions.hpp"
#include "vesk_file/compress.hpp"
#include "vesk_file/encode/guess.hpp"
#include "vesk_file/parties.hpp"
#include "vesk_file/stream.hpp"

namespace vesk::cli {
namespace {

using header::SpecialTreatment;
using header::Stated;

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

// The core's conflict in the options' words.
std::string conflict_text(actions::TreatmentConflict conflict, std::string_view treatment) {
    const std::string name(treatment);
    const std::string tail = " (" + std::string(kAllowMismatch) + " writes it anyway)";
    switch (conflict) {
        case actions::TreatmentConflict::CompressedButNotStated:
            return "--compressor gzip with --treatment " + name +
                   ": restore would not decompress the files; it decompresses only " +
                   treatments_stating(&SpecialTreatment::Entry::compressed, Stated::Yes) + tail;
        case actions::TreatmentConflict::StatedButNotCompressed:
            return "--treatment " + name +
                   " without --compressor gzip: restore would try to decompress files that are "
                   "not compressed" + tail;
        case actions::TreatmentConflict::EncryptedButStatedNot:
            return "--treatment " + name +
                   " says the files are not encrypted, but they are (add --no-encrypt)" + tail;
        case actions::TreatmentConflict::StatedButNotEncrypted:
            return "--no-encrypt with --treatment " + name + ", which says the files are encrypted" +
                   tail;
    }
    return {};
}

// Shown where a file fails for its encoder, on a line of its own after the
// action's message.
constexpr StepHint kEncodeHint{
    actions::Step::Encode,
    "(not UTF-8 text: protect it with --encoder plain, and restore it with --no-decode)"};

// Chosen for each file by its content (encode::choose_encoder,
// compress::choose_compressor).
constexpr std::string_view kAutoChoice = "auto";

// A file that neither encoder would bring back as it is, by the rule restore
// applies to a payload it is not told about.
constexpr std::string_view kNoEncoderFits =
    "neither UTF-16BE nor plain would be restored as it is by a restore that reads the "
    "encoder off the payload";
constexpr std::string_view kNoEncoderHint =
    "(give the encoder on both sides: protect it with --encoder plain and restore it with "
    "--encoder plain)";

// The input's encoder by its first bytes, all of them when `complete`.
Result<Encoders> chosen_encoder(ByteView head, bool complete, FileNote& note) {
    const auto chosen = encode::choose_encoder(head, complete);
    if (!chosen) return fail(std::string(kNoEncoderFits));
    note.decoded_as = *chosen == Encoders::Utf16be ? "utf16be" : "plain";
    return *chosen;
}

// A source whose first bytes were read ahead to choose the encoder, and are
// read again from memory.
class ReadAhead final : public stream::Source {
public:
    explicit ReadAhead(stream::Source& in) noexcept : in_(in) {}
    // Reads up to `limit` bytes ahead; whether the input ended within them.
    Result<bool> fill(std::size_t limit) {
        head_.resize(limit);
        std::size_t got = 0;
        while (got < limit) {
            auto n = in_.read(std::span(head_).subspan(got));
            if (!n) return std::unexpected(n.error());
            if (*n == 0) {
                head_.resize(got);
                return true;
            }
            got += *n;
        }
        return false;
    }
    ByteView head() const noexcept { return head_; }
    Result<std::size_t> read(std::span<std::uint8_t> into) override {
        if (given_ < head_.size()) {
            const std::size_t n = std::min(into.size(), head_.size() - given_);
            std::memcpy(into.data(), head_.data() + given_, n);
            given_ += n;
            return n;
        }
        return in_.read(into);
    }

private:
    stream::Source& in_;
    Bytes head_;
    std::size_t given_ = 0;
};

// A file chosen as UTF-8 text by its first MiB that turns out not to be
// further on.
constexpr StepHint kAutoEncodeHint{
    actions::Step::Encode,
    "(UTF-8 text at its start only: protect it with --encoder plain, and restore it with "
    "--encoder plain)"};

// The same choices as the Python enumerations, in either case.
struct Choices {
    std::map<std::string, Encoders> encoders = lower_case_choices<Encoders>(kEncoderNames);
    std::map<std::string, Compressors> compressors =
        lower_case_choices<Compressors>(kCompressorNames);
    std::map<std::string, std::optional<SpecialTreatment>> treatments = treatment_choices();
};

const Choices& choices() {
    static const Choices all;
    return all;
}

}  // namespace

ProtectCommand::ProtectCommand(CLI::App& app)
    : cmd_(app.add_subcommand("protect", "protect files for the destination")) {
    // Encoder and compressor chosen per file; the rest as EncryptParams() has it.
    encoder_ = kAutoChoice;
    compressor_ = kAutoChoice;
    treatment_ = kDefaultTreatment;
    cmd_->add_option("--origin-cert", origin_cert_,
                     "origin's certificate (PEM or DER); by default the one the key file or "
                     "the token holds with the key");
    cmd_->add_option("--origin-key", origin_key_,
                     "origin's private key: PEM or DER, PKCS#8 (encrypted or not) or PKCS#1, "
                     "a PKCS#12 bundle (.p12, .pfx), or a pkcs11: URI for a key in a token")
        ->required();
    cmd_->add_option("--destination-cert", destination_cert_,
                     "destination's certificate (PEM or DER)")
        ->required();
    cmd_->add_flag("--no-encrypt", no_encrypt_, "sign only: leave the payload unencrypted");
    std::vector<std::string> encoders{std::string(kAutoChoice)};
    for (const auto& [name, value] : choices().encoders) encoders.push_back(name);
    cmd_->add_option("--encoder", encoder_,
                     "auto (each file by its content: UTF-8 text as UTF-16BE, anything else "
                     "plain, as restore's --encoder auto reads them back), utf16be (UTF-8 text "
                     "only) or plain (any data). The header does not record it: a file "
                     "protected with a forced encoder is restored with the same --encoder")
        ->transform(to_case(::tolower))
        ->check(CLI::IsMember(encoders))
        ->capture_default_str();
    std::vector<std::string> compressors{std::string(kAutoChoice)};
    for (const auto& [name, value] : choices().compressors) compressors.push_back(name);
    cmd_->add_option("--compressor", compressor_,
                     "auto (gzip for text, and for other files when their start, middle and "
                     "end shrink by an eighth at gzip's fastest level; plain otherwise), plain "
                     "or gzip. With --treatment, the treatment's own")
        ->transform(to_case(::tolower))
        ->check(CLI::IsMember(compressors))
        ->capture_default_str();
    cmd_->add_option("--level", level_,
                     "with --compressor gzip: 1 (fastest) to 9 (smallest), as gzip's levels; "
                     "by default 3 on every core, and libdeflate's 6 for a file of 1 MiB or "
                     "less, compressed whole (see the README)")
        ->check(CLI::Range(1, 9));
    cmd_->add_option("--treatment", treatment_,
                     "special treatment recorded in the header; DEFAULT follows the "
                     "compressor; restore decompresses only " +
                         treatments_stating(&SpecialTreatment::Entry::compressed, Stated::Yes))
        ->transform(to_case(::toupper))
        ->check(CLI::IsMember(choices().treatments))
        ->capture_default_str();
    cmd_->add_flag(std::string(kAllowMismatch), allow_mismatch_,
                   "write a --treatment that says otherwise than --compressor or --no-encrypt");
    cmd_->add_flag(std::string(kAllowUnknownAuthority))
        ->description("protect, with a warning, with a certificate whose issuer names no "
                      "authority the header knows (its code is written as 0x00): the "
                      "destination's restore refuses such files unless run with "
                      "--no-verify-header");
    add_key_options(*cmd_, key_options_);
    add_batch_options(*cmd_, batch_);
}

int ProtectCommand::run() const {
    actions::EncryptParams params;
    params.crypt = !no_encrypt_;
    params.verify_certs = !batch_.no_verify_certs;
    const bool by_content = encoder_ == kAutoChoice;
    if (!by_content) params.encoder = choices().encoders.at(encoder_);
    params.special_treatment = choices().treatments.at(treatment_);
    bool compress_by_content = compressor_ == kAutoChoice;
    if (!compress_by_content) {
        params.compressor = choices().compressors.at(compressor_);
    } else if (const auto* entry =
                   params.special_treatment ? params.special_treatment->entry() : nullptr) {
        // A treatment says whether restore decompresses: the compressor follows.
        params.compressor = entry->compressed == Stated::Yes ? Compressors::Gzip : Compressors::Plain;
        compress_by_content = false;
    }
    if (level_ != 0 && !compress_by_content && params.compressor != Compressors::Gzip) {
        return usage_error("--level sets gzip's level: give it with --compressor gzip or auto");
    }
    params.gzip_level = level_;
    if (auto conflict = actions::treatment_conflict(params); conflict && !allow_mismatch_) {
        const auto* entry = params.special_treatment->entry();
        return usage_error(conflict_text(*conflict, entry != nullptr ? entry->name : ""));
    }
    using enum actions::IdentityRole;
    const bool allow_unknown = cmd_->count(std::string(kAllowUnknownAuthority)) > 0;
    // Certificates given as files are judged before the key's passphrase is
    // asked; one the key carries, once the parties are loaded.
    if (!allow_unknown && unknown_authority_refused({{OriginCert, origin_cert_.value_or("")},
                                                     {DestinationCert, destination_cert_}})) {
        return kUsage;
    }
    auto ids = read_run_identities(
        {{OriginCert, origin_cert_}, {OriginKey, origin_key_}, {DestinationCert, destination_cert_}},
        key_options_);
    if (!ids) return kUsage;
    const auto parties = check_parties(*ids, params);
    if (!parties) return kUsage;
    if (!authorities_admitted(*parties, ids->files, allow_unknown)) return kUsage;
    const ByteView origin_cert = ids->certs[0].view(), destination_cert = ids->certs[1].view();
    // One key for every worker: a token's is logged into once for the run.
    const actions::HeldKey& origin_key = ids->key;

    // A file read whole is small enough that libdeflate's own default ratio
    // costs little time; a streamed one gets kDefaultLevel on every core.
    actions::EncryptParams streamed = params;
    if (streamed.gzip_level == 0) streamed.gzip_level = kDefaultLevel;
    Action action;
    action.whole = [&](InputCursor& file, OutputSink& out, FileNote& note) -> Outcome {
        actions::EncryptParams chosen = params;
        const ByteView input = file.data().last(file.remaining());
        if (by_content) {
            auto encoder = chosen_encoder(input, true, note);
            if (!encoder) return std::unexpected(FileError(encoder.error(), kNoEncoderHint));
            chosen.encoder = *encoder;
        }
        if (compress_by_content) chosen.compressor = compress::choose_compressor(chosen.encoder, input);
        return with_hint(
            actions::encrypt(origin_cert, origin_key, destination_cert, chosen, file, out),
            kEncodeHint);
    };
    action.protect = [&](stream::Source& in, stream::SeekableSink& out,
                         stream::Progress* progress, FileNote& note) -> Outcome {
        if (!by_content && !compress_by_content) {
            return with_hint(stream::encrypt(origin_cert, origin_key, destination_cert, streamed,
                                             in, out, progress),
                             kEncodeHint);
        }
        // The choices are made on the payload's first bytes, which a restore
        // reads before it decides too.
        ReadAhead ahead(in);
        auto ended = ahead.fill(encode::kGuessPrefix);
        if (!ended) return std::unexpected(FileError(std::string(actions::msg::kReadData) + ended.error()));
        actions::EncryptParams chosen = streamed;
        if (by_content) {
            auto encoder = chosen_encoder(ahead.head(), *ended, note);
            if (!encoder) return std::unexpected(FileError(encoder.error(), kNoEncoderHint));
            chosen.encoder = *encoder;
        }
        if (compress_by_content) {
            chosen.compressor = compress::choose_compressor(chosen.encoder, ahead.head());
        }
        return with_hint(stream::encrypt(origin_cert, origin_key, destination_cert, chosen, ahead,
                                         out, progress),
                         by_content ? kAutoEncodeHint : kEncodeHint);
    };
    return run_batch(*cmd_, batch_, "protected", action, ids->files);
}

}  // namespace vesk::cli
