// Loading a 2048-bit certificate and a PKCS#8 private key beside OpenSSL's
// own PEM readers on the same texts.
//
// Ours: load_cert_and_key (PEM, X.509, key type, RSA public key) plus serial
// and issuer, as an action uses them; load_key with every key check and the
// CRT values computed again. Peers: PEM_read_bio_X509 and
// PEM_read_bio_PrivateKey, which decode and build the key but check less.
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <memory>
#include <string>

#include "bench_support.hpp"
#include "ciphers/load_key.hpp"
#include "vesk_file/cert.hpp"

namespace {

using vesk::as_bytes;
using vesk::bench::die;

const std::string kCert = vesk::bench::read_fixture("origin.crt.pem");
const std::string kKey = vesk::bench::read_fixture("origin.key.pem");

struct FreeBio {
    void operator()(BIO* b) const noexcept { BIO_free(b); }
};
using OwnedBio = std::unique_ptr<BIO, FreeBio>;

OwnedBio memory_bio(const std::string& text) {
    OwnedBio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) die("BIO_new_mem_buf failed");
    return bio;
}

void BM_LoadCert(benchmark::State& state) {
    for (auto _ : state) {
        auto loaded = vesk::cert::load_cert_and_key(as_bytes(kCert));
        if (!loaded) die("certificate did not load");
        benchmark::DoNotOptimize(loaded->certificate.serial());
        benchmark::DoNotOptimize(loaded->certificate.issuer());
    }
}

void BM_LoadCert_OpenSsl(benchmark::State& state) {
    for (auto _ : state) {
        auto bio = memory_bio(kCert);
        vesk::ossl::Owned<X509> x509(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!x509) die("PEM_read_bio_X509 failed");
        benchmark::DoNotOptimize(x509.get());
    }
}

void BM_LoadKey(benchmark::State& state) {
    for (auto _ : state) {
        auto key = vesk::ciphers::load_key(as_bytes(kKey));
        if (!key) die("key did not load");
        benchmark::DoNotOptimize(key->n());
    }
}

void BM_LoadKey_OpenSsl(benchmark::State& state) {
    // The fixture has no passphrase; never prompt for one.
    const auto no_passphrase = [](char*, int, int, void*) { return -1; };
    for (auto _ : state) {
        auto bio = memory_bio(kKey);
        vesk::ossl::Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
        if (!key) die("PEM_read_bio_PrivateKey failed");
        benchmark::DoNotOptimize(key.get());
    }
}

#define VESK_LOAD_BENCH(fn) \
    BENCHMARK(fn)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->Apply(vesk::bench::repeated)
VESK_LOAD_BENCH(BM_LoadCert);
VESK_LOAD_BENCH(BM_LoadCert_OpenSsl);
VESK_LOAD_BENCH(BM_LoadKey);
VESK_LOAD_BENCH(BM_LoadKey_OpenSsl);

using vesk::bench::Compare;
const vesk::bench::Ratio kRatios[] = {
    {"BM_LoadCert", "BM_LoadCert_OpenSsl", Compare::Times, "<= 1.20x"},
    {"BM_LoadKey", "BM_LoadKey_OpenSsl", Compare::Times, "<= 1.00x"},
};

}  // namespace

VESK_BENCH_MAIN_WITH_RATIOS("OpenSSL PEM reader", kRatios)
