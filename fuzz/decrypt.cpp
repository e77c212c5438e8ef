// The whole decrypt action over arbitrary file bytes, with the committed
// origin and destination identities. The first input byte picks the
// DecryptParams bits, the rest is the protected file. Properties: the
// identities always load; every failure is one of the action's own step
// messages; a short file fails at the header and leaves the cursor at its
// end, as does a success; an unencrypted file restored without
// decompression gives back the bytes after the header.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.hpp"
#include "vesk_file/actions.hpp"

using namespace vesk;
namespace msg = actions::msg;

namespace {

// The messages a decrypt may end with once the identities have loaded.
bool is_file_failure(const actions::Failure& failure) {
    static constexpr std::array kPrefixed = {msg::kReadHeader,  msg::kInvalidHeader,
                                             msg::kReadData,    msg::kDecryptKey,
                                             msg::kDecryptData, msg::kSignature,
                                             msg::kDecode};
    static constexpr std::array kWhole = {msg::kOriginSerial,      msg::kOriginIssuer,
                                          msg::kOriginKeyType,     msg::kDestinationSerial,
                                          msg::kDestinationIssuer, msg::kDestinationKeyType};
    // The step reported is the one the message names.
    const std::string_view text = failure.message;
    for (const actions::StepText prefix : kPrefixed) {
        if (text.starts_with(prefix) && text.size() > prefix.text.size()) {
            return failure.step == prefix.step;
        }
    }
    for (const actions::StepText whole : kWhole) {
        if (text == whole.text) return failure.step == whole.step;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)fuzz::identities();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t bits = data[0];
    actions::DecryptParams params;
    params.decompress = (bits & 0x01) != 0;
    params.decode = (bits & 0x02) != 0;
    params.verify_header = (bits & 0x04) != 0;
    params.verify_certs = (bits & 0x08) != 0;
    params.verify_sign = (bits & 0x10) != 0;
    const std::size_t file_size = size - 1;

    const fuzz::Identities& ids = fuzz::identities();
    InputCursor file(Bytes(data + 1, data + size));
    auto restored = actions::decrypt(ids.origin_cert, ids.destination_cert, ids.destination_key,
                                     params, file);
    if (!restored) {
        VESK_FUZZ_CHECK(is_file_failure(restored.error()));
        if (file_size < header::layout::kSize) {
            VESK_FUZZ_CHECK(restored.error().message == std::string(msg::kReadHeader) +
                                                    std::string(header::kFailedToFillWholeBuffer));
            VESK_FUZZ_CHECK(file.position() == file_size);
        }
        return 0;
    }
    VESK_FUZZ_CHECK(file.position() == file_size);
    VESK_FUZZ_CHECK(file_size >= header::layout::kSize);
    const ByteView c14(data + 1 + header::layout::kC14, header::kRsaBlockSize);
    bool encrypted = false;
    for (std::uint8_t b : c14) encrypted = encrypted || b != 0;
    if (!encrypted && !params.decompress) {
        VESK_FUZZ_CHECK(*restored == Bytes(data + 1 + header::layout::kSize, data + size));
    }
    if (encrypted) {
        // GCM output is at least the tag long; the plaintext is 16 bytes shorter.
        VESK_FUZZ_CHECK(file_size >= header::layout::kSize + 16);
    }
    return 0;
}
