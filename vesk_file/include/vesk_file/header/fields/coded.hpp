#pragma once
// The one mechanism behind every one-byte code field of the header: a set of
// known codes, each a named variant, plus `Unknown` keeping any other byte.
//
// The value is stored as its byte, and whether it is a known variant is
// derived from that byte, so an `Unknown` can never hold a known code and
// reading then writing gives back the byte that was read.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <type_traits>

#include "vesk_file/compress.hpp"

namespace vesk::header {

// One known code of a field, as everything outside the core spells it: the
// command line, `vesk inspect` and the Python module read these tables, so a
// code's name is written once.
template <class Known>
struct CodeName {
    Known variant;
    // Upper snake case, as Python constants are spelled.
    std::string_view name;
    // For people (`vesk inspect`); empty where the code carries no meaning.
    std::string_view label;
};

// Traits provides an unscoped `enum Known : std::uint8_t` with the known
// variants and their codes, and `kTable`, every variant once with its name
// and label: the codes are written in the enumeration only. The variants are
// reachable as `Coded<Traits>::Variant`.
template <class Traits>
class Coded : public Traits {
public:
    using Known = typename Traits::Known;
    using Entry = std::remove_cvref_t<decltype(Traits::kTable[0])>;

    // A known variant.
    constexpr Coded(Known variant) noexcept : byte_(static_cast<std::uint8_t>(variant)) {}

    // The variant with this code, or `Unknown` holding the byte. Never fails.
    static constexpr Coded from_byte(std::uint8_t byte) noexcept { return Coded(byte, 0); }

    constexpr std::uint8_t to_byte() const noexcept { return byte_; }
    constexpr bool is_unknown() const noexcept { return entry() == nullptr; }
    constexpr std::optional<Known> known() const noexcept {
        if (is_unknown()) return std::nullopt;
        return static_cast<Known>(byte_);
    }

    // The table's entry of this value; null for `Unknown`.
    constexpr const Entry* entry() const noexcept {
        const auto variant = static_cast<Known>(byte_);
        const auto found = std::ranges::find(Traits::kTable, variant, &Entry::variant);
        return found == std::end(Traits::kTable) ? nullptr : &*found;
    }

    // The known variant of that name (exactly as the table spells it).
    static constexpr std::optional<Coded> from_name(std::string_view name) noexcept {
        const auto found = std::ranges::find(Traits::kTable, name, &Entry::name);
        if (found == std::end(Traits::kTable)) return std::nullopt;
        return Coded(found->variant);
    }

    // Same variant, and for `Unknown` the same byte: both reduce to byte equality.
    friend constexpr bool operator==(Coded a, Coded b) noexcept { return a.byte_ == b.byte_; }

private:
    constexpr Coded(std::uint8_t byte, int) noexcept : byte_(byte) {}
    std::uint8_t byte_;
};

struct C02CodeTraits {
    enum Known : std::uint8_t { Code00 = 0x00, Code02 = 0x02, Code03 = 0x03 };
    static constexpr CodeName<Known> kTable[] = {
        {Code00, "CODE_00", ""}, {Code02, "CODE_02", ""}, {Code03, "CODE_03", ""}};
};
using C02Code = Coded<C02CodeTraits>;

struct ErrorCodeTraits {
    // The codes carry no meaning inside the system; they are numbered as they are.
    enum Known : std::uint8_t {
        Code00, Code01, Code02, Code03, Code04, Code05, Code06, Code07, Code08, Code09, Code10,
        Code11, Code12, Code13, Code14, Code15, Code16, Code17, Code18, Code19, Code20,
    };
    static constexpr CodeName<Known> kTable[] = {
        {Code00, "CODE_00", ""}, {Code01, "CODE_01", ""}, {Code02, "CODE_02", ""},
        {Code03, "CODE_03", ""}, {Code04, "CODE_04", ""}, {Code05, "CODE_05", ""},
        {Code06, "CODE_06", ""}, {Code07, "CODE_07", ""}, {Code08, "CODE_08", ""},
        {Code09, "CODE_09", ""}, {Code10, "CODE_10", ""}, {Code11, "CODE_11", ""},
        {Code12, "CODE_12", ""}, {Code13, "CODE_13", ""}, {Code14, "CODE_14", ""},
        {Code15, "CODE_15", ""}, {Code16, "CODE_16", ""}, {Code17, "CODE_17", ""},
        {Code18, "CODE_18", ""}, {Code19, "CODE_19", ""}, {Code20, "CODE_20", ""},
    };
};
using ErrorCode = Coded<ErrorCodeTraits>;

// What a special treatment states about the payload. Nothing in the protect
// pipeline follows it: `crypt` and the compressor decide. The restore
// decompresses exactly the treatments that state a compressed payload.
enum class Stated : std::uint8_t { Nothing, Yes, No };

struct SpecialTreatmentTraits {
    enum Known : std::uint8_t {
        Normal = 0x00,
        UsingNotEnabledCert = 0x01,
        NotCryptBroadcast = 0x02,
        NotCrypt = 0x03,
        NotCompress = 0x04,
        NotCompressAndNotCrypt = 0x06,
        Compress = 0x08,
        CompressWithoutCrypt = 0x0A,
    };
    struct Entry {
        Known variant;
        std::string_view name;   // the Python constant and vesk's --treatment choice
        std::string_view label;  // inspect shows the name: it is how users know the code
        Stated compressed;
        // COMPRESS and NOT_COMPRESS state an encrypted payload: each has a
        // twin that says "without crypt".
        Stated encrypted;
    };
    // In this order the Python members take their values 1 to 8 (0 is DEFAULT).
    static constexpr Entry kTable[] = {
        {Normal, "NORMAL", "NORMAL", Stated::Nothing, Stated::Nothing},
        {UsingNotEnabledCert, "USING_NOT_ENABLED_CERT", "USING_NOT_ENABLED_CERT", Stated::Nothing,
         Stated::Nothing},
        {NotCryptBroadcast, "NOT_CRYPT_BROADCAST", "NOT_CRYPT_BROADCAST", Stated::Nothing,
         Stated::No},
        {NotCrypt, "NOT_CRYPT", "NOT_CRYPT", Stated::Nothing, Stated::No},
        {NotCompress, "NOT_COMPRESS", "NOT_COMPRESS", Stated::No, Stated::Yes},
        {NotCompressAndNotCrypt, "NOT_COMPRESS_AND_NOT_CRYPT", "NOT_COMPRESS_AND_NOT_CRYPT",
         Stated::No, Stated::No},
        {Compress, "COMPRESS", "COMPRESS", Stated::Yes, Stated::Yes},
        {CompressWithoutCrypt, "COMPRESS_WITHOUT_CRYPT", "COMPRESS_WITHOUT_CRYPT", Stated::Yes,
         Stated::No},
    };
};
using SpecialTreatment = Coded<SpecialTreatmentTraits>;

// C04 when the caller names no special treatment: it follows the compressor.
constexpr SpecialTreatment default_treatment(Compressors compressor) noexcept {
    return compressor == Compressors::Gzip ? SpecialTreatment::Compress
                                           : SpecialTreatment::NotCompress;
}

// Whether C04 asks the restore to gunzip the payload (when the caller lets it
// decompress). Nothing else in either pipeline depends on C04.
constexpr bool asks_decompression(SpecialTreatment treatment) noexcept {
    const auto* entry = treatment.entry();
    return entry != nullptr && entry->compressed == Stated::Yes;
}

struct AsymmetricKeyAlgoTraits {
    enum Known : std::uint8_t { Rsa1024 = 0x01, Rsa2048 = 0x02 };
    static constexpr CodeName<Known> kTable[] = {
        {Rsa1024, "RSA_1024", "RSA 1024 bits"}, {Rsa2048, "RSA_2048", "RSA 2048 bits"}};
};
using AsymmetricKeyAlgo = Coded<AsymmetricKeyAlgoTraits>;

struct C07CodeTraits {
    enum Known : std::uint8_t { Code01 = 0x01, Code02 = 0x02 };
    static constexpr CodeName<Known> kTable[] = {{Code01, "CODE_01", ""}, {Code02, "CODE_02", ""}};
};
using C07Code = Coded<C07CodeTraits>;

struct C09CodeTraits {
    enum Known : std::uint8_t { Code02 = 0x02, Code03 = 0x03 };
    static constexpr CodeName<Known> kTable[] = {{Code02, "CODE_02", ""}, {Code03, "CODE_03", ""}};
};
using C09Code = Coded<C09CodeTraits>;

// Which issuer name gives which code is the certificate reader's
// (cert/issuer_name.cpp); no certificate gives code 3.
struct CertIssuerTraits {
    enum Known : std::uint8_t {
        Serpro = 1,
        Certisign = 2,
        Code3 = 3,
        Serasa = 4,
        Caixa = 5,
        Valid = 6,
        Soluti = 7,
    };
    static constexpr CodeName<Known> kTable[] = {
        {Serpro, "SERPRO", "SERPRO"},
        {Certisign, "CERTISIGN", "Certisign"},
        {Code3, "CODE_3", "code 3 (no authority name)"},
        {Serasa, "SERASA", "Serasa"},
        {Caixa, "CAIXA", "Caixa"},
        {Valid, "VALID", "Valid"},
        {Soluti, "SOLUTI", "Soluti"},
    };
};
using CertIssuer = Coded<CertIssuerTraits>;

}  // namespace vesk::header
