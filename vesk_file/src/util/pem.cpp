/*
 * Turns PEM text into the bytes it encodes, by two separate routes that share the marker strings,
 * the small text helpers and the base64 decoder. The lenient route searches for the markers
 * anywhere in the input, skips header lines and feeds the decoder one whitespace-free run at a
 * time. The strict route checks the opening line, then the closing line measured back from the
 * end, then each line between them. Both allocate room for the largest possible result first and
 * cut it to the size the decoder reports at the end.
 */
#include "util/pem.hpp"

#include <algorithm>
#include <string>

#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace vesk::pem {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::size_t kLineWidth = 64;

// Texts of the lenient reader.
constexpr std::string_view kMalformedFraming = "malformedframing";
constexpr std::string_view kMissingBeginTag = "missing BEGIN tag";
constexpr std::string_view kMissingEndTag = "missing END tag";
constexpr std::string_view kInvalidData = "invalid data: ";
constexpr std::string_view kInvalidHeader = "invalid header: ";
constexpr std::string_view kInvalidUtf8 = "invalid utf-8 value: ";

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

// Runs only on parts already cut out of the framing, so broken framing is reported before bad
// encoding, and bytes outside the block are not checked.
Result<void> check_utf8(std::string_view part) {
    VESK_TRY(utf8::validate(as_bytes(part)), kInvalidUtf8);
    return {};
}

std::string_view trim_blanks(std::string_view s) noexcept {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// A header line is "name: value" with a name of visible characters.
bool is_header(std::string_view line) noexcept {
    // The name may have blanks around it: "Name : x" gives "Name". A line starting with a colon
    // has an empty name and is refused.
    const std::string_view name = trim_blanks(line.substr(0, line.find(':')));
    if (name.empty()) return false;
    for (const char c : name) {
        if (c <= ' ' || c == 0x7F) return false;
    }
    return true;
}

// RFC 7468 labelchar: any visible ASCII character but "-".
bool is_labelchar(char c) noexcept {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x21 && u <= 0x7E && c != '-';
}

// Length of the line break at the start (or the end) of `s`: CRLF, CR or LF.
std::size_t leading_eol(std::string_view s) noexcept {
    // CRLF must be tested first: taken as a lone CR, it would leave the LF behind to count as
    // another, empty line.
    if (s.starts_with("\r\n")) return 2;
    return (s.starts_with('\r') || s.starts_with('\n')) ? 1 : 0;
}
std::size_t trailing_eol(std::string_view s) noexcept {
    if (s.ends_with("\r\n")) return 2;
    return (s.ends_with('\r') || s.ends_with('\n')) ? 1 : 0;
}

}  // namespace

Result<Bytes> read_lenient(ByteView bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());

    // Framing: BEGIN label, optional whitespace, data, END label.
    std::size_t pos = text.find(kBegin);
    if (pos == std::string_view::npos) return fail(kMalformedFraming);
    pos += kBegin.size();
    // The label runs to the next five dashes, so "-----BEGIN -----" frames correctly with an empty
    // label and fails later, as a missing tag.
    std::size_t stop = text.find(kDashes, pos);
    if (stop == std::string_view::npos) return fail(kMalformedFraming);
    const std::string_view begin_label = text.substr(pos, stop - pos);
    pos = stop + kDashes.size();
    while (pos < text.size() && is_space(text[pos])) ++pos;
    stop = text.find(kEnd, pos);
    if (stop == std::string_view::npos) return fail(kMalformedFraming);
    const std::string_view data = text.substr(pos, stop - pos);
    pos = stop + kEnd.size();
    stop = text.find(kDashes, pos);
    if (stop == std::string_view::npos) return fail(kMalformedFraming);
    const std::string_view end_label = text.substr(pos, stop - pos);

    VESK_TRY(check_utf8(begin_label));
    if (begin_label.empty()) return fail(kMissingBeginTag);
    VESK_TRY(check_utf8(end_label));
    if (end_label.empty()) return fail(kMissingEndTag);
    if (begin_label != end_label) {
        std::string message = "mismatching BEGIN (\"";
        message.append(begin_label).append("\") and END (\"").append(end_label).append("\") tags");
        return fail(message);
    }
    VESK_TRY(check_utf8(data));

    // Header lines first: each contains a colon, a line starting with a blank
    // continues the one before, and a blank line may close them.
    std::size_t body = 0;
    bool after_header = false;
    while (body < data.size()) {
        // The last line may have no LF: find then gives npos, the largest size, and min turns it
        // into data.size(). With next bounded as well, body never passes the end and data.size() -
        // body cannot wrap.
        const std::size_t eol = std::min(data.find('\n', body), data.size());
        const std::size_t next = std::min(eol + 1, data.size());
        std::string_view line = data.substr(body, eol - body);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Continuation lines are skipped before the colon test, so their text is free. Without a
        // header above it, such a line goes on to that test.
        if (after_header && !line.empty() && is_blank(line.front())) {
            body = next;
            continue;
        }
        // Base64 has no colon, so the first line without one starts the body. In "A: b", an empty
        // line, then "MIIB", the header moves body to 5, the empty line moves it to 6, and the
        // next line stops the loop.
        if (line.find(':') == std::string_view::npos) {
            if (after_header && trim_blanks(line).empty()) body = next;
            break;
        }
        if (!is_header(line)) return fail(kInvalidHeader, line);
        after_header = true;
        body = next;
    }

    Bytes out(base64::max_decoded_size(data.size() - body));
    base64::Decoder decoder(out);
    std::size_t k = body;
    while (k < data.size()) {
        while (k < data.size() && is_space(data[k])) ++k;
        std::size_t run = k;
        while (run < data.size() && !is_space(data[run])) ++run;
        // Whitespace at the end of the data leads to one last call with an empty run.
        VESK_TRY(decoder.update(data.substr(k, run - k)), kInvalidData);
        k = run;
    }
    VESK_ASSIGN_OR_RETURN(const std::size_t size, decoder.finish(), kInvalidData);
    out.resize(size);
    return out;
}

Result<SecretBytes> decode_strict(std::string_view text, std::string_view label) {
    // Pre-encapsulation boundary: "-----BEGIN " label "-----" and a line break,
    // label = [ labelchar *( ["-" / SP] labelchar ) ].
    if (!text.starts_with(kBegin)) return fail(kPreBoundary);
    std::size_t i = kBegin.size();
    const std::size_t label_start = i;
    if (i < text.size() && is_labelchar(text[i])) {
        ++i;
        while (i < text.size()) {
            // A "-" or space belongs to the label only when a labelchar follows. In "PRIVATE
            // KEY-----" the space is taken, but the dash after "KEY" is followed by another dash,
            // so the scan stops right at the closing dashes.
            if (is_labelchar(text[i])) {
                ++i;
            } else if ((text[i] == '-' || text[i] == ' ') && i + 1 < text.size() &&
                       is_labelchar(text[i + 1])) {
                i += 2;
            } else {
                break;
            }
        }
    }
    const std::string_view found_label = text.substr(label_start, i - label_start);
    if (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x80) return fail(kCharacterEncoding);
    if (text.substr(i, kDashes.size()) != kDashes) return fail(kTypeLabel);
    i += kDashes.size();
    const std::size_t begin_eol = leading_eol(text.substr(i));
    if (begin_eol == 0) return fail(kPreBoundary);
    // Compared only once the whole opening line has proved well formed, so a missing line break is
    // reported ahead of a wrong label.
    if (found_label != label) return fail(kTypeLabel);

    // The text ends with the post-encapsulation boundary and at most one line break.
    std::string_view rest = text.substr(i + begin_eol);
    // Only one break is removed; after a second one the text no longer ends in dashes and the next
    // test fails.
    rest.remove_suffix(trailing_eol(rest));
    if (!rest.ends_with(kDashes)) return fail(kPreBoundary);
    // For the label "PRIVATE KEY" this is 9 + 11 + 5 = 25 characters. The size test below must
    // come before the subtraction, which is unsigned.
    const std::size_t end_line = kEnd.size() + label.size() + kDashes.size();
    if (rest.size() < end_line) return fail(kPostBoundary);
    const std::string_view end = rest.substr(rest.size() - end_line);
    if (!end.starts_with(kEnd) || end.substr(kEnd.size(), label.size()) != label) {
        return fail(kPostBoundary);
    }
    const std::string_view body = rest.substr(0, rest.size() - end_line);
    if (body.empty()) return fail(kLength);
    // Puts the END marker on a line of its own, and guarantees that the line loop below finds a
    // break for every line.
    if (trailing_eol(body) == 0) return fail(kPostBoundary);

    // Encapsulated text: base64 lines only.
    if (body.find(':') != std::string_view::npos) return fail(kHeadersDisallowed);
    for (const char c : body) {
        if (static_cast<unsigned char>(c) >= 0x80) return fail(kCharacterEncoding);
    }
    SecretBytes out(base64::max_decoded_size(body.size()));
    base64::Decoder decoder(out.span());
    // Line lengths 64, 64, 20 pass; 64, 20, 64 fail at the third line, because the short one has
    // to be the last.
    bool short_line_seen = false;
    std::size_t pos = 0;
    while (pos < body.size()) {
        const std::size_t eol = body.find_first_of("\r\n", pos);  // body ends with one
        const std::string_view line = body.substr(pos, eol - pos);
        // Full lines of 64 characters, then at most one shorter, non-empty line.
        if (line.empty() || line.size() > kLineWidth || short_line_seen) return fail(kEncapsulatedText);
        short_line_seen = line.size() < kLineWidth;
        VESK_TRY(decoder.update(line), kBase64Error);
        // At least one character is a break here, so pos always moves on; CRLF counts as one
        // break.
        pos = eol + leading_eol(body.substr(eol));
    }
    VESK_ASSIGN_OR_RETURN(const std::size_t size, decoder.finish(), kBase64Error);
    out.resize(size);
    return out;
}

}  // namespace vesk::pem
