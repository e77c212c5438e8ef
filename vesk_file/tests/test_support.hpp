#pragma once
// Helpers shared by the C++ tests.

#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "util/pem.hpp"
#include "vesk_file/actions.hpp"
#include "vesk_file/util/bytes.hpp"

namespace vesk::actions {

// A failure as the tests show it: its message, which names its step.
inline std::ostream& operator<<(std::ostream& out, const Failure& failure) {
    return out << failure.message;
}

}  // namespace vesk::actions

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

// The DER bytes of a PEM text's first block; throws when there are none.
inline Bytes der_of(const std::string& pem_text) {
    auto der = pem::read_lenient(as_bytes(pem_text));
    if (!der) throw std::runtime_error("not a PEM text: " + der.error());
    return std::move(*der);
}

// `der` as an RFC 7468 block: base64 in lines of 64 characters.
inline std::string pem_block(std::string_view label, ByteView der) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string body;
    for (std::size_t i = 0; i < der.size(); i += 3) {
        const std::size_t n = der.size() - i < 3 ? der.size() - i : 3;
        std::uint32_t group = static_cast<std::uint32_t>(der[i]) << 16;
        if (n > 1) group |= static_cast<std::uint32_t>(der[i + 1]) << 8;
        if (n > 2) group |= der[i + 2];
        body += kAlphabet[(group >> 18) & 63];
        body += kAlphabet[(group >> 12) & 63];
        body += n > 1 ? kAlphabet[(group >> 6) & 63] : '=';
        body += n > 2 ? kAlphabet[group & 63] : '=';
    }
    std::string text = "-----BEGIN " + std::string(label) + "-----\n";
    for (std::size_t i = 0; i < body.size(); i += 64) text += body.substr(i, 64) + "\n";
    return text + "-----END " + std::string(label) + "-----\n";
}

// A party of the fixtures: its certificate and private key as PEM texts.
struct Identity {
    std::string cert;
    std::string key;
};

inline const Identity& origin() {
    static const Identity id{read_fixture("origin.crt.pem"), read_fixture("origin.key.pem")};
    return id;
}
inline const Identity& destination() {
    static const Identity id{read_fixture("destination.crt.pem"), read_fixture("destination.key.pem")};
    return id;
}
inline const Identity& other() {
    static const Identity id{read_fixture("other.crt.pem"), read_fixture("other.key.pem")};
    return id;
}
// A 1024-bit party: its wrapped key and its signature do not fit the header.
inline const Identity& small() {
    static const Identity id{read_fixture("rsa1024.crt.pem"), read_fixture("rsa1024.key.pem")};
    return id;
}

}  // namespace vesk::test
