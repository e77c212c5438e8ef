#pragma once
// SHA-256 (FIPS 180-4) over data fed a piece at a time, so a caller can hash
// each piece of a large buffer while that piece is in cache for other work.

#include <array>
#include <cstdint>

#include "vesk_file/util/bytes.hpp"
#include "vesk_file/util/openssl.hpp"
#include "vesk_file/util/result.hpp"

namespace vesk::ciphers {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
public:
    // A hash of nothing yet. Throws std::bad_alloc when no context can be made.
    Sha256();

    // Adds `data`, of any size. A failure of the library is kept for finish().
    void update(ByteView data) noexcept;

    // The digest of everything added, or "internal error" when any step failed.
    // Call once.
    Result<Sha256Digest> finish();

    // The digest of `data` in one call.
    static Result<Sha256Digest> of(ByteView data);

private:
    ossl::Owned<EVP_MD_CTX> ctx_;
    bool ok_ = false;
};

// The SHA-256 algorithm, fetched once for the process; null when unavailable.
const EVP_MD* sha256_md() noexcept;

}  // namespace vesk::ciphers
