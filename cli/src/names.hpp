#pragma once
// Names as vesk shows them on a terminal and in its messages. A file name
// may hold any byte but '/' and NUL, escape sequences included: shown raw, a
// name could retitle the terminal or erase the line that reports it. Raw
// names go only to the NUL-separated --results.

#include <string>
#include <string_view>

namespace vesk::cli {

// `name` as it may go to a terminal. A name whose characters are all
// printable UTF-8 is shown as it is, spaces and shell characters included,
// so ordinary names read as they always did. Any other name is quoted as
// `ls --quoting-style=shell-escape` quotes it, so it can be pasted into a
// shell:
//   - the name goes in single quotes, and a ' in it is written '\'';
//   - each run of bytes that may not be shown (C0 controls, DEL, the C1
//     controls U+0080..U+009F, and every byte that is not part of valid
//     UTF-8: overlong forms, surrogates and code points above U+10FFFF
//     included) closes the quotes and is written $'...', with \a \b \t \n
//     \v \f \r for those controls and \ooo (three octal digits) for every
//     other byte; the quotes reopen when more follows;
//   - a name that starts with such a byte starts with '' as ls writes it.
// Examples: "x\r\e[K" is shown 'x'$'\r\033''[K', "\xff" is shown ''$'\377'.
std::string shown(std::string_view name);

// `text`, a message that may hold names, with every byte that may not be
// shown written as $'...' in place, as in shown(). Line breaks stay when
// `keep_lines` (a message with a hint has two lines).
std::string printable(std::string_view text, bool keep_lines);

// Whether `text` is valid UTF-8 by the rules above (controls allowed).
bool is_utf8(std::string_view text);

}  // namespace vesk::cli
