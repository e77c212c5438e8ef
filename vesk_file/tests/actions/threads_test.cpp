// Both actions from several threads at once, as the Python module runs them
// once it lets go of the interpreter lock: every outcome must be the one a
// single thread gets, successes and failures alike, while the threads share
// identities and push each other's out of the cache.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "vesk_file/actions.hpp"
#include "vesk_file/identities.hpp"

namespace vesk::actions {
namespace {

using test::read_fixture;

struct Party {
    std::string cert;
    std::string key;
};

// Ten parties with ten distinct certificate texts and nine distinct key
// texts, more than the cache keeps of either. The same party comes back
// under other texts: a certificate with text before its block, a key in its
// PKCS#1 form.
std::vector<Party> parties() {
    const auto party = [](const std::string& name, const std::string& key_file, int copy) {
        std::string cert = read_fixture(name + ".crt.pem");
        if (copy > 0) cert = "copy " + std::to_string(copy) + "\n" + cert;
        return Party{cert, read_fixture(key_file)};
    };
    return {
        party("origin", "origin.key.pem", 0),       party("origin", "origin.rsa.pem", 1),
        party("destination", "destination.key.pem", 0),
        party("destination", "destination.rsa.pem", 1),
        party("other", "other.key.pem", 0),         party("other", "other.rsa.pem", 1),
        party("rsa1024", "rsa1024.key.pem", 0),     party("rsa1536", "rsa1536.key.pem", 0),
        party("rsa3072", "rsa3072.key.pem", 0),     party("origin", "origin.key.pem", 2),
    };
}

Bytes text_of_size(std::size_t size) {
    const std::string line = "Relatório nº 7: ação concluída, Ωμέγα, 日本語, 😀.\n";
    Bytes text;
    while (text.size() + line.size() <= size) text.insert(text.end(), line.begin(), line.end());
    return text;
}

ByteView view(const std::string& s) { return as_bytes(s); }

struct Settings {
    EncryptParams encrypt;
    DecryptParams decrypt;
};

const Settings kSettings[] = {
    {{.crypt = true, .compressor = Compressors::Plain, .encoder = Encoders::Plain},
     {.decode = false}},
    {{.crypt = true, .compressor = Compressors::Gzip, .encoder = Encoders::Utf16be}, {}},
    {{.crypt = false, .compressor = Compressors::Gzip, .encoder = Encoders::Plain},
     {.decode = false}},
};

// One action on fixed arguments. A protected file differs from call to call
// (fresh key, nonce and padding), so a protect job is summed up by what
// stays the same: the outcome's message, or C01 to C13 and what the file
// restores to.
struct Job {
    bool protect;
    const Party* origin;
    const Party* destination;
    Settings settings;
    Bytes input;
    std::string expected;

    std::string run() const {
        InputCursor file(input);
        if (!protect) {
            return summary(decrypt(view(origin->cert), view(destination->cert), view(destination->key),
                                   settings.decrypt, file));
        }
        auto sealed = encrypt(view(origin->cert), view(origin->key), view(destination->cert),
                              settings.encrypt, file);
        if (!sealed) return summary(sealed);
        InputCursor back(*sealed);
        std::string fixed(sealed->begin(), sealed->begin() + 76);
        return fixed + summary(decrypt(view(origin->cert), view(destination->cert), view(destination->key),
                                       settings.decrypt, back));
    }

    static std::string summary(const ActionOutcome& outcome) {
        if (!outcome) return "failure: " + outcome.error().message;
        return "output: " + std::string(outcome->begin(), outcome->end());
    }
};

TEST(ActionsThreads, ManyThreadsGetWhatOneThreadGets) {
    const auto people = parties();
    const Bytes small = text_of_size(2000);
    const Bytes large = text_of_size(std::size_t{96} * 1024);
    // Each destination's certificate with another party's key, to open
    // files with a key that is not their destination's.
    std::vector<Party> strangers;
    for (std::size_t i = 0; i < people.size(); ++i) {
        strangers.push_back({people[(i + 3) % people.size()].cert,
                             people[(i + 4) % people.size()].key});
    }
    std::vector<Job> jobs;
    for (std::size_t i = 0; i < people.size(); ++i) {
        const Party& origin = people[i];
        const Party& destination = people[(i + 3) % people.size()];
        for (const Settings& settings : kSettings) {
            const Bytes& input = i % 3 == 0 ? large : small;
            jobs.push_back({true, &origin, &destination, settings, input, {}});
            InputCursor cursor(input);
            auto sealed = encrypt(view(origin.cert), view(origin.key), view(destination.cert),
                                  settings.encrypt, cursor);
            // A destination key of another size than 2048 bits cannot hold
            // the wrapped key: a failure of its own.
            if (!sealed) continue;
            jobs.push_back({false, &origin, &destination, settings, *sealed, {}});
            // Failures: the wrong key, a tampered last byte, a file cut
            // inside its header.
            jobs.push_back({false, &origin, &strangers[i], settings, *sealed, {}});
            Bytes tampered(sealed->begin(), sealed->end() - 1);
            tampered.push_back(static_cast<std::uint8_t>(sealed->back() ^ 0x01));
            jobs.push_back({false, &origin, &destination, settings, tampered, {}});
            jobs.push_back({false, &origin, &destination, settings,
                            Bytes(sealed->begin(), sealed->begin() + 300), {}});
        }
    }
    // Failures of loading, never kept by the cache.
    const Party locked{people[0].cert, read_fixture("keys/encrypted.key.pem")};
    jobs.push_back({true, &locked, &people[2], kSettings[0], small, {}});
    const Party mismatched{people[0].cert, people[4].key};
    jobs.push_back({true, &mismatched, &people[2], kSettings[1], small, {}});

    identities::clear();
    std::size_t failures = 0;
    for (Job& job : jobs) {
        job.expected = job.run();
        if (job.expected.starts_with("failure: ")) ++failures;
    }
    ASSERT_GT(failures, jobs.size() / 4);
    ASSERT_LT(failures, jobs.size() * 3 / 4);

    // Each thread starts at another job, so different texts are loaded,
    // used and evicted at the same moment.
    identities::clear();
    constexpr std::size_t kThreads = 4;
    constexpr std::size_t kRounds = 2;
    std::vector<std::vector<std::size_t>> wrong(kThreads);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t n = 0; n < kRounds * jobs.size(); ++n) {
                const std::size_t k = (t * jobs.size() / kThreads + n) % jobs.size();
                if (jobs[k].run() != jobs[k].expected) wrong[t].push_back(k);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t t = 0; t < kThreads; ++t) {
        EXPECT_TRUE(wrong[t].empty()) << "thread " << t << ": " << wrong[t].size()
                                      << " outcomes differ, the first in job " << wrong[t][0];
    }
}

}  // namespace
}  // namespace vesk::actions
