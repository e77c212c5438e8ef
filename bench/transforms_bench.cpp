// Throughput of the payload transforms: UTF-16BE encode and decode on two
// ~100 MB texts, and gzip beside libdeflate called directly on the same
// buffers. The text recipe is repeated in transforms_codec_peer.py, which
// times CPython's codecs on the same texts; the figures this binary measures
// are left in bench/out/transforms.txt for that script's ratios.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <libdeflate.h>

#include "bench_support.hpp"
#include "vesk_file/compress.hpp"
#include "vesk_file/encode.hpp"
#include "vesk_file/encode/guess.hpp"

namespace {

using vesk::Bytes;
using vesk::ByteView;
using vesk::bench::set_bytes;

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
// figure is the conversion alone. A reused output is filled once before
// timing, so that no run pays its page faults: a run may be a single call.
template <bool Encode>
void utf16be_bench(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const bool reuse = state.range(1) != 0;
    const Corpus& c = corpus(which);
    state.SetLabel(std::string(corpus_name(which)) + (reuse ? ", reused output" : ", new output"));
    const ByteView input = Encode ? ByteView(c.utf8) : ByteView(c.utf16be);
    const vesk::encode::Utf16be codec;
    const auto convert_into = [&](Bytes& out) {
        out.clear();
        return Encode ? codec.encode(input, out) : codec.decode(input, out);
    };
    Bytes out;
    if (reuse) benchmark::DoNotOptimize(convert_into(out));
    for (auto _ : state) {
        if (reuse) {
            benchmark::DoNotOptimize(convert_into(out));
        } else {
            benchmark::DoNotOptimize(Encode ? codec.encode(input) : codec.decode(input));
        }
    }
    set_bytes(state, c.utf8.size());
}

void BM_Utf16beEncode(benchmark::State& state) { utf16be_bench<true>(state); }
void BM_Utf16beDecode(benchmark::State& state) { utf16be_bench<false>(state); }

// The rule a restore applies to a payload it is not told about, and protect's
// choice by the same rule (encode/guess.hpp): on 1 KiB, and on a whole
// corpus, of which both read the first MiB only, as of a 1 GiB file.
void BM_GuessPayload(benchmark::State& state) {
    const Corpus& c = corpus(static_cast<int>(state.range(0)));
    const ByteView payload = state.range(1) == 0 ? ByteView(c.utf16be).first(1024) : ByteView(c.utf16be);
    state.SetLabel(std::string(corpus_name(static_cast<int>(state.range(0)))) +
                   (state.range(1) == 0 ? ", 1 KiB" : ", first MiB of 200 MB"));
    for (auto _ : state) benchmark::DoNotOptimize(vesk::encode::guess_payload_encoder(payload));
}

void BM_ChooseEncoder(benchmark::State& state) {
    const Corpus& c = corpus(static_cast<int>(state.range(0)));
    const bool small = state.range(1) == 0;
    const ByteView input = small ? ByteView(c.utf8).first(1024)
                                 : ByteView(c.utf8).first(vesk::encode::kGuessPrefix);
    state.SetLabel(std::string(corpus_name(static_cast<int>(state.range(0)))) +
                   (small ? ", 1 KiB" : ", first MiB of 100 MB"));
    for (auto _ : state) benchmark::DoNotOptimize(vesk::encode::choose_encoder(input, small));
}

// The compressor protect chooses for a plain file: a trial of gzip's fastest
// level on three slices of it (here random bytes, which do not shrink).
void BM_ChooseCompressor(benchmark::State& state) {
    Bytes input(static_cast<std::size_t>(state.range(0)));
    std::uint32_t x = 2463534242u;
    for (auto& b : input) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(vesk::compress::choose_compressor(vesk::Encoders::Plain, input));
    }
}

void BM_GzipCompress(benchmark::State& state) {
    const Corpus& c = corpus(static_cast<int>(state.range(0)));
    state.SetLabel(corpus_name(static_cast<int>(state.range(0))));
    const vesk::compress::Gzip gzip;
    for (auto _ : state) benchmark::DoNotOptimize(gzip.compress(c.gzip_input));
    set_bytes(state, c.gzip_input.size());
}

// libdeflate alone: one compressor made before timing, and a new output
// buffer of the bound's size per call, as ours returns a new buffer; the
// buffer is left uninitialised, so only the pages written are touched.
void BM_LibdeflateCompress(benchmark::State& state) {
    const Corpus& c = corpus(static_cast<int>(state.range(0)));
    state.SetLabel(corpus_name(static_cast<int>(state.range(0))));
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(6);
    const std::size_t bound = libdeflate_gzip_compress_bound(compressor, c.gzip_input.size());
    for (auto _ : state) {
        const std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[bound]);
        benchmark::DoNotOptimize(libdeflate_gzip_compress(compressor, c.gzip_input.data(),
                                                          c.gzip_input.size(), out.get(), bound));
        benchmark::DoNotOptimize(out.get());
    }
    libdeflate_free_compressor(compressor);
    set_bytes(state, c.gzip_input.size());
}

// Second argument as for UTF-16BE: 0 a new output buffer per call, 1 one
// buffer reused, filled once before timing. libdeflate's new buffer is left
// uninitialised, ours is a vector and so zero-filled before libdeflate writes
// over it.
void BM_GzipDecompress(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const bool reuse = state.range(1) != 0;
    const Corpus& c = corpus(which);
    state.SetLabel(std::string(corpus_name(which)) + (reuse ? ", reused output" : ", new output"));
    const vesk::compress::Gzip gzip;
    Bytes out;
    if (reuse) benchmark::DoNotOptimize(gzip.decompress(c.gzipped, out));
    for (auto _ : state) {
        if (reuse) {
            out.clear();
            benchmark::DoNotOptimize(gzip.decompress(c.gzipped, out));
        } else {
            benchmark::DoNotOptimize(gzip.decompress(c.gzipped));
        }
    }
    set_bytes(state, c.gzip_input.size());
}

void BM_LibdeflateDecompress(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const bool reuse = state.range(1) != 0;
    const Corpus& c = corpus(which);
    state.SetLabel(std::string(corpus_name(which)) + (reuse ? ", reused output" : ", new output"));
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    const std::size_t size = c.gzip_input.size();
    std::unique_ptr<std::uint8_t[]> kept(new std::uint8_t[size]);
    if (reuse) {
        benchmark::DoNotOptimize(libdeflate_gzip_decompress(
            decompressor, c.gzipped.data(), c.gzipped.size(), kept.get(), size, nullptr));
    }
    for (auto _ : state) {
        std::unique_ptr<std::uint8_t[]> fresh(reuse ? nullptr : new std::uint8_t[size]);
        std::uint8_t* out = reuse ? kept.get() : fresh.get();
        std::size_t produced = 0;
        benchmark::DoNotOptimize(
            libdeflate_gzip_decompress(decompressor, c.gzipped.data(), c.gzipped.size(), out, size, &produced));
        benchmark::DoNotOptimize(out);
    }
    libdeflate_free_decompressor(decompressor);
    set_bytes(state, size);
}

// Each figure is the median of five runs; compressing takes over half a
// second a call, so it has three.
using vesk::bench::repeated;
#define VESK_TRANSFORM_BENCH(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->MinTime(0.1)
// Both texts, with a new output (0) and a reused one (1).
#define VESK_OUTPUT_BENCH(fn) \
    VESK_TRANSFORM_BENCH(fn)->ArgsProduct({{0, 1}, {0, 1}})->Apply(repeated)
VESK_OUTPUT_BENCH(BM_Utf16beEncode);
VESK_OUTPUT_BENCH(BM_Utf16beDecode);
VESK_TRANSFORM_BENCH(BM_GzipCompress)->Arg(0)->Arg(1)->Apply(repeated<3>);
VESK_TRANSFORM_BENCH(BM_LibdeflateCompress)->Arg(0)->Arg(1)->Apply(repeated<3>);
VESK_OUTPUT_BENCH(BM_GzipDecompress);
VESK_OUTPUT_BENCH(BM_LibdeflateDecompress);
BENCHMARK(BM_GuessPayload)->Unit(benchmark::kMicrosecond)->ArgsProduct({{0, 1}, {0, 1}});
BENCHMARK(BM_ChooseEncoder)->Unit(benchmark::kMicrosecond)->ArgsProduct({{0, 1}, {0, 1}});
BENCHMARK(BM_ChooseCompressor)->Unit(benchmark::kMicrosecond)->Arg(1024)->Arg(1 << 20);

using vesk::bench::Compare;
const vesk::bench::Ratio kRatios[] = {
    {"BM_GzipCompress/0", "BM_LibdeflateCompress/0", Compare::Times, "<= 1.05x"},
    {"BM_GzipCompress/1", "BM_LibdeflateCompress/1", Compare::Times, "<= 1.05x"},
    {"BM_GzipDecompress/0/0", "BM_LibdeflateDecompress/0/0", Compare::Times, "<= 1.05x"},
    {"BM_GzipDecompress/1/0", "BM_LibdeflateDecompress/1/0", Compare::Times, "<= 1.05x"},
    {"BM_GzipDecompress/0/1", "BM_LibdeflateDecompress/0/1", Compare::Times, "<= 1.05x"},
    {"BM_GzipDecompress/1/1", "BM_LibdeflateDecompress/1/1", Compare::Times, "<= 1.05x"},
};

// After the ratio table: the UTF-16BE figures in MB/s, also written out for
// the CPython comparison.
class TransformsReporter : public vesk::bench::RatioReporter {
public:
    TransformsReporter() : RatioReporter("libdeflate alone", kRatios) {}

    void Finalize() override {
        RatioReporter::Finalize();
        std::printf("\nUTF-16BE, MB of UTF-8 text per second (median CPU time):\n");
        std::string saved;
        for (const char* op : {"Encode", "Decode"}) {
            for (int which : {0, 1}) {
                for (int reuse : {0, 1}) {
                    const std::string name = std::string("BM_Utf16be") + op + "/" + std::to_string(which) + "/" +
                                             std::to_string(reuse);
                    const Figure* f = figure(name);
                    if (!f) continue;
                    const double mb_per_s = f->bytes_per_second / 1e6;
                    const char* output = reuse ? "reused" : "new";
                    std::printf("  %-6s %-12s %-6s output %8.0f MB/s\n", op, corpus_name(which),
                                output, mb_per_s);
                    saved += std::string(op) + " " + corpus_name(which) + " " + output + " " +
                             std::to_string(mb_per_s) + "\n";
                }
            }
        }
        save(saved);
    }

private:
    static void save(const std::string& text) {
        if (text.empty()) return;
        const std::filesystem::path dir = std::filesystem::path(VESK_FIXTURES_DIR) / ".." / ".." / "bench" / "out";
        std::error_code ignored;
        std::filesystem::create_directories(dir, ignored);
        std::ofstream(dir / "transforms.txt") << text;
    }
};

}  // namespace

int main(int argc, char** argv) {
    TransformsReporter reporter;
    return vesk::bench::run_benchmarks(argc, argv, reporter);
}
