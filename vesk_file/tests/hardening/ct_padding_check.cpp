// Shows that detail::pkcs1_decrypt checks the PKCS#1 v1.5 padding, and that
// RsaPrivate::unwrap_key_material chooses between the message and the key
// material of implicit rejection, without a branch or a memory address that
// depends on the decrypted block.
//
// Run it under valgrind (the ctest `ct_padding_check` does):
//
//   valgrind --quiet build/release/vesk_file/tests/hardening/ct_padding_check
//
// The decrypted block is marked undefined before the check, so memcheck
// reports "Conditional jump or move depends on uninitialised value(s)" for
// every branch, and "Use of uninitialised value" for every address, that is
// derived from it. The tool counts those reports itself:
//   1. the padding check on its own, over valid and malformed blocks: none;
//   2. the whole of detail::pkcs1_decrypt, as the release build compiled it,
//      over ciphertexts of malformed blocks: exactly one, the final verdict
//      (valid or "decryption error"), which the caller learns anyway; valgrind
//      prints that one report for each of them. Valid blocks are decrypted
//      unmarked: after the verdict the message is copied out with its length,
//      which the caller learns too;
//   3. the selection of implicit rejection on its own (pkcs1_type2_take), over
//      valid blocks with long and short messages and over malformed ones: none;
//   4. the whole of RsaPrivate::unwrap_key_material over ciphertexts of all
//      those blocks, every one marked: none at all, since no verdict leaves it.
// Without valgrind it checks only that the results are right.
//
// It links the library's own padding check and decryption, compiled with
// the library's flags, and reaches the check and the raw RSA operations
// through the library's internal headers. It finds the decrypted block by standing in for OpenSSL's
// EVP_PKEY_decrypt and EVP_PKEY_encrypt: the first writes the block, the
// second reads it back for the fault check that precedes the padding check,
// and right after that read the block is marked undefined.

#include <dlfcn.h>
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "ciphers/load_key.hpp"
#include "ciphers/pkcs1.hpp"
#include "ciphers/rsa_raw.hpp"
#include "vesk_file/ciphers/rsa.hpp"
#include "../test_support.hpp"

namespace {

// ---- the stand-ins for OpenSSL's raw RSA calls ----

using PkeyCrypt = int (*)(EVP_PKEY_CTX*, unsigned char*, std::size_t*, const unsigned char*,
                          std::size_t);

bool g_armed = false;               // only calls inside detail::pkcs1_decrypt are watched
bool g_mark = false;                // mark the block undefined once it is checked back
unsigned char* g_block = nullptr;   // where the private operation wrote the block
std::size_t g_block_size = 0;

PkeyCrypt real(const char* name) {
    auto* fn = reinterpret_cast<PkeyCrypt>(dlsym(RTLD_NEXT, name));
    if (fn == nullptr) {
        std::fprintf(stderr, "cannot find %s\n", name);
        std::abort();
    }
    return fn;
}

}  // namespace

extern "C" int EVP_PKEY_decrypt(EVP_PKEY_CTX* ctx, unsigned char* out, std::size_t* outlen,
                                const unsigned char* in, std::size_t inlen) {
    static const PkeyCrypt next = real("EVP_PKEY_decrypt");
    const int rc = next(ctx, out, outlen, in, inlen);
    if (g_armed && out != nullptr) {
        g_block = out;
        g_block_size = *outlen;
    }
    return rc;
}

extern "C" int EVP_PKEY_encrypt(EVP_PKEY_CTX* ctx, unsigned char* out, std::size_t* outlen,
                                const unsigned char* in, std::size_t inlen) {
    static const PkeyCrypt next = real("EVP_PKEY_encrypt");
    const int rc = next(ctx, out, outlen, in, inlen);
    if (g_armed && g_mark && in != nullptr && in == g_block) {
        VALGRIND_MAKE_MEM_UNDEFINED(g_block, g_block_size);
    }
    return rc;
}

namespace {

using vesk::Bytes;
using vesk::ByteView;

int g_failures = 0;

void expect(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what.c_str());
        ++g_failures;
    }
}

unsigned long errors_so_far() { return VALGRIND_COUNT_ERRORS; }

constexpr std::size_t kBlock = 256;

struct Case {
    const char* name;
    Bytes block;
    std::size_t separator;  // what the check must find; 0 for a malformed block
};

constexpr std::size_t kMaterial = 44;

// 00 02, non-zero padding up to `separator`, 00, then message bytes. Every
// byte differs from its neighbours, so a message taken from the wrong place
// shows.
Bytes block_with_separator(std::size_t separator) {
    Bytes em(kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) em[i] = static_cast<std::uint8_t>(i % 255 + 1);
    em[0] = 0x00;
    em[1] = 0x02;
    em[separator] = 0x00;
    return em;
}

std::vector<Case> cases() {
    std::vector<Case> all;
    // Messages of 245, 244, 155, 44, 43, 1 and 0 bytes.
    for (std::size_t s : {10u, 11u, 100u, 211u, 212u, 254u, 255u}) {
        all.push_back({"valid", block_with_separator(s), s});
    }
    Bytes bad = block_with_separator(100);
    bad[0] = 0x01;
    all.push_back({"first byte not zero", bad, 0});
    bad = block_with_separator(100);
    bad[1] = 0x01;
    all.push_back({"block type not 2", bad, 0});
    bad = block_with_separator(100);
    bad[100] = 0x5A;
    all.push_back({"no separator", bad, 0});
    bad = block_with_separator(211);
    bad[1] = 0x01;
    all.push_back({"block type 1, 44-byte message", bad, 0});
    all.push_back({"padding of 7 bytes", block_with_separator(9), 0});
    all.push_back({"padding of 0 bytes", block_with_separator(2), 0});
    bad = block_with_separator(9);
    bad[50] = 0x00;  // the first zero decides, even with a later one in place
    all.push_back({"short padding, later zero", bad, 0});
    return all;
}

// 1. The check alone.
void check_alone() {
    for (const Case& c : cases()) {
        Bytes em = c.block;
        VALGRIND_MAKE_MEM_UNDEFINED(em.data(), em.size());
        const unsigned long before = errors_so_far();
        std::size_t found = vesk::ciphers::detail::pkcs1_type2_separator(em);
        const unsigned long reports = errors_so_far() - before;
        VALGRIND_MAKE_MEM_DEFINED(&found, sizeof found);
        expect(found == c.separator, std::string("separator of: ") + c.name);
        expect(reports == 0, std::string("secret-dependent branch in the check, block: ") + c.name +
                                 " (" + std::to_string(reports) + " reports)");
    }
}

// The destination's fixture key and its public half, for making ciphertexts
// of chosen blocks; nothing (and a failed expectation) when either fails.
struct DestinationKey {
    vesk::ciphers::RsaPrivate key;
    vesk::ossl::Owned<EVP_PKEY> pub;
};

std::optional<DestinationKey> destination_key() {
    const std::string pem = vesk::test::read_fixture("destination.key.pem");
    auto key = vesk::ciphers::load_key(vesk::as_bytes(pem));
    if (!key) {
        expect(false, "load the destination key: " + key.error());
        return std::nullopt;
    }
    const vesk::ciphers::detail::NamedBn components[] = {{OSSL_PKEY_PARAM_RSA_N, key->n()},
                                                         {OSSL_PKEY_PARAM_RSA_E, key->e()}};
    auto pub = vesk::ciphers::detail::build_pkey(components, EVP_PKEY_PUBLIC_KEY);
    if (pub == nullptr || key->size() != kBlock) {
        expect(false, "public key of the destination key");
        return std::nullopt;
    }
    return DestinationKey{std::move(*key), std::move(pub)};
}

// 2. The whole decryption, with ciphertexts made from chosen blocks.
void check_decrypt() {
    auto destination = destination_key();
    if (!destination) return;
    const auto* key = &destination->key;
    const auto& pub = destination->pub;

    for (const Case& c : cases()) {
        Bytes ciphertext(kBlock);
        expect(vesk::ciphers::detail::raw_public(pub.get(), c.block, ciphertext),
               std::string("encrypt block: ") + c.name);

        g_armed = true;
        g_mark = c.separator == 0;
        g_block = nullptr;
        const unsigned long before = errors_so_far();
        auto opened = vesk::ciphers::detail::pkcs1_decrypt(*key, ciphertext);
        const unsigned long reports = errors_so_far() - before;
        g_armed = false;
        expect(g_block != nullptr, std::string("the block was seen, block: ") + c.name);

        if (c.separator == 0) {
            expect(!opened && opened.error() == vesk::ciphers::kDecryptionError,
                   std::string("malformed block refused: ") + c.name);
            if (RUNNING_ON_VALGRIND) {
                expect(reports == 1, std::string("only the verdict depends on the block: ") +
                                         c.name + " (" + std::to_string(reports) + " reports)");
            }
        } else {
            const ByteView want = ByteView(c.block).subspan(c.separator + 1);
            expect(opened.has_value() && Bytes(opened->view().begin(), opened->view().end()) ==
                                             Bytes(want.begin(), want.end()),
                   std::string("message of: ") + c.name);
        }
    }
}


// What unwrap_key_material must give for a block: the first 44 bytes of a
// long enough message, or else `fallback`.
Bytes expected_material(const Case& c, ByteView fallback) {
    const std::size_t message = c.separator == 0 ? 0 : kBlock - c.separator - 1;
    if (c.separator == 0 || message < kMaterial) return Bytes(fallback.begin(), fallback.end());
    const auto from = c.block.begin() + static_cast<std::ptrdiff_t>(c.separator + 1);
    return Bytes(from, from + kMaterial);
}

// 3. The selection alone.
void check_take_alone() {
    const Bytes fallback(kMaterial, 0xEE);
    for (const Case& c : cases()) {
        Bytes em = c.block;
        Bytes out(kMaterial);
        VALGRIND_MAKE_MEM_UNDEFINED(em.data(), em.size());
        const unsigned long before = errors_so_far();
        vesk::ciphers::detail::pkcs1_type2_take(em, fallback, out);
        const unsigned long reports = errors_so_far() - before;
        VALGRIND_MAKE_MEM_DEFINED(out.data(), out.size());
        expect(out == expected_material(c, fallback), std::string("material of: ") + c.name);
        expect(reports == 0, std::string("secret-dependent branch in the selection, block: ") +
                                 c.name + " (" + std::to_string(reports) + " reports)");
    }
}

// 4. The whole unwrap, every block marked.
void check_unwrap() {
    auto destination = destination_key();
    if (!destination) return;
    const auto* key = &destination->key;
    const auto& pub = destination->pub;

    for (const Case& c : cases()) {
        Bytes ciphertext(kBlock);
        expect(vesk::ciphers::detail::raw_public(pub.get(), c.block, ciphertext),
               std::string("encrypt block: ") + c.name);
        // Unwatched first: what a rejected block must give again.
        auto reference = key->unwrap_key_material(ciphertext);

        g_armed = true;
        g_mark = true;
        g_block = nullptr;
        const unsigned long before = errors_so_far();
        auto material = key->unwrap_key_material(ciphertext);
        const unsigned long reports = errors_so_far() - before;
        g_armed = false;
        expect(g_block != nullptr, std::string("the block was seen, block: ") + c.name);
        if (!material || !reference) {
            expect(false, std::string("unwrap failed: ") + c.name);
            continue;
        }
        VALGRIND_MAKE_MEM_DEFINED(material->data(), material->size());
        const Bytes got(material->view().begin(), material->view().end());
        expect(got == expected_material(c, reference->view()),
               std::string("material of: ") + c.name);
        if (RUNNING_ON_VALGRIND) {
            expect(reports == 0, std::string("nothing depends on the block: ") + c.name + " (" +
                                     std::to_string(reports) + " reports)");
        }
    }
}

}  // namespace

int main() {
    check_alone();
    check_decrypt();
    check_take_alone();
    check_unwrap();
    std::printf("%s: %d failure(s)%s\n", g_failures == 0 ? "PASS" : "FAIL", g_failures,
                RUNNING_ON_VALGRIND ? "" : " (without valgrind: results only)");
    return g_failures == 0 ? 0 : 1;
}
