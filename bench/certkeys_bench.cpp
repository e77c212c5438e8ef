// Loading a 2048-bit certificate and a PKCS#8 private key beside OpenSSL's
// own PEM readers on the same texts.
//
// Ours: load_cert_and_key (PEM, X.509, key type, RSA public key) plus serial
// and issuer, as an action uses them; load_key with every key check and the
// CRT values computed again. Peers: PEM_read_bio_X509 and
// PEM_read_bio_PrivateKey, which decode and build the key but check less.
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "vesk_file/cert.hpp"
#include "vesk_file/ciphers/load_key.hpp"

namespace {

using vesk::as_bytes;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "certkeys_bench: %s\n", what);
    std::exit(1);
}

std::string fixture(const char* name) {
    std::ifstream in(std::string(VESK_FIXTURES_DIR) + "/" + name, std::ios::binary);
    if (!in) die("missing fixture");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::string kCert = fixture("origin.crt.pem");
const std::string kKey = fixture("origin.key.pem");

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

// The machine may be shared: every figure is the median of five runs, and
// ratios compare CPU time, which other processes disturb least.
#define VESK_LOAD_BENCH(fn)                                                                  \
    BENCHMARK(fn)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->Repetitions(5)->            \
        ReportAggregatesOnly(true)
VESK_LOAD_BENCH(BM_LoadCert);
VESK_LOAD_BENCH(BM_LoadCert_OpenSsl);
VESK_LOAD_BENCH(BM_LoadKey);
VESK_LOAD_BENCH(BM_LoadKey_OpenSsl);

// After the usual table: each median CPU time beside its peer, with the ratio
// and the target it is held to.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                times_[run.run_name.str()] = run.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        struct Pair {
            const char* ours;
            const char* peer;
            const char* target;
        };
        const Pair pairs[] = {
            {"BM_LoadCert", "BM_LoadCert_OpenSsl", "<= 1.20x"},
            {"BM_LoadKey", "BM_LoadKey_OpenSsl", "<= 1.00x"},
        };
        std::printf("\n%-14s %-22s %12s %12s %8s  %s\n", "ours", "OpenSSL PEM reader", "ours",
                    "OpenSSL", "ratio", "target");
        for (const Pair& p : pairs) {
            const double a = find(p.ours), b = find(p.peer);
            if (a <= 0 || b <= 0) continue;
            std::printf("%-14s %-22s %9.2f us %9.2f us %7.3fx  %s\n", p.ours, p.peer, a, b, a / b,
                        p.target);
        }
    }

private:
    // Google Benchmark appends settings to the name, such as /min_time:0.500.
    double find(const std::string& name) const {
        for (const auto& [full, t] : times_) {
            if (full == name || full.rfind(name + "/", 0) == 0) return t;
        }
        return 0;
    }
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
