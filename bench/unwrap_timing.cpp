// Timing of restore when C14 is forged, in the manner of the Marvin toolkit:
// does the time a restore takes to fail say anything about what C14 decrypts
// to? A padding oracle need not be a message; a difference in time is one too.
//
// Every sample is a whole restore call (vesk::actions::decrypt on a 1 KiB
// protected file, identities cached as in any long-running host) with C14
// replaced by a fresh ciphertext of one class, all made before the first
// timing:
//
//   valid44      00 02 PS 00 M, M of 44 random bytes (the size restore wants)
//   valid32      the same with 32 bytes of message
//   valid0       the same with an empty message
//   valid45      the same with 45 bytes
//   longest      the same with the longest message (k - 11 bytes)
//   no_structure 00 and k - 1 random bytes, the second not 02
//   type1        00 01 PS 00 M(44): the signature block type
//   zero_in_ps   00 02 PS with a 00 among its first 8 bytes, then M(44)
//   below_n      n - r for a random r < 2^16: a value just below the modulus
//
// Classes are measured in blocks: each block holds one sample of every class
// in a random order. The order is written to <dir>/order.txt before anything
// is timed and read back from there, so the measuring loop sees only a list
// of class numbers. The timings (steady clock, ns) go to <dir>/timing.csv, one
// block per row, one class per column; bench/unwrap_timing.py --analyse
// runs the statistics (Friedman test across classes, bootstrap interval of
// the median difference of the worst pair).
//
//   vesk_bench_unwrap_timing [--samples N] [--dir DIR] [--seed S]
//
// The default is a short run for ./run bench; a real test wants
// --samples 100000 and a quiet, pinned CPU (taskset -c 1 ...).

#include <openssl/bn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.hpp"
#include "vesk_file/actions.hpp"
#include "vesk_file/cert.hpp"
#include "vesk_file/header.hpp"
#include "vesk_file/input_cursor.hpp"
#include "vesk_file/util/openssl.hpp"

namespace vesk::bench {
namespace {

constexpr std::size_t kPayload = 1024;
constexpr std::size_t kMaterial = 44;
constexpr std::size_t kDefaultSamples = 1000;
constexpr std::size_t kK = 256;  // the fixtures' 2048-bit destination key
using Block = std::array<std::uint8_t, kK>;

struct ClassInfo {
    const char* name;
};
constexpr std::array<ClassInfo, 9> kClasses{{{"valid44"},
                                             {"valid32"},
                                             {"valid0"},
                                             {"valid45"},
                                             {"longest"},
                                             {"no_structure"},
                                             {"type1"},
                                             {"zero_in_ps"},
                                             {"below_n"}}};
enum Class : std::size_t {
    kValid44,
    kValid32,
    kValid0,
    kValid45,
    kLongest,
    kNoStructure,
    kType1,
    kZeroInPs,
    kBelowN
};

struct Options {
    std::size_t samples = kDefaultSamples;
    std::string dir;
    std::uint64_t seed = 0;
};

Options parse(int argc, char** argv) {
    Options o;
    o.seed = std::random_device{}();
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) die("usage: vesk_bench_unwrap_timing [--samples N] [--dir DIR] [--seed S]");
        const std::string value = argv[++i];
        if (arg == "--samples") {
            o.samples = std::stoull(value);
        } else if (arg == "--dir") {
            o.dir = value;
        } else if (arg == "--seed") {
            o.seed = std::stoull(value);
        } else {
            die("unknown option " + std::string(arg));
        }
    }
    if (o.samples == 0) die("--samples must be at least 1");
    if (o.dir.empty()) {
        o.dir = (std::filesystem::temp_directory_path() /
                 ("vesk_unwrap_timing." + std::to_string(::getpid())))
                    .string();
    }
    return o;
}

// Makes C14 values of each class for one public key: m^e mod n of a block
// built fresh from the random generator for every call.
class Forger {
public:
    Forger(const BIGNUM* n, const BIGNUM* e, std::uint64_t seed)
        : n_(n), e_(e), rng_(seed), ctx_(BN_CTX_new()) {
        if (!ctx_) die("out of memory");
        if (static_cast<std::size_t>(BN_num_bytes(n)) != kK) die("the destination key must be 2048 bits");
    }

    Bytes make(std::size_t cls) {
        switch (cls) {
            case kValid44: return encrypt(block(2, kMaterial));
            case kValid32: return encrypt(block(2, 32));
            case kValid0: return encrypt(block(2, 0));
            case kValid45: return encrypt(block(2, kMaterial + 1));
            case kLongest: return encrypt(block(2, kK - 11));
            case kNoStructure: {
                Block em = random_block();
                em[0] = 0x00;
                while (em[1] == 0x02) em[1] = byte();
                return encrypt(em);
            }
            case kType1: return encrypt(block(1, kMaterial));
            case kZeroInPs: {
                Block em = block(2, kMaterial);
                em[2 + (byte() & 7)] = 0x00;
                return encrypt(em);
            }
            case kBelowN: {
                ossl::Owned<BIGNUM> c(BN_dup(n_));
                const unsigned r = 1 + (static_cast<unsigned>(rng_()) & 0xFFFF);
                if (!c || BN_sub_word(c.get(), r) <= 0) die("bignum failure");
                return to_bytes(c.get());
            }
            default: die("unknown class");
        }
    }

private:
    std::uint8_t byte() { return static_cast<std::uint8_t>(rng_()); }

    Block random_block() {
        Block out{};
        for (auto& b : out) b = byte();
        return out;
    }

    // 00 <type> PS 00 M, PS non-zero, M random of `message` bytes.
    Block block(std::uint8_t type, std::size_t message) {
        Block em = random_block();
        em[0] = 0x00;
        em[1] = type;
        const std::size_t separator = kK - message - 1;
        for (std::size_t i = 2; i < separator; ++i) {
            while (em[i] == 0) em[i] = byte();
        }
        em[separator] = 0x00;
        return em;
    }

    Bytes to_bytes(const BIGNUM* v) {
        Bytes out(kK);
        if (BN_bn2binpad(v, out.data(), static_cast<int>(kK)) < 0) die("bignum failure");
        return out;
    }

    Bytes encrypt(const Block& em) {
        ossl::Owned<BIGNUM> m(BN_bin2bn(em.data(), static_cast<int>(em.size()), nullptr));
        ossl::Owned<BIGNUM> c(BN_new());
        if (!m || !c || BN_mod_exp(c.get(), m.get(), e_, n_, ctx_.get()) <= 0) {
            die("bignum failure");
        }
        return to_bytes(c.get());
    }

    const BIGNUM* n_;
    const BIGNUM* e_;
    std::mt19937_64 rng_;
    ossl::Owned<BN_CTX> ctx_;
};

// Writes `blocks` random permutations of the classes to `path`, one class
// number per line.
void write_order(const std::string& path, std::size_t blocks, std::uint64_t seed) {
    std::ofstream out(path);
    if (!out) die("cannot write " + path);
    std::mt19937_64 rng(seed ^ 0x5DEECE66DULL);
    std::array<std::size_t, kClasses.size()> perm{};
    for (std::size_t i = 0; i < perm.size(); ++i) perm[i] = i;
    for (std::size_t b = 0; b < blocks; ++b) {
        std::shuffle(perm.begin(), perm.end(), rng);
        for (std::size_t c : perm) out << c << '\n';
    }
}

std::vector<std::size_t> read_order(const std::string& path) {
    std::ifstream in(path);
    if (!in) die("cannot read " + path);
    std::vector<std::size_t> order;
    std::size_t c = 0;
    while (in >> c) {
        if (c >= kClasses.size()) die("bad class in " + path);
        order.push_back(c);
    }
    if (order.empty() || order.size() % kClasses.size() != 0) die("bad order file " + path);
    return order;
}

int run(const Options& o) {
    std::filesystem::create_directories(o.dir);
    const std::string origin_cert = read_fixture("origin.crt.pem");
    const std::string origin_key = read_fixture("origin.key.pem");
    const std::string dest_cert = read_fixture("destination.crt.pem");
    const std::string dest_key = read_fixture("destination.key.pem");
    const auto as_view = [](const std::string& s) { return as_bytes(s); };

    const Bytes input = random_bytes(kPayload, 22);
    auto cursor = InputCursor::over(input);
    auto sealed = actions::encrypt(as_view(origin_cert), as_view(origin_key), as_view(dest_cert),
                                   {.encoder = Encoders::Plain}, cursor);
    if (!sealed) die("encrypt: " + sealed.error().message);
    auto dest = cert::load_cert_and_key(as_view(dest_cert));
    if (!dest) die("destination certificate: " + dest.error());
    Forger forger(dest->public_key.n(), dest->public_key.e(), o.seed);
    const actions::DecryptParams params{.decode = false};

    // The file as made restores; this also loads both identities into the cache.
    {
        auto c = InputCursor::over(*sealed);
        auto back = actions::decrypt(as_view(origin_cert), as_view(dest_cert), as_view(dest_key),
                                     params, c);
        if (!back || *back != input) die("the unforged file does not restore");
    }

    const std::string order_path = o.dir + "/order.txt";
    write_order(order_path, o.samples, o.seed);
    const std::vector<std::size_t> order = read_order(order_path);

    // Every ciphertext is made before the first timing, so that the work
    // between two calls is the same whatever the class (a modular
    // exponentiation for most classes, none for below_n, would otherwise
    // leave the caches and the clock in a state that depends on the class).
    std::vector<Bytes> c14s;
    c14s.reserve(order.size());
    for (const std::size_t cls : order) c14s.push_back(forger.make(cls));

    std::vector<std::uint64_t> times(order.size());
    Bytes file = *sealed;
    std::array<std::size_t, kClasses.size()> failures_seen{};
    std::string first_message[kClasses.size()];
    for (std::size_t i = 0; i < order.size(); ++i) {
        const Bytes& c14 = c14s[i];
        std::copy(c14.begin(), c14.end(), file.begin() + header::layout::kC14);
        auto c = InputCursor::over(file);
        const auto start = std::chrono::steady_clock::now();
        auto out = actions::decrypt(as_view(origin_cert), as_view(dest_cert), as_view(dest_key),
                                    params, c);
        const auto stop = std::chrono::steady_clock::now();
        times[i] = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(stop - start).count());
        if (!out) {
            ++failures_seen[order[i]];
            if (first_message[order[i]].empty()) first_message[order[i]] = out.error().message;
        }
    }

    // One block per row, one class per column.
    const std::string csv_path = o.dir + "/timing.csv";
    {
        std::ofstream csv(csv_path);
        if (!csv) die("cannot write " + csv_path);
        for (std::size_t c = 0; c < kClasses.size(); ++c) {
            csv << (c == 0 ? "" : ",") << kClasses[c].name;
        }
        csv << '\n';
        std::array<std::uint64_t, kClasses.size()> row{};
        for (std::size_t i = 0; i < order.size(); ++i) {
            row[order[i]] = times[i];
            if ((i + 1) % kClasses.size() == 0) {
                for (std::size_t c = 0; c < row.size(); ++c) csv << (c == 0 ? "" : ",") << row[c];
                csv << '\n';
            }
        }
    }

    std::printf("restore with a forged C14, %zu samples per class (steady clock, ns)\n",
                o.samples);
    std::printf("%-13s %10s %10s  %s\n", "class", "median", "failed", "message");
    for (std::size_t c = 0; c < kClasses.size(); ++c) {
        std::vector<std::uint64_t> mine;
        mine.reserve(o.samples);
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (order[i] == c) mine.push_back(times[i]);
        }
        std::nth_element(mine.begin(), mine.begin() + static_cast<std::ptrdiff_t>(mine.size() / 2),
                         mine.end());
        std::string message = first_message[c];
        std::replace(message.begin(), message.end(), '\n', '|');
        std::printf("%-13s %10llu %10zu  %s\n", kClasses[c].name,
                    static_cast<unsigned long long>(mine[mine.size() / 2]), failures_seen[c],
                    message.c_str());
    }
    std::printf("timings: %s\nstatistics: bench/unwrap_timing.py --analyse %s\n", csv_path.c_str(),
                csv_path.c_str());
    return 0;
}

}  // namespace
}  // namespace vesk::bench

int main(int argc, char** argv) { return vesk::bench::run(vesk::bench::parse(argc, argv)); }
