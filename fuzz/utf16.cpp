// UTF-8 to UTF-16BE and back over arbitrary bytes. Properties: encoding
// succeeds exactly when the input is valid UTF-8 (else it fails with the
// validator's reason behind the encoder's prefix) and decodes back to the
// input; decoding succeeds only on even lengths, yields valid UTF-8 and
// encodes back to the input; the exact-size forms give the same; Plain
// passes everything unchanged.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.hpp"
#include "util/utf8.hpp"
#include "vesk_file/encode.hpp"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);
    const Bytes copy(input.begin(), input.end());
    const encode::Utf16be utf16;

    auto valid = utf8::validate(input);
    auto encoded = utf16.encode(input);
    if (valid) {
        VESK_FUZZ_CHECK(encoded.has_value());
        // Two output bytes per character of one to three input bytes, four for four.
        VESK_FUZZ_CHECK(encoded->size() % 2 == 0);
        VESK_FUZZ_CHECK(3 * encoded->size() >= 2 * size && encoded->size() <= 2 * size);
        auto back = utf16.decode(*encoded);
        VESK_FUZZ_CHECK(back.has_value() && *back == copy);
    } else {
        VESK_FUZZ_CHECK(!encoded);
        VESK_FUZZ_CHECK(encoded.error() == std::string(encode::kUtf8ReadFailed) + valid.error());
    }

    auto decoded = utf16.decode(input);
    if (size % 2 != 0) {
        VESK_FUZZ_CHECK(!decoded && decoded.error() == encode::kOddUtf16Length);
    } else if (decoded) {
        VESK_FUZZ_CHECK(utf8::validate(*decoded).has_value());
        auto again = utf16.encode(*decoded);
        VESK_FUZZ_CHECK(again.has_value() && *again == copy);
    } else {
        VESK_FUZZ_CHECK(decoded.error() ==
                        std::string(encode::kUtf16ReadFailed) + std::string(encode::kLoneSurrogate));
    }

    // The exact-size forms agree with the growing ones, in result and message,
    // and stay inside their buffers (the sanitizers watch the edges).
    Bytes exact(utf16.encoded_size(input).value_or(0));
    auto into = utf16.encode_into(input, exact);
    VESK_FUZZ_CHECK(into.has_value() == encoded.has_value());
    if (encoded) VESK_FUZZ_CHECK(exact == *encoded);
    else VESK_FUZZ_CHECK(into.error() == encoded.error());
    Bytes exact_utf8(encode::Utf16be::decoded_size(input).value_or(0));
    auto decoded_into = utf16.decode_into(input, exact_utf8);
    VESK_FUZZ_CHECK(decoded_into.has_value() == decoded.has_value());
    if (decoded) VESK_FUZZ_CHECK(exact_utf8 == *decoded);
    else VESK_FUZZ_CHECK(decoded_into.error() == decoded.error());

    // A failed call leaves what the output held before.
    Bytes out{0x55};
    if (!utf16.decode(input, out)) VESK_FUZZ_CHECK(out == Bytes{0x55});

    const encode::Plain plain;
    VESK_FUZZ_CHECK(plain.encode(input).value() == copy);
    VESK_FUZZ_CHECK(plain.decode(input).value() == copy);
    return 0;
}
