/*
 * Checks that the certificates and the key given for protecting or restoring can be used together,
 * and whether the stated special treatment agrees with the chosen compression and encryption. The
 * checks of the parties run in a fixed order and stop at the first problem, which names the role
 * at fault, the kind of fault and a message. The public overloads differ only in how the key
 * comes, as bytes or already held, and lead to one shared routine for each direction. Nothing is
 * kept between calls.
 */
#include "vesk_file/parties.hpp"

#include <string_view>
#include <utility>

#include "actions/steps.hpp"

namespace vesk::actions {
namespace {

// `detail` is appended with no separator, so `step` must carry its own punctuation. The result
// converts to the failure side of what the callers return.
std::unexpected<PartyProblem> problem(IdentityRole role, PartyFault fault,
                                      std::string_view step, std::string_view detail = {}) {
    std::string message(step);
    message.append(detail);
    return std::unexpected(PartyProblem{role, fault, std::move(message)});
}

// The checks of protect, with the origin's key as PEM or already held.
std::expected<Parties, PartyProblem> protect_parties(ByteView origin_cert,
                                                     const steps::KeyInput& origin_key,
                                                     ByteView destination_cert,
                                                     const EncryptParams& params) {
    using enum IdentityRole;
    auto origin = identities::certificate(origin_cert);
    if (!origin) return problem(OriginCert, PartyFault::Unusable, msg::kOriginCert, origin.error());
    // hold_key() takes either form of the key, and its error already holds the full message, so no
    // step text is put in front.
    auto key = steps::hold_key(origin_key, msg::kOriginKey);
    if (!key) return problem(OriginKey, PartyFault::Unusable, key.error().message);
    // Without verify_certs a key that does not belong to the certificate passes here; the size
    // checks further down apply regardless.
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
    // Checked even without encryption, since the header is signed in either case. It comes after
    // the destination's checks, so an unusable destination certificate is reported before an
    // origin key of the wrong size.
    if ((*key)->size() != header::kRsaBlockSize) {
        return problem(OriginKey, PartyFault::KeySize, msg::kSignatureSize);
    }
    // Only the two certificates go back to the caller; the key was held for the checks alone.
    return Parties{std::move(*origin), std::move(*destination)};
}

// The checks of restore, with the destination's key as PEM or already held.
std::expected<Parties, PartyProblem> restore_parties(ByteView origin_cert,
                                                     ByteView destination_cert,
                                                     const steps::KeyInput& destination_key,
                                                     const DecryptParams& params) {
    using enum IdentityRole;
    // Both certificates are read before the key, so with several faulty inputs the certificate's
    // problem is the one reported. Unlike protect, no key size is checked here.
    auto origin = identities::certificate(origin_cert);
    if (!origin) return problem(OriginCert, PartyFault::Unusable, msg::kOriginCert, origin.error());
    auto destination = identities::certificate(destination_cert);
    if (!destination) {
        return problem(DestinationCert, PartyFault::Unusable, msg::kDestinationCert,
                       destination.error());
    }
    auto key = steps::hold_key(destination_key, msg::kDestinationKey);
    if (!key) return problem(DestinationKey, PartyFault::Unusable, key.error().message);
    if (params.verify_certs && !(*key)->check_public_key((*destination)->public_key)) {
        return problem(DestinationKey, PartyFault::KeyMismatch, msg::kDestinationKeyMismatch);
    }
    return Parties{std::move(*origin), std::move(*destination)};
}

}  // namespace

// The key's bytes turn into a steps::KeyInput in the call, as a HeldKey does in the overload
// below, so both give the same problems in the same order.
std::expected<Parties, PartyProblem> check_protect_parties(ByteView origin_cert,
                                                           ByteView origin_key,
                                                           ByteView destination_cert,
                                                           const EncryptParams& params) {
    return protect_parties(origin_cert, origin_key, destination_cert, params);
}

std::expected<Parties, PartyProblem> check_protect_parties(ByteView origin_cert,
                                                           const HeldKey& origin_key,
                                                           ByteView destination_cert,
                                                           const EncryptParams& params) {
    return protect_parties(origin_cert, origin_key, destination_cert, params);
}

std::expected<Parties, PartyProblem> check_restore_parties(ByteView origin_cert,
                                                           ByteView destination_cert,
                                                           ByteView destination_key,
                                                           const DecryptParams& params) {
    return restore_parties(origin_cert, destination_cert, destination_key, params);
}

std::expected<Parties, PartyProblem> check_restore_parties(ByteView origin_cert,
                                                           ByteView destination_cert,
                                                           const HeldKey& destination_key,
                                                           const DecryptParams& params) {
    return restore_parties(origin_cert, destination_cert, destination_key, params);
}

// Gives the first conflict found, compression before encryption. No treatment, or one without an
// entry, states nothing that could conflict.
std::optional<TreatmentConflict> treatment_conflict(const EncryptParams& params) noexcept {
    if (!params.special_treatment) return std::nullopt;
    const auto* entry = params.special_treatment->entry();
    if (entry == nullptr) return std::nullopt;
    using header::Stated;
    const bool gzip = params.compressor == Compressors::Gzip;
    // Compression is judged strictly: with gzip, any statement other than Yes is a conflict, an
    // undecided one included. Without gzip only a Yes is.
    if (gzip && entry->compressed != Stated::Yes) return TreatmentConflict::CompressedButNotStated;
    if (!gzip && entry->compressed == Stated::Yes) return TreatmentConflict::StatedButNotCompressed;
    // Encryption is judged more loosely: only a plain No conflicts with encrypting. An entry that
    // states neither Yes nor No passes with encryption on or off, while the same value for
    // compression fails with gzip.
    if (params.crypt && entry->encrypted == Stated::No) {
        return TreatmentConflict::EncryptedButStatedNot;
    }
    if (!params.crypt && entry->encrypted == Stated::Yes) {
        return TreatmentConflict::StatedButNotEncrypted;
    }
    return std::nullopt;
}

}  // namespace vesk::actions
