#pragma once

#include <cstdint>
#include <span>

#include "vesk_file/util/result.hpp"

namespace vesk {

// Fills `out` from the operating system's cryptographic random source
// (getrandom, or /dev/urandom where that call is missing), in one request
// per call. Fails with a text naming the fault; never aborts.
Result<void> random_bytes(std::span<std::uint8_t> out);

}  // namespace vesk
