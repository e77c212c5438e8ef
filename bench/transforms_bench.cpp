// Throughput of the payload transforms: UTF-16BE encode and decode on two
// ~100 MB texts, and gzip beside libdeflate called directly on the same
// buffers. The text recipe is repeated in transforms_codec_peer.py, which
// times CPython's codecs on the same texts; the figures this binary measures
// are left in bench/out/transforms.txt for that script's ratios.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <libdeflate.h>

#include "vesk_file/compress.hpp"
#include "vesk_file/encode.hpp"

namespace {

using vesk::Bytes;
using vesk::ByteView;

// Mostly ASCII: English words, a few with accents.
constexpr std::string_view kLatinWords[] = {
    "the ",     "of ",       "and ",    "to ",       "in ",      "is ",      "that ",   "for ",
    "it ",      "as ",       "was ",    "with ",     "be ",      "by ",      "on ",     "not ",
    "report ",  "section ",  "annual ", "committee ", "review ",  "file ",    "origin ", "destination ",
    "header ",  "payload ",  "signed ", "certificate, ", "key. ", "data; ",  "text\n",  "1998 ",
    "café ",    "naïve ",    "résumé ", "São ",
};

// Heavy: accented Latin, Greek, Cyrillic, CJK, Hangul and emoji.
constexpr std::string_view kWorldWords[] = {
    "ação ",     "coração ",  "informação ", "São ",      "Paulo, ",   "não ",      "você ",     "está ",
    "Ñandú ",    "Straße ",   "über ",       "Ελληνικά ", "κείμενο ",  "αρχείο ",   "русский ",  "текст ",
    "файл ",     "日本語の",  "テキスト、", "中文",      "字符，",   "한국어 ",   "문장 ",     "😀 ",
    "🎉",        "🚀 ",       "👍🏽 ",       "e ",        "de ",       "o ",        "a ",        "que\n",
};

// About 1 MiB of words drawn by a 64-bit LCG, repeated up to `size` bytes:
// longer than DEFLATE's window, so gzip sees it as text, not as a repeat.
std::string make_text(std::span<const std::string_view> words, std::size_t size) {
    std::uint64_t x = 0x9E3779B97F4A7C15u;
    std::string sample;
    while (sample.size() < (1u << 20)) {
        x = x * 6364136223846793005u + 1442695040888963407u;
        sample += words[static_cast<std::size_t>((x >> 33) % words.size())];
    }
    std::string text;
    text.reserve(size + sample.size());
    while (text.size() < size) text += sample;
    return text;
}

constexpr std::size_t kTextSize = 100'000'000;
constexpr std::size_t kGzipSize = 32u << 20;

struct Corpus {
    Bytes utf8;
    Bytes utf16be;
    Bytes gzip_input;
    Bytes gzipped;
};

const Corpus& corpus(int which) {
    static const auto build = [](std::span<const std::string_view> words) {
        Corpus c;
        const std::string text = make_text(words, kTextSize);
        c.utf8.assign(text.begin(), text.end());
        c.utf16be = vesk::encode::Utf16be{}.encode(c.utf8).value();
        c.gzip_input.assign(c.utf8.begin(), c.utf8.begin() + kGzipSize);
        c.gzipped = vesk::compress::Gzip{}.compress(c.gzip_input).value();
        return c;
    };
    static const Corpus latin = build(kLatinWords);
    static const Corpus world = build(kWorldWords);
    return which == 0 ? latin : world;
}

const char* corpus_name(int which) { return which == 0 ? "mostly_ascii" : "heavy"; }

// Throughput is counted in bytes of UTF-8 text in both directions, as the
// CPython script counts it.
// Second argument 0: a new output vector per call, page faults and all, as
// CPython makes a new object per call. 1: one output vector reused, so the
// figure is the conversion alone.
template <bool Encode>
void utf16be_bench(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const bool reuse = state.range(1) != 0;
    const Corpus& c = corpus(which);
    state.SetLabel(std::string(corpus_name(which)) + (reuse ? ", reused output" : ", new output"));
    const ByteView input = Encode ? ByteView(c.utf8) : ByteView(c.utf16be);
    const vesk::encode::Utf16be codec;
    Bytes out;
    for (auto _ : state) {
        if (reuse) {
            out.clear();
            benchmark::DoNotOptimize(Encode ? codec.encode(input, out) : codec.decode(input, out));
        } else {
            benchmark::DoNotOptimize(Encode ? codec.encode(input) : codec.decode(input));
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.utf8.size()));
}

void BM_Utf16beEncode(benchmark::State& state) { utf16be_bench<true>(state); }
void BM_Utf16beDecode(benchmark::State& state) { utf16be_bench<false>(state); }

void BM_GzipCompress(benchmark::State& state) {
    const Corpus& c = corpus(static_cast<int>(state.range(0)));
    state.SetLabel(corpus_name(static_cast<int>(state.range(0))));
    const vesk::compress::Gzip gzip;
    for (auto _ : state) benchmark::DoNotOptimize(gzip.compress(c.gzip_input));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.gzip_input.size()));
}

// libdeflate alone: one compressor and one output buffer, made before timing.
void BM_LibdeflateCompress(benchmark::State& state) {
    const Corpus& c = corpus(static_cast<int>(state.range(0)));
    state.SetLabel(corpus_name(static_cast<int>(state.range(0))));
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(6);
    std::vector<std::uint8_t> out(libdeflate_gzip_compress_bound(compressor, c.gzip_input.size()));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            libdeflate_gzip_compress(compressor, c.gzip_input.data(), c.gzip_input.size(), out.data(), out.size()));
    }
    libdeflate_free_compressor(compressor);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.gzip_input.size()));
}

// Second argument as for UTF-16BE: 0 a new output buffer per call, 1 one
// buffer reused. libdeflate's new buffer is left uninitialised, ours is a
// vector and so zero-filled before libdeflate writes over it.
void BM_GzipDecompress(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const bool reuse = state.range(1) != 0;
    const Corpus& c = corpus(which);
    state.SetLabel(std::string(corpus_name(which)) + (reuse ? ", reused output" : ", new output"));
    const vesk::compress::Gzip gzip;
    Bytes out;
    for (auto _ : state) {
        if (reuse) {
            out.clear();
            benchmark::DoNotOptimize(gzip.decompress(c.gzipped, out));
        } else {
            benchmark::DoNotOptimize(gzip.decompress(c.gzipped));
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.gzip_input.size()));
}

void BM_LibdeflateDecompress(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const bool reuse = state.range(1) != 0;
    const Corpus& c = corpus(which);
    state.SetLabel(std::string(corpus_name(which)) + (reuse ? ", reused output" : ", new output"));
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    const std::size_t size = c.gzip_input.size();
    std::unique_ptr<std::uint8_t[]> kept(new std::uint8_t[size]);
    for (auto _ : state) {
        std::unique_ptr<std::uint8_t[]> fresh(reuse ? nullptr : new std::uint8_t[size]);
        std::uint8_t* out = reuse ? kept.get() : fresh.get();
        std::size_t produced = 0;
        benchmark::DoNotOptimize(
            libdeflate_gzip_decompress(decompressor, c.gzipped.data(), c.gzipped.size(), out, size, &produced));
        benchmark::DoNotOptimize(out);
    }
    libdeflate_free_decompressor(decompressor);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

BENCHMARK(BM_Utf16beEncode)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_Utf16beDecode)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_GzipCompress)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_LibdeflateCompress)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_GzipDecompress)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_LibdeflateDecompress)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->MinTime(0.5);

// After the usual table: gzip beside libdeflate as a ratio of CPU times, and
// the UTF-16BE figures in MB/s (CPU time too), also written out for the
// CPython comparison.
class TransformsReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            Figure& f = figures_[run.benchmark_name()];
            f.time = run.GetAdjustedCPUTime();
            const auto rate = run.counters.find("bytes_per_second");
            if (rate != run.counters.end()) f.mb_per_s = rate->second.value / 1e6;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-34s %-34s %s\n", "ours", "libdeflate alone", "CPU time / libdeflate CPU time");
        const char* const pairs[] = {"Compress/0", "Compress/1", "Decompress/0/0", "Decompress/1/0",
                                     "Decompress/0/1", "Decompress/1/1"};
        for (const char* pair : pairs) {
            const std::string ours = std::string("BM_Gzip") + pair;
            const std::string peer = std::string("BM_Libdeflate") + pair;
            const Figure* a = find(ours);
            const Figure* b = find(peer);
            if (a && b && b->time > 0) std::printf("%-34s %-34s %.3fx\n", ours.c_str(), peer.c_str(), a->time / b->time);
        }
        std::printf("\nUTF-16BE, MB of UTF-8 text per second:\n");
        std::string saved;
        for (const char* op : {"Encode", "Decode"}) {
            for (int which : {0, 1}) {
                for (int reuse : {0, 1}) {
                    const std::string name = std::string("BM_Utf16be") + op + "/" + std::to_string(which) + "/" +
                                             std::to_string(reuse);
                    const Figure* f = find(name);
                    if (!f) continue;
                    const char* output = reuse ? "reused" : "new";
                    std::printf("  %-6s %-12s %-6s output %8.0f MB/s\n", op, corpus_name(which), output, f->mb_per_s);
                    saved += std::string(op) + " " + corpus_name(which) + " " + output + " " +
                             std::to_string(f->mb_per_s) + "\n";
                }
            }
        }
        save(saved);
    }

private:
    struct Figure {
        double time = 0;
        double mb_per_s = 0;
    };

    const Figure* find(const std::string& prefix) const {
        for (const auto& [name, figure] : figures_) {
            if (name.rfind(prefix, 0) == 0) return &figure;
        }
        return nullptr;
    }

    static void save(const std::string& text) {
        if (text.empty()) return;
        const std::filesystem::path dir = std::filesystem::path(VESK_FIXTURES_DIR) / ".." / ".." / "bench" / "out";
        std::error_code ignored;
        std::filesystem::create_directories(dir, ignored);
        std::ofstream(dir / "transforms.txt") << text;
    }

    std::map<std::string, Figure> figures_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    TransformsReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
