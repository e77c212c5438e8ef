// Secrets stay out of core dumps: the kernel's "dd" flag (MADV_DONTDUMP) on
// the mapping that holds a SecretBytes buffer, read back from
// /proc/self/smaps, the table the kernel consults when it writes a core.
#include "vesk_file/util/bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "test_support.hpp"
#include "util/pem.hpp"

namespace vesk {
namespace {

// The VmFlags of the mapping that contains `address` ("rd", "wr", ..., "dd"),
// or nothing when smaps cannot be read or no mapping contains it.
std::optional<std::set<std::string>> vm_flags_at(const void* address) {
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::istringstream range(line);
        // A mapping's first line: "start-end perms offset dev inode path".
        if (range >> std::hex >> start >> dash >> end && dash == '-' &&
            line.find(':') > line.find(' ')) {
            inside = start <= at && at < end;
        } else if (inside && line.starts_with("VmFlags:")) {
            std::istringstream words(line.substr(8));
            std::set<std::string> flags;
            for (std::string flag; words >> flag;) flags.insert(flag);
            return flags;
        }
    }
    return std::nullopt;
}

bool dumped(const void* address) {
    const auto flags = vm_flags_at(address);
    if (!flags) ADD_FAILURE() << "no mapping in /proc/self/smaps holds " << address;
    return flags && !flags->contains("dd");
}

class SecretPages : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::ifstream("/proc/self/smaps")) GTEST_SKIP() << "/proc/self/smaps is not readable here";
        // The control: an ordinary heap buffer is dumped, so the reader
        // above finds mappings and tells the two apart.
        const Bytes ordinary(4096, 1);
        if (!vm_flags_at(ordinary.data())) GTEST_SKIP() << "smaps lists no VmFlags here";
        ASSERT_TRUE(dumped(ordinary.data()));
    }
};

TEST_F(SecretPages, BuffersOfEverySizeAreLeftOutOfCoreDumps) {
    for (const std::size_t size : {1U, 32U, 1217U, 4096U, 4097U, 1U << 20U}) {
        SecretBytes secret(size);
        EXPECT_FALSE(dumped(secret.data())) << size;
        EXPECT_FALSE(dumped(secret.data() + size - 1)) << size;
    }
}

TEST_F(SecretPages, StayMarkedThroughGrowthAndMoves) {
    SecretBytes secret(as_bytes("a private key"));
    secret.resize(64 * 1024);  // past its capacity: new storage, the old wiped and freed
    EXPECT_FALSE(dumped(secret.data()));
    EXPECT_FALSE(dumped(secret.data() + secret.size() - 1));
    const SecretBytes moved(std::move(secret));
    EXPECT_FALSE(dumped(moved.data()));
    EXPECT_EQ(moved[0], 'a');
}

TEST_F(SecretPages, HoldTheDerOfADecodedPrivateKey) {
    const std::string pem = test::read_fixture("destination.key.pem");
    auto der = pem::decode_strict(pem, "PRIVATE KEY");
    ASSERT_TRUE(der.has_value()) << der.error();
    ASSERT_GT(der->size(), 1000U);
    EXPECT_FALSE(dumped(der->data()));
    EXPECT_FALSE(dumped(der->data() + der->size() - 1));
}

}  // namespace
}  // namespace vesk
