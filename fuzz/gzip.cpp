// gzip over arbitrary bytes. Properties: try_decompress never fails and
// gives Gzip::decompress's content or, when that fails, the input unchanged;
// a decompression failure carries one of the two gzip prefixes; compressing
// the input writes the fixed header and trailer and decompresses back to it,
// also with the input's bytes put in as an extra field.

#include <cstddef>
#include <cstdint>

#include "fuzz_util.hpp"
#include "vesk_file/compress.hpp"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);
    const compress::Gzip gzip;

    auto tried = compress::try_decompress(input);
    VESK_FUZZ_CHECK(tried.has_value());
    auto inflated = gzip.decompress(input);
    if (inflated) {
        VESK_FUZZ_CHECK(*tried == *inflated);
    } else {
        VESK_FUZZ_CHECK(inflated.error().starts_with(compress::kGzipStartFailed) ||
                        inflated.error().starts_with(compress::kGzipDecompressFailed));
        VESK_FUZZ_CHECK(*tried == Bytes(input.begin(), input.end()));
    }

    auto packed = gzip.compress(input);
    VESK_FUZZ_CHECK(packed.has_value());
    const Bytes& member = *packed;
    VESK_FUZZ_CHECK(member.size() >= 18);
    VESK_FUZZ_CHECK(member[0] == 0x1F && member[1] == 0x8B && member[2] == 8 && member[3] == 0);
    VESK_FUZZ_CHECK(member[8] == 0 && member[9] == 3);
    const std::size_t t = member.size() - 4;
    const std::uint32_t isize = static_cast<std::uint32_t>(member[t]) |
                                static_cast<std::uint32_t>(member[t + 1]) << 8 |
                                static_cast<std::uint32_t>(member[t + 2]) << 16 |
                                static_cast<std::uint32_t>(member[t + 3]) << 24;
    VESK_FUZZ_CHECK(isize == static_cast<std::uint32_t>(size));
    auto back = gzip.decompress(member);
    VESK_FUZZ_CHECK(back.has_value() && *back == Bytes(input.begin(), input.end()));

    // The extra field is skipped whole: with the input's first bytes as its
    // contents, whatever they look like, the member still inflates.
    const std::size_t xlen = size < 0xFFFF ? size : 0xFFFF;
    Bytes with_extra(member.begin(), member.begin() + 10);
    with_extra[3] = 0x04;  // FEXTRA
    with_extra.push_back(static_cast<std::uint8_t>(xlen & 0xFF));
    with_extra.push_back(static_cast<std::uint8_t>(xlen >> 8));
    with_extra.insert(with_extra.end(), data, data + xlen);
    with_extra.insert(with_extra.end(), member.begin() + 10, member.end());
    auto skipped = gzip.decompress(with_extra);
    VESK_FUZZ_CHECK(skipped.has_value() && *skipped == Bytes(input.begin(), input.end()));

    // Appending must keep what the output already held.
    Bytes appended{0xAA};
    VESK_FUZZ_CHECK(gzip.decompress(member, appended).has_value());
    VESK_FUZZ_CHECK(appended.size() == size + 1 && appended[0] == 0xAA);
    return 0;
}
