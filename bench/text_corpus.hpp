#pragma once
// A deterministic text that reads like the documents people protect: a
// report in Portuguese with accented words, sentences of Zipf-distributed
// words, numbers, tables and now and then a character outside the BMP. The
// same bytes on every machine, so ratios and speeds compare across runs.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_file/util/bytes.hpp"

namespace vesk::bench {

// UTF-8 text of exactly `size` bytes (the last character may be replaced by
// spaces to fit), from `seed`.
inline Bytes text_corpus(std::size_t size, std::uint64_t seed = 7) {
    // splitmix64: the same sequence everywhere, unlike std:: distributions.
    std::uint64_t state = seed;
    auto next = [&state] {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    };
    auto below = [&next](std::uint64_t n) { return next() % n; };

    static constexpr std::string_view kSyllables[] = {
        "a",   "de",  "ção", "men", "to",  "re",  "ca",  "do",  "na",  "pro", "ra",  "ti",
        "con", "se",  "ló",  "gi",  "ver", "sa",  "ões", "ma",  "é",   "ta",  "par", "mo",
        "li",  "çã",  "no",  "tri", "bu",  "ên",  "cia", "lhe", "nhã", "vi",  "fe",  "rá",
        "so",  "ci",  "al",  "im",  "pos", "tos", "ge",  "ral", "ú",   "ni",  "co",  "ês"};
    constexpr std::size_t kSyllableCount = sizeof kSyllables / sizeof kSyllables[0];
    // A vocabulary of 4096 words of 1 to 4 syllables; rank r drawn with a
    // probability near 1/r (Zipf), as in natural text.
    std::vector<std::string> words;
    words.reserve(4096);
    for (std::size_t w = 0; w < 4096; ++w) {
        std::string word;
        const std::size_t syllables = 1 + below(4);
        for (std::size_t s = 0; s < syllables; ++s) word += kSyllables[below(kSyllableCount)];
        words.push_back(std::move(word));
    }
    auto zipf_word = [&]() -> const std::string& {
        // Inverse of the Zipf CDF, approximated by exp(u * ln N).
        const double u = static_cast<double>(next() >> 11) / 9007199254740992.0;
        const auto rank = static_cast<std::size_t>(std::exp(u * std::log(4096.0)));
        if (rank < 1) return words[0];
        return words[std::min<std::size_t>(rank, 4096) - 1];
    };

    std::string text;
    text.reserve(size + 64);
    std::uint64_t item = 1;
    while (text.size() < size) {
        const std::uint64_t kind = below(10);
        if (kind < 7) {
            // A paragraph of a few sentences.
            const std::size_t sentences = 2 + below(5);
            for (std::size_t s = 0; s < sentences; ++s) {
                const std::size_t n = 5 + below(15);
                for (std::size_t k = 0; k < n; ++k) {
                    std::string word = zipf_word();
                    if (k == 0 && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 32);
                    text += word;
                    if (k + 1 < n) text += below(12) == 0 ? ", " : " ";
                }
                text += below(40) == 0 ? " \xF0\x9F\x93\x84. " : ". ";
            }
            text += "\n\n";
        } else if (kind < 9) {
            // A table row: item number, description, quantity, value.
            char row[128];
            const auto quantity = below(500);
            const auto cents = below(10000000);
            std::snprintf(row, sizeof row, "%04llu  %-32.32s %8llu %12llu,%02llu\n",
                          static_cast<unsigned long long>(item++ % 10000), zipf_word().c_str(),
                          static_cast<unsigned long long>(quantity),
                          static_cast<unsigned long long>(cents / 100),
                          static_cast<unsigned long long>(cents % 100));
            text += row;
        } else {
            text += "Observações: valores em R$ — referência " + std::to_string(below(100000)) +
                    "/2026, emitido às " + std::to_string(below(24)) + "h.\n";
        }
    }
    // Cut at a character boundary, then pad to the exact size.
    std::size_t cut = size;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text.append(size - cut, ' ');
    return Bytes(text.begin(), text.end());
}

}  // namespace vesk::bench
