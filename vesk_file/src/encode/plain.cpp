/*
 * Passes bytes through unchanged, whether appended to a buffer, copied into a span of equal size
 * or handed on as a Payload.
 */
#include "vesk_file/encode.hpp"

#include <algorithm>
#include <utility>

#include "util/payload.hpp"

namespace vesk::encode {

namespace {

// Both directions: the bytes as they are.
Result<void> pass_through(ByteView data, Bytes& out) {
    out.insert(out.end(), data.begin(), data.end());
    return {};
}

}  // namespace

Result<void> Plain::encode(ByteView data, Bytes& out) const { return pass_through(data, out); }

Result<void> Plain::decode(ByteView data, Bytes& out) const { return pass_through(data, out); }

Result<void> Plain::encode_into(ByteView data, std::span<std::uint8_t> out) const {
    // std::copy checks no bounds, so the sizes must match first: 3 bytes for a 4-byte span fail
    // with nothing written.
    if (data.size() != out.size()) return fail(kOutputSizeMismatch);
    std::copy(data.begin(), data.end(), out.begin());
    return {};
}

Result<Payload> Plain::encode(Payload data) const { return data; }

Result<void> Plain::decode_to(Payload data, OutputSink& out) const {
    std::move(data).write_to(out);
    return {};
}

}  // namespace vesk::encode
