#pragma once
// The rules on the parties and the options of an action, checked once before
// any file is read: a program that protects or restores many files between
// the same parties says what is wrong with an identity or an option once,
// rather than failing every file with the same message.

#include <expected>
#include <optional>
#include <string>

#include "vesk_file/actions.hpp"
#include "vesk_file/identities.hpp"
#include "vesk_file/util/bytes.hpp"

namespace vesk::actions {

// One of the identity files an action takes.
enum class IdentityRole { OriginCert, OriginKey, DestinationCert, DestinationKey };

// What is wrong with it.
enum class PartyFault {
    Unusable,     // it does not load: not PEM, not RSA, encrypted...
    KeyMismatch,  // the private key does not belong to the party's certificate
    KeySize,      // its RSA key is not 2048 bits, which the header's fields take
};

// clang-tidy, reading libc++, takes the implicit move of the message for one
// that may throw; std::string's move does not.
struct PartyProblem {  // NOLINT(bugprone-exception-escape)
    IdentityRole role;
    PartyFault fault;
    std::string message;  // the action's own message, the one every file would fail with
};

// The parties as loaded (and kept by the identity cache for the files).
struct Parties {
    identities::CertHandle origin;
    identities::CertHandle destination;
};

// The checks protect makes of its parties, in the action's order: the
// origin's certificate, its key, with `params.verify_certs` that the key
// belongs to the certificate, the destination's certificate; then the sizes
// the header takes: the destination's key when the payload is encrypted
// (C14), the origin's key (C15).
std::expected<Parties, PartyProblem> check_protect_parties(ByteView origin_cert,
                                                           ByteView origin_key,
                                                           ByteView destination_cert,
                                                           const EncryptParams& params);

// The same with the origin's key already held (a token's): its public half
// is the one compared with the certificate.
std::expected<Parties, PartyProblem> check_protect_parties(ByteView origin_cert,
                                                           const HeldKey& origin_key,
                                                           ByteView destination_cert,
                                                           const EncryptParams& params);

// The checks restore makes of its parties, in the action's order: the
// origin's certificate, the destination's certificate, its key, and with
// `params.verify_certs` that the key belongs to the certificate.
std::expected<Parties, PartyProblem> check_restore_parties(ByteView origin_cert,
                                                           ByteView destination_cert,
                                                           ByteView destination_key,
                                                           const DecryptParams& params);
std::expected<Parties, PartyProblem> check_restore_parties(ByteView origin_cert,
                                                           ByteView destination_cert,
                                                           const HeldKey& destination_key,
                                                           const DecryptParams& params);

// A special treatment that says the opposite of what protect does with the
// other options: restore decompresses exactly the treatments that state a
// compressed payload, and a reader of the header takes its word on encryption.
enum class TreatmentConflict {
    CompressedButNotStated,  // gzip, and a treatment that does not state compression
    StatedButNotCompressed,  // a treatment stating compression, without gzip
    EncryptedButStatedNot,   // encrypted, and a treatment stating no encryption
    StatedButNotEncrypted,   // a treatment stating encryption, without encryption
};

// The first conflict of `params.special_treatment` with the other fields, in
// the order above; none when they agree or no treatment is named.
std::optional<TreatmentConflict> treatment_conflict(const EncryptParams& params) noexcept;

}  // namespace vesk::actions
