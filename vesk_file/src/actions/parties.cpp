#include "vesk_file/parties.hpp"

#include <string_view>
#include <utility>

namespace vesk::actions {
namespace {

std::unexpected<PartyProblem> problem(IdentityRole role, PartyFault fault,
                                      std::string_view step, std::string_view detail = {}) {
    std::string message(step);
    message.append(detail);
    return std::unexpected(PartyProblem{role, fault, std::move(message)});
}

}  // namespace

std::expected<Parties, PartyProblem> check_protect_parties(ByteView origin_cert,
                                                           ByteView origin_key,
                                                           ByteView destination_cert,
                                                           const EncryptParams& params) {
    using enum IdentityRole;
    auto origin = identities::certificate(origin_cert);
    if (!origin) return problem(OriginCert, PartyFault::Unusable, msg::kOriginCert, origin.error());
    auto key = identities::private_key(origin_key);
    if (!key) return problem(OriginKey, PartyFault::Unusable, msg::kOriginKey, key.error());
    if (params.verify_certs && !(*key)->check_public_key((*origin)->public_key)) {
        return problem(OriginKey, PartyFault::KeyMismatch, msg::kOriginKeyMismatch);
    }
    auto destination = identities::certificate(destination_cert);
    if (!destination) {
        return problem(DestinationCert, PartyFault::Unusable, msg::kDestinationCert,
                       destination.error());
    }
    // Without encryption C14 is all zero bytes, whatever the destination's key.
    if (params.crypt && (*destination)->public_key.size() != header::kRsaBlockSize) {
        return problem(DestinationCert, PartyFault::KeySize, msg::kKeySize);
    }
    if ((*key)->size() != header::kRsaBlockSize) {
        return problem(OriginKey, PartyFault::KeySize, msg::kSignatureSize);
    }
    return Parties{std::move(*origin), std::move(*destination)};
}

std::expected<Parties, PartyProblem> check_restore_parties(ByteView origin_cert,
                                                           ByteView destination_cert,
                                                           ByteView destination_key,
                                                           const DecryptParams& params) {
    using enum IdentityRole;
    auto origin = identities::certificate(origin_cert);
    if (!origin) return problem(OriginCert, PartyFault::Unusable, msg::kOriginCert, origin.error());
    auto destination = identities::certificate(destination_cert);
    if (!destination) {
        return problem(DestinationCert, PartyFault::Unusable, msg::kDestinationCert,
                       destination.error());
    }
    auto key = identities::private_key(destination_key);
    if (!key) return problem(DestinationKey, PartyFault::Unusable, msg::kDestinationKey, key.error());
    if (params.verify_certs && !(*key)->check_public_key((*destination)->public_key)) {
        return problem(DestinationKey, PartyFault::KeyMismatch, msg::kDestinationKeyMismatch);
    }
    return Parties{std::move(*origin), std::move(*destination)};
}

std::optional<TreatmentConflict> treatment_conflict(const EncryptParams& params) noexcept {
    if (!params.special_treatment) return std::nullopt;
    const auto* entry = params.special_treatment->entry();
    if (entry == nullptr) return std::nullopt;
    using header::Stated;
    const bool gzip = params.compressor == Compressors::Gzip;
    if (gzip && entry->compressed != Stated::Yes) return TreatmentConflict::CompressedButNotStated;
    if (!gzip && entry->compressed == Stated::Yes) return TreatmentConflict::StatedButNotCompressed;
    if (params.crypt && entry->encrypted == Stated::No) {
        return TreatmentConflict::EncryptedButStatedNot;
    }
    if (!params.crypt && entry->encrypted == Stated::Yes) {
        return TreatmentConflict::StatedButNotEncrypted;
    }
    return std::nullopt;
}

}  // namespace vesk::actions
