/*
 * Passes bytes through unchanged in both directions: views are appended to the caller's buffer,
 * and a Payload is handed back as the result.
 */
#include "vesk_file/compress.hpp"

#include "util/payload.hpp"

namespace vesk::compress {

namespace {

// Both directions: the bytes as they are.
Result<void> pass_through(ByteView data, Bytes& out) {
    // Appends, so whatever `out` already holds stays in front.
    out.insert(out.end(), data.begin(), data.end());
    return {};
}

}  // namespace

Result<void> Plain::compress(ByteView data, Bytes& out) const { return pass_through(data, out); }

Result<void> Plain::decompress(ByteView data, Bytes& out) const { return pass_through(data, out); }

Result<Payload> Plain::compress(Payload data) const { return data; }

}  // namespace vesk::compress
