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

#include "vesk_file/compress.hpp"

namespace vesk::header {

// Traits provides an unscoped `enum Known : std::uint8_t` with the known
// variants and their codes, and `kKnown`, every variant once: the codes are
// written in the enumeration only. The variants are reachable as
// `Coded<Traits>::Variant`.
template <class Traits>
class Coded : public Traits {
public:
    using Known = typename Traits::Known;

    // A known variant.
    constexpr Coded(Known variant) noexcept : byte_(static_cast<std::uint8_t>(variant)) {}

    // The variant with this code, or `Unknown` holding the byte. Never fails.
    static constexpr Coded from_byte(std::uint8_t byte) noexcept { return Coded(byte, 0); }

    constexpr std::uint8_t to_byte() const noexcept { return byte_; }
    constexpr bool is_unknown() const noexcept {
        const auto variant = static_cast<Known>(byte_);
        return std::ranges::find(Traits::kKnown, variant) == std::end(Traits::kKnown);
    }
    constexpr std::optional<Known> known() const noexcept {
        if (is_unknown()) return std::nullopt;
        return static_cast<Known>(byte_);
    }

    // Same variant, and for `Unknown` the same byte: both reduce to byte equality.
    friend constexpr bool operator==(Coded a, Coded b) noexcept { return a.byte_ == b.byte_; }

private:
    constexpr Coded(std::uint8_t byte, int) noexcept : byte_(byte) {}
    std::uint8_t byte_;
};

struct C02CodeTraits {
    enum Known : std::uint8_t { Code00 = 0x00, Code02 = 0x02, Code03 = 0x03 };
    static constexpr Known kKnown[] = {Code00, Code02, Code03};
};
using C02Code = Coded<C02CodeTraits>;

struct ErrorCodeTraits {
    // The codes carry no meaning inside the system; they are numbered as they are.
    enum Known : std::uint8_t {
        Code00, Code01, Code02, Code03, Code04, Code05, Code06, Code07, Code08, Code09, Code10,
        Code11, Code12, Code13, Code14, Code15, Code16, Code17, Code18, Code19, Code20,
    };
    static constexpr Known kKnown[] = {
        Code00, Code01, Code02, Code03, Code04, Code05, Code06, Code07, Code08, Code09, Code10,
        Code11, Code12, Code13, Code14, Code15, Code16, Code17, Code18, Code19, Code20,
    };
};
using ErrorCode = Coded<ErrorCodeTraits>;

struct SpecialTreatmentTraits {
    enum Known : std::uint8_t {
        Normal = 0x00,
        UsingNotEnabledCert = 0x01,
        NotCryptBroadcast = 0x02,
        NotCrypt = 0x03,
        NotCompress = 0x04,
        NotCompressAndNotCrypt = 0x06,
        Compress = 0x08,
        ComrpessWithoutCrypt = 0x0A,
    };
    static constexpr Known kKnown[] = {
        Normal, UsingNotEnabledCert, NotCryptBroadcast, NotCrypt,
        NotCompress, NotCompressAndNotCrypt, Compress, ComrpessWithoutCrypt,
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
    return treatment == SpecialTreatment::Compress ||
           treatment == SpecialTreatment::ComrpessWithoutCrypt;
}

struct AsymmetricKeyAlgoTraits {
    enum Known : std::uint8_t { Rsa1024 = 0x01, Rsa2048 = 0x02 };
    static constexpr Known kKnown[] = {Rsa1024, Rsa2048};
};
using AsymmetricKeyAlgo = Coded<AsymmetricKeyAlgoTraits>;

struct C07CodeTraits {
    enum Known : std::uint8_t { Code01 = 0x01, Code02 = 0x02 };
    static constexpr Known kKnown[] = {Code01, Code02};
};
using C07Code = Coded<C07CodeTraits>;

struct C09CodeTraits {
    enum Known : std::uint8_t { Code02 = 0x02, Code03 = 0x03 };
    static constexpr Known kKnown[] = {Code02, Code03};
};
using C09Code = Coded<C09CodeTraits>;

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
    static constexpr Known kKnown[] = {Serpro, Certisign, Code3, Serasa, Caixa, Valid, Soluti};
};
using CertIssuer = Coded<CertIssuerTraits>;

}  // namespace vesk::header
