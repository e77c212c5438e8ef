#pragma once
// Helpers shared by the C++ tests.

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vesk::test {

// The path of tests/fixtures/<name>.
inline std::string fixture_path(const std::string& name) {
    return std::string(VESK_FIXTURES_DIR) + "/" + name;
}

// The contents of tests/fixtures/<name>. A fixture that cannot be opened
// throws, which fails the test that asked for it (or, before main, stops the
// whole run) with the path in the message.
inline std::string read_fixture(const std::string& name) {
    std::ifstream in(fixture_path(name), std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture " + fixture_path(name));
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

}  // namespace vesk::test
