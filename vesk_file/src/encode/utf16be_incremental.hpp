#pragma once
// UTF-16BE in pieces, for files that are never whole in memory: the same
// conversions and the same messages as Utf16be::encode and Utf16be::decode
// over the whole text, given a piece at a time.

#include <cstddef>
#include <cstdint>

#include "vesk_file/util/bytes.hpp"
#include "vesk_file/util/result.hpp"

namespace vesk::encode::incremental {

// Encodes the UTF-8 `data` (the text from byte `offset` on) to UTF-16BE,
// appending to `out`, as far as it can be decided now, and returns how many
// bytes of `data` it took: at most three are left when a character or a
// fault's description needs bytes that follow; the caller puts them in front
// of the next piece. With `last` (nothing follows) it takes everything. A
// fault gives Utf16be::encode's message with the index in the whole text.
Result<std::size_t> encode_utf16be(ByteView data, bool last, std::uint64_t offset, Bytes& out);

// Decodes the UTF-16BE `data` to UTF-8, appending to `out`, and returns how
// many bytes it took: an odd byte and a high surrogate at the end are left
// for the next piece unless `last`. The whole text's length must be even
// (Utf16be::decode reports an odd one before anything else). A fault gives
// Utf16be::decode's message.
Result<std::size_t> decode_utf16be(ByteView data, bool last, Bytes& out);

}  // namespace vesk::encode::incremental
