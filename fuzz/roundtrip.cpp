// Encrypt then decrypt over arbitrary input and parameters, with the
// committed origin and destination identities. The first input byte picks
// the EncryptParams (bit 0 crypt, bit 1 gzip, bit 2 UTF-16BE, bit 3
// verify_certs, bits 4-7 the special treatment, absent half of the time);
// the rest is the file. Properties: encrypt fails only on text that is not
// UTF-8 when it must encode, with the encoder's reason; otherwise its header
// is valid and records the choices, and decrypt with matching parameters
// gives back the input whenever the header asks for the decompression that
// was done.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_util.hpp"
#include "util/utf8.hpp"
#include "vesk_file/actions.hpp"

using namespace vesk;
using header::SpecialTreatment;

namespace {

constexpr std::array<SpecialTreatment, 8> kTreatments = {
    SpecialTreatment::Normal,      SpecialTreatment::UsingNotEnabledCert,
    SpecialTreatment::NotCryptBroadcast, SpecialTreatment::NotCrypt,
    SpecialTreatment::NotCompress, SpecialTreatment::NotCompressAndNotCrypt,
    SpecialTreatment::Compress,    SpecialTreatment::CompressWithoutCrypt,
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)fuzz::identities();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t bits = data[0];
    actions::EncryptParams params;
    params.crypt = (bits & 0x01) != 0;
    params.compressor = (bits & 0x02) != 0 ? Compressors::Gzip : Compressors::Plain;
    params.encoder = (bits & 0x04) != 0 ? Encoders::Utf16be : Encoders::Plain;
    params.verify_certs = (bits & 0x08) != 0;
    if ((bits & 0x80) != 0) params.special_treatment = kTreatments[(bits >> 4) & 0x07];
    const ByteView input(data + 1, size - 1);

    const fuzz::Identities& ids = fuzz::identities();
    InputCursor plain_file(Bytes(input.begin(), input.end()));
    auto sealed = actions::encrypt(ids.origin_cert, ids.origin_key, ids.destination_cert, params,
                                   plain_file);
    VESK_FUZZ_CHECK(plain_file.position() == input.size());
    if (params.encoder == Encoders::Utf16be) {
        if (auto valid = utf8::validate(input); !valid) {
            VESK_FUZZ_CHECK(!sealed);
            VESK_FUZZ_CHECK(sealed.error().message == std::string(actions::msg::kEncode) +
                                                  std::string(encode::kUtf8ReadFailed) +
                                                  valid.error());
            return 0;
        }
    }
    VESK_FUZZ_CHECK(sealed.has_value());
    VESK_FUZZ_CHECK(sealed->size() >= header::layout::kSize);

    InputCursor header_bytes(*sealed);
    auto h = header::Header::read_from_file(header_bytes);
    VESK_FUZZ_CHECK(h.has_value() && h->validate().has_value());
    const SpecialTreatment treatment =
        params.special_treatment.value_or(header::default_treatment(params.compressor));
    VESK_FUZZ_CHECK(h->c04_special_treatment == treatment);
    VESK_FUZZ_CHECK(h->c14_encrypted_key.value().has_value() == params.crypt);
    if (!params.crypt && params.compressor == Compressors::Plain &&
        params.encoder == Encoders::Plain) {
        const ByteView payload = ByteView(*sealed).subspan(header::layout::kSize);
        VESK_FUZZ_CHECK(Bytes(payload.begin(), payload.end()) == Bytes(input.begin(), input.end()));
    }

    actions::DecryptParams back;
    back.decode = params.encoder == Encoders::Utf16be;
    InputCursor protected_file(std::move(*sealed));
    auto restored = actions::decrypt(ids.origin_cert, ids.destination_cert, ids.destination_key,
                                     back, protected_file);
    const bool gzipped = params.compressor == Compressors::Gzip;
    if (header::asks_decompression(treatment) == gzipped) {
        VESK_FUZZ_CHECK(restored.has_value());
        VESK_FUZZ_CHECK(*restored == Bytes(input.begin(), input.end()));
    }
    return 0;
}
