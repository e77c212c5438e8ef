/*
 * Checks that the up-front examination of certificates and keys agrees with the actions that later
 * use them. Each table row goes both to the check and to encrypt or decrypt with an empty input,
 * and the two error messages have to be identical; the role and the fault exist on the check's
 * side and are compared with the row. A last test covers another kind of early check, whether the
 * treatment stated for the header contradicts the compression and encryption options.
 */
#include "vesk_file/parties.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "test_support.hpp"

namespace vesk::actions {
namespace {

using test::read_fixture;

// The case tables hold references to their texts, so this one lives in static storage and outlasts
// them.
const std::string& not_pem() {
    static const std::string text = "not a certificate";
    return text;
}
// Read at the first call, not during static initialization, and then shared by both tables.
const std::string& encrypted_key() {
    static const std::string text = read_fixture("keys/encrypted.key.pem");
    return text;
}

// What a refused row expects: whose certificate or key is at fault, and in what way. The message
// is not listed because it is taken from the action itself.
struct Problem {
    IdentityRole role;
    PartyFault fault;
};

// One row for encrypting. The string members are references, so the table copies no PEM text and
// must not outlive the parties it points to.
struct ProtectCase {
    const char* name;
    const std::string& origin_cert;
    const std::string& origin_key;
    const std::string& destination_cert;
    // When false, nothing is wrapped for the destination, and a 1024-bit destination key is
    // accepted.
    bool crypt;
    // Governs the match between the origin's key and certificate: with false, another party's key
    // passes.
    bool verify_certs;
    std::optional<Problem> expected;  // none: the parties pass
};

// Every problem is the one the action itself fails with, word for word, so
// a file would have told the user the same thing.
TEST(Parties, ProtectFindsWhatTheActionWouldRefuse) {
    using enum IdentityRole;
    const auto& o = test::origin();
    const auto& d = test::destination();
    const auto& x = test::other();
    const auto& s = test::small();
    // The rows work from the passing first one and change just what brings out a single fault. The
    // last row has two faults and fixes which of them is reported.
    const ProtectCase cases[] = {
        {"good", o.cert, o.key, d.cert, true, true, std::nullopt},
        {"origin certificate not PEM", not_pem(), o.key, d.cert, true, true,
         Problem{OriginCert, PartyFault::Unusable}},
        {"encrypted origin key", o.cert, encrypted_key(), d.cert, true, true,
         Problem{OriginKey, PartyFault::Unusable}},
        {"another party's key", o.cert, x.key, d.cert, true, true,
         Problem{OriginKey, PartyFault::KeyMismatch}},
        {"another party's key, unchecked", o.cert, x.key, d.cert, true, false, std::nullopt},
        {"destination certificate not PEM", o.cert, o.key, not_pem(), true, true,
         Problem{DestinationCert, PartyFault::Unusable}},
        {"a 1024-bit destination", o.cert, o.key, s.cert, true, true,
         Problem{DestinationCert, PartyFault::KeySize}},
        {"a 1024-bit destination, not encrypted for", o.cert, o.key, s.cert, false, true,
         std::nullopt},
        {"a 1024-bit origin", s.cert, s.key, d.cert, true, true,
         Problem{OriginKey, PartyFault::KeySize}},
        // Both too small: the wrapped key's field comes first, as in the header.
        {"both 1024-bit", s.cert, s.key, s.cert, true, true,
         Problem{DestinationCert, PartyFault::KeySize}},
    };
    for (const ProtectCase& c : cases) {
        SCOPED_TRACE(c.name);
        EncryptParams params;
        params.crypt = c.crypt;
        params.verify_certs = c.verify_certs;
        const auto checked = check_protect_parties(as_bytes(c.origin_cert), as_bytes(c.origin_key),
                                                   as_bytes(c.destination_cert), params);
        // Made anew for each row, since the action reads from it. Empty input is valid for
        // encrypting, so the rows without a fault have to succeed here too.
        InputCursor empty(Bytes{});
        const auto done = encrypt(as_bytes(c.origin_cert), as_bytes(c.origin_key),
                                  as_bytes(c.destination_cert), params, empty);
        // Fatal on purpose: the lines below read either the value or the error, and reading the
        // one that is not there would be undefined behaviour.
        ASSERT_EQ(checked.has_value(), !c.expected.has_value());
        // Agreement runs both ways: the check may neither refuse what the action accepts nor pass
        // what it refuses.
        ASSERT_EQ(done.has_value(), checked.has_value());
        if (checked) {
            // A passing check also hands back both loaded certificates or keys, even in the rows
            // where the match or the size was not examined.
            EXPECT_NE(checked->origin, nullptr);
            EXPECT_NE(checked->destination, nullptr);
            continue;
        }
        EXPECT_EQ(checked.error().role, c.expected->role);
        EXPECT_EQ(checked.error().fault, c.expected->fault);
        EXPECT_EQ(checked.error().message, done.error().message);
    }
}

// One row for decrypting, where the private key is the destination's. There is no crypt flag.
struct RestoreCase {
    const char* name;
    const std::string& origin_cert;
    const std::string& destination_cert;
    const std::string& destination_key;
    bool verify_certs;
    std::optional<Problem> expected;
};

TEST(Parties, RestoreFindsWhatTheActionWouldRefuse) {
    using enum IdentityRole;
    const auto& o = test::origin();
    const auto& d = test::destination();
    const auto& x = test::other();
    // The same key is refused as a mismatch with verify_certs on and accepted with it off, as on
    // the encrypting side.
    const RestoreCase cases[] = {
        {"good", o.cert, d.cert, d.key, true, std::nullopt},
        {"origin certificate not PEM", not_pem(), d.cert, d.key, true,
         Problem{OriginCert, PartyFault::Unusable}},
        {"destination certificate not PEM", o.cert, not_pem(), d.key, true,
         Problem{DestinationCert, PartyFault::Unusable}},
        {"encrypted destination key", o.cert, d.cert, encrypted_key(), true,
         Problem{DestinationKey, PartyFault::Unusable}},
        {"another party's key", o.cert, d.cert, x.key, true,
         Problem{DestinationKey, PartyFault::KeyMismatch}},
        {"another party's key, unchecked", o.cert, d.cert, x.key, false, std::nullopt},
    };
    for (const RestoreCase& c : cases) {
        SCOPED_TRACE(c.name);
        DecryptParams params;
        params.verify_certs = c.verify_certs;
        const auto checked = check_restore_parties(as_bytes(c.origin_cert),
                                                   as_bytes(c.destination_cert),
                                                   as_bytes(c.destination_key), params);
        ASSERT_EQ(checked.has_value(), !c.expected.has_value());
        // A passing row stops here, because decrypting an empty file fails even with good parties
        // and would say nothing about the check.
        if (checked) continue;
        EXPECT_EQ(checked.error().role, c.expected->role);
        EXPECT_EQ(checked.error().fault, c.expected->fault);
        // An empty file: the parties are loaded before its header is read.
        InputCursor empty(Bytes{});
        const auto done = decrypt(as_bytes(c.origin_cert), as_bytes(c.destination_cert),
                                  as_bytes(c.destination_key), params, empty);
        ASSERT_FALSE(done);
        // Decrypting would fail on the empty file in any case, so the equal message is what shows
        // that the party was the reason and was found first.
        EXPECT_EQ(checked.error().message, done.error().message);
    }
}

TEST(Parties, ATreatmentThatContradictsTheOtherOptionsIsFound) {
    using header::SpecialTreatment;
    using enum TreatmentConflict;
    // The treatment is what the header would state; compressor and crypt are what would really be
    // done. No expected value means that they agree.
    struct Case {
        std::optional<SpecialTreatment> treatment;
        Compressors compressor;
        bool crypt;
        std::optional<TreatmentConflict> expected;
    };
    // A treatment states both properties at once. Normal claims encryption without compression, so
    // with Gzip and crypt on it yields CompressedButNotStated. NotCompress also claims encryption,
    // so with Plain and crypt off it yields StatedButNotEncrypted.
    const Case cases[] = {
        {std::nullopt, Compressors::Gzip, false, std::nullopt},  // the header follows the options
        {SpecialTreatment::Compress, Compressors::Gzip, true, std::nullopt},
        {SpecialTreatment::CompressWithoutCrypt, Compressors::Gzip, false, std::nullopt},
        {SpecialTreatment::NotCompressAndNotCrypt, Compressors::Plain, false, std::nullopt},
        {SpecialTreatment::Normal, Compressors::Plain, true, std::nullopt},
        {SpecialTreatment::Normal, Compressors::Gzip, true, CompressedButNotStated},
        {SpecialTreatment::NotCompress, Compressors::Gzip, true, CompressedButNotStated},
        {SpecialTreatment::Compress, Compressors::Plain, true, StatedButNotCompressed},
        {SpecialTreatment::NotCrypt, Compressors::Plain, true, EncryptedButStatedNot},
        {SpecialTreatment::NotCompress, Compressors::Plain, false, StatedButNotEncrypted},
        // The compression is told first when both disagree.
        {SpecialTreatment::CompressWithoutCrypt, Compressors::Plain, true, StatedButNotCompressed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.treatment ? int{c.treatment->to_byte()} : -1);
        EncryptParams params;
        params.special_treatment = c.treatment;
        params.compressor = c.compressor;
        params.crypt = c.crypt;
        // Comparing optionals covers both outcomes: no conflict where none is expected, and the
        // exact kind where one is.
        EXPECT_EQ(treatment_conflict(params), c.expected);
    }
}

}  // namespace
}  // namespace vesk::actions
