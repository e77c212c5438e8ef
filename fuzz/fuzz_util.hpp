#pragma once
// Small helpers shared by the harnesses: a property check that stops the
// fuzzer with a readable reason, and loading of the committed identities.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "vesk_file/util/bytes.hpp"

namespace vesk::fuzz {

// A violated property is a finding like a crash: print why and abort so that
// libFuzzer saves the input.
#define VESK_FUZZ_CHECK(cond)                                                       \
    do {                                                                            \
        if (!(cond)) {                                                              \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, \
                         #cond);                                                    \
            std::abort();                                                           \
        }                                                                           \
    } while (0)

// A committed fixture file, whole. A missing file stops the fuzzer at once:
// a harness without its identities would test nothing.
inline Bytes fixture(std::string_view name) {
    const std::string path = std::string(VESK_FIXTURES_DIR) + "/" + std::string(name);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read fixture %s\n", path.c_str());
        std::abort();
    }
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The committed origin and destination identities, read once.
struct Identities {
    Bytes origin_cert = fixture("origin.crt.pem");
    Bytes origin_key = fixture("origin.key.pem");
    Bytes destination_cert = fixture("destination.crt.pem");
    Bytes destination_key = fixture("destination.key.pem");
};

inline const Identities& identities() {
    static const Identities ids;
    return ids;
}

// `der` as one PEM block with the given label and 64-character lines, so that
// a harness can hand the fuzzer's bytes to a DER decoder behind the PEM layer.
inline std::string pem_block(std::string_view label, ByteView der) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string body;
    for (std::size_t i = 0; i < der.size(); i += 3) {
        const std::size_t n = der.size() - i < 3 ? der.size() - i : 3;
        std::uint32_t group = static_cast<std::uint32_t>(der[i]) << 16;
        if (n > 1) group |= static_cast<std::uint32_t>(der[i + 1]) << 8;
        if (n > 2) group |= der[i + 2];
        body += kAlphabet[(group >> 18) & 63];
        body += kAlphabet[(group >> 12) & 63];
        body += n > 1 ? kAlphabet[(group >> 6) & 63] : '=';
        body += n > 2 ? kAlphabet[group & 63] : '=';
    }
    std::string text = "-----BEGIN " + std::string(label) + "-----\n";
    for (std::size_t i = 0; i < body.size(); i += 64) text += body.substr(i, 64) + "\n";
    return text + "-----END " + std::string(label) + "-----\n";
}

}  // namespace vesk::fuzz
