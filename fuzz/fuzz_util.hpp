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

#include "test_support.hpp"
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

// `der` as one PEM block, so that a harness can hand the fuzzer's bytes to
// a DER decoder behind the PEM layer: the tests' own writer.
using test::pem_block;

}  // namespace vesk::fuzz
