// The issuer's common name to authority code, on texts no certificate
// fixture carries: malformed UTF-8 and the case mappings at the edges.
#include "cert/issuer_name.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::cert::detail {
namespace {

TEST(IssuerName, KeywordsAfterFullLowerCasing) {
    const struct {
        const char* name;
        std::string text;
        int code;
    } cases[] = {
        {"upper case ASCII", "AC SERPRO RFB", 1},
        {"first keyword in the list wins", "Soluti and Certisign", 2},
        {"keyword across a 16-byte block", "0123456789abcdeSERASA", 4},
        {"Latin-1 capital", "CAIXA \u00C9", 5},
        {"dotted capital I ends the word", "SOLUT\u0130", 7},
        {"dotted capital I inside the word", "VAL\u0130D", 0},
        {"Cyrillic and Greek look-alikes match nothing", "\u0421\u0395RASA", 0},
        {"no keyword", "Autoridade Certificadora Raiz", 0},
        {"empty", "", 0},
        {"malformed UTF-8 before a keyword", "\xFF serpro", 0},
        {"malformed UTF-8 after a keyword", "serpro \xC0\x80", 0},
        {"cut-short sequence", "serpro \xE2\x82", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(issuer_from_common_name(as_bytes(c.text)).to_byte(), c.code);
    }
}

}  // namespace
}  // namespace vesk::cert::detail
