#pragma once

#include "vesk_file/util/bytes.hpp"
#include "vesk_file/util/result.hpp"

namespace vesk::utf8 {

// Checks that `data` is well-formed UTF-8 (no overlong forms, no encoded
// surrogates, nothing above U+10FFFF, nothing cut short). On the first fault
// the message is "invalid utf-8 sequence of {n} bytes from index {i}" (n the
// length of the maximal subpart) or "incomplete utf-8 byte sequence from
// index {i}" when the data ends inside a sequence.
Result<void> validate(ByteView data);

}  // namespace vesk::utf8
