#pragma once
// What every C++ benchmark shares: the committed fixtures, one rule for the
// figures (the median CPU time of repeated runs), and a console reporter that
// prints each of our figures beside its peer's with the ratio and the target.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk_file/util/bytes.hpp"

namespace vesk::bench {

// Ends the run with a message on stderr: a benchmark that cannot set itself
// up has no figure worth printing.
[[noreturn]] inline void die(std::string_view what) {
    std::fprintf(stderr, "benchmark: %.*s\n", static_cast<int>(what.size()), what.data());
    std::exit(1);
}

// The contents of tests/fixtures/<name>. A fixture that cannot be opened ends
// the run.
inline std::string read_fixture(std::string_view name) {
    const std::string path = std::string(VESK_FIXTURES_DIR) + "/" + std::string(name);
    std::ifstream in(path, std::ios::binary);
    if (!in) die("missing fixture " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

// `size` bytes from a 64-bit Mersenne Twister seeded with `seed`: data that no
// stage can compress or shortcut, the same on every run.
inline Bytes random_bytes(std::size_t size, std::uint64_t seed) {
    Bytes out(size);
    std::mt19937_64 rng(seed);
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, size - i));
    }
    return out;
}

// Counts `per_iteration` bytes for every iteration that ran, so that the
// table shows a throughput.
inline void set_bytes(benchmark::State& state, std::size_t per_iteration) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(per_iteration));
}

// The machine may be shared: every figure is the median of `Runs` runs of a
// benchmark, and ratios compare CPU time, which other processes disturb least.
// Use with Apply: BENCHMARK(BM_x)->Apply(repeated) or ->Apply(repeated<3>).
inline constexpr int kRepetitions = 5;

template <int Runs = kRepetitions>
void repeated(benchmark::internal::Benchmark* b) {
    b->Repetitions(Runs)->ReportAggregatesOnly(true);
}

// How a row compares ours with its peer.
enum class Compare {
    Times,  // ours' time / peer's time: below 1 is faster
    Rates,  // ours' rate / peer's rate (operations per second): above 1 is faster
};

// One row of the ratio table. Names are benchmark names with their
// arguments, as in "BM_GzipDecompress/0/1", without the settings that Google
// Benchmark appends.
struct Ratio {
    const char* ours;
    const char* peer;
    Compare compare;
    const char* target;  // as printed, such as "<= 1.05x"; "" where none is set
};

// After the usual table, prints one line per row: both median CPU times (with
// MB/s where both benchmarks count bytes, or operations per second for a rate),
// the ratio and the target. Rows whose benchmarks did not run are left out.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    struct Figure {
        double seconds = 0;           // median CPU time of one iteration
        double bytes_per_second = 0;  // 0 where the benchmark counts no bytes
    };

    // `peer_heading` names the peer column, such as "bare EVP"; `rows` must
    // outlive the reporter. Colours only on a terminal, as Google Benchmark's
    // own reporter does.
    RatioReporter(std::string peer_heading, std::span<const Ratio> rows)
        : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular),
          peer_heading_(std::move(peer_heading)),
          rows_(rows) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
            Figure& f = figures_[name];
            f.seconds = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            const auto rate = run.counters.find("bytes_per_second");
            if (rate != run.counters.end()) f.bytes_per_second = rate->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        using Line = std::array<std::string, 6>;
        std::vector<Line> lines{{"ours", peer_heading_, "ours", "peer", "ratio", "target"}};
        for (const Ratio& r : rows_) {
            const Figure* a = figure(r.ours);
            const Figure* b = figure(r.peer);
            if (a == nullptr || b == nullptr || a->seconds <= 0 || b->seconds <= 0) continue;
            const bool times = r.compare == Compare::Times;
            const double ratio = times ? a->seconds / b->seconds : b->seconds / a->seconds;
            char ratio_text[32];
            std::snprintf(ratio_text, sizeof ratio_text, "%.3fx %s", ratio,
                          times ? "time" : "rate");
            // MB/s only where both sides count bytes.
            const bool bytes = a->bytes_per_second > 0 && b->bytes_per_second > 0;
            lines.push_back({r.ours, r.peer, cell(*a, times, bytes), cell(*b, times, bytes),
                             ratio_text, *r.target != '\0' ? r.target : "none set"});
        }
        std::array<std::size_t, 6> width{};
        for (const auto& line : lines) {
            for (std::size_t i = 0; i < width.size(); ++i) {
                width[i] = std::max(width[i], line[i].size());
            }
        }
        std::printf("\nEach figure the median CPU time of its repeated runs. Ratio of times: "
                    "below 1 is faster than the peer; of rates: above 1 is faster.\n");
        for (const auto& line : lines) {
            std::string text;
            for (std::size_t i = 0; i < line.size(); ++i) {
                text += line[i];
                if (i + 1 < line.size()) text.append(width[i] - line[i].size() + 2, ' ');
            }
            std::printf("%s\n", text.c_str());
        }
        std::fflush(stdout);
    }

protected:
    // The figure of a benchmark by the name a Ratio uses; null if it did not run.
    const Figure* figure(const std::string& name) const {
        const auto it = figures_.find(name);
        return it == figures_.end() ? nullptr : &it->second;
    }

private:
    static std::string cell(const Figure& f, bool times, bool bytes) {
        char text[64];
        if (!times) {
            std::snprintf(text, sizeof text, "%.0f ops/s", 1.0 / f.seconds);
            return text;
        }
        const auto [scale, unit] = f.seconds >= 1      ? std::pair{1.0, "s"}
                                   : f.seconds >= 1e-3 ? std::pair{1e-3, "ms"}
                                   : f.seconds >= 1e-6 ? std::pair{1e-6, "us"}
                                                       : std::pair{1e-9, "ns"};
        const int n = std::snprintf(text, sizeof text, "%#.4g %s", f.seconds / scale, unit);
        if (bytes && n > 0) {
            std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "  %.0f MB/s",
                          f.bytes_per_second / 1e6);
        }
        return text;
    }

    std::string peer_heading_;
    std::span<const Ratio> rows_;
    std::map<std::string, Figure> figures_;
};

// Runs the benchmarks that the command line selects through `reporter`, as
// Google Benchmark's own main does.
inline int run_benchmarks(int argc, char** argv, benchmark::BenchmarkReporter& reporter) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace vesk::bench

// Defines main, as BENCHMARK_MAIN does, with the ratio table `ratios` (an
// array of vesk::bench::Ratio) printed after the usual one.
#define VESK_BENCH_MAIN_WITH_RATIOS(peer_heading, ratios)              \
    int main(int argc, char** argv) {                                 \
        vesk::bench::RatioReporter reporter(peer_heading, ratios);    \
        return vesk::bench::run_benchmarks(argc, argv, reporter);     \
    }
