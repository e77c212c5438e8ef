#pragma once
// The EME-PKCS1-v1_5 padding check of RSA decryption, in a unit of its own
// so that the constant-time test links the very code the library runs.

#include <cstddef>
#include <cstdint>
#include <span>

#include "vesk_file/util/bytes.hpp"

namespace vesk::ciphers::detail {

inline constexpr std::size_t kPkcs1Overhead = 11;  // 00 02, 8 padding bytes, 00
inline constexpr std::size_t kMinPaddingEnd = 10;  // first index a separator may take

// The index of the 00 that ends the padding of the EME-PKCS1-v1_5 block
// `em` (00 02, at least 8 non-zero bytes, 00, message), or 0 when the block
// is malformed. `em` must be at least kPkcs1Overhead bytes. Every byte is
// read and every condition folded into one mask, with no branch and no
// address that depends on the block, so neither the result nor the time says
// which condition failed.
std::size_t pkcs1_type2_separator(ByteView em) noexcept;

// Implicit rejection: writes to `out` the first out.size() bytes of the
// message of the EME-PKCS1-v1_5 block `em` when the block is well formed and
// its message is at least that long, and `fallback` (out.size() bytes)
// otherwise. `em` must be at least kPkcs1Overhead + out.size() bytes; it is
// used as scratch space and left scrambled. The choice is made with masks:
// no branch and no address depends on the block, so the time is the same
// whichever way it goes.
void pkcs1_type2_take(std::span<std::uint8_t> em, ByteView fallback,
                      std::span<std::uint8_t> out) noexcept;

}  // namespace vesk::ciphers::detail
