/*
 * Computes SHA-256 through OpenSSL's EVP interface, in one call or piecewise. A failure in the
 * constructor or an update is held in ok_ and surfaces only when finish returns its error.
 */
#include "vesk_file/ciphers/sha256.hpp"

#include <algorithm>
#include <new>

#include "vesk_file/ciphers/rsa.hpp"

namespace vesk::ciphers {

namespace {
// EVP takes the length as size_t, but bounded pieces keep any one call short.
constexpr std::size_t kPiece = std::size_t{1} << 30;
}  // namespace

const EVP_MD* sha256_md() noexcept {
    // Initialised once, even under concurrent first calls; a failed fetch is kept as null too and
    // not retried.
    static const ossl::Owned<EVP_MD> md = [] {
        ossl::Owned<EVP_MD> fetched(EVP_MD_fetch(nullptr, "SHA2-256", nullptr));
        if (!fetched) ossl::clear_errors();
        return fetched;
    }();
    return md.get();
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) {
        ossl::clear_errors();
        throw std::bad_alloc();
    }
    const EVP_MD* md = sha256_md();
    ok_ = md != nullptr && EVP_DigestInit_ex2(ctx_.get(), md, /*params=*/nullptr) > 0;
    if (!ok_) ossl::clear_errors();
}

void Sha256::update(ByteView data) noexcept {
    // Empty data makes no call. With 2.5 GiB, the pieces are 1, 1 and 0.5 GiB; a failed piece ends
    // the loop.
    for (std::size_t at = 0; ok_ && at < data.size(); at += kPiece) {
        const std::size_t piece = std::min(kPiece, data.size() - at);
        ok_ = EVP_DigestUpdate(ctx_.get(), data.data() + at, piece) > 0;
        if (!ok_) ossl::clear_errors();
    }
}

Result<Sha256Digest> Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    // The short circuit keeps a failed context from being finalised.
    ok_ = ok_ && EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length) > 0 &&
          length == digest.size();
    if (!ok_) {
        ossl::clear_errors();
        return fail(kInternalError);
    }
    return digest;
}

Result<Sha256Digest> Sha256::of(ByteView data) {
    Sha256 hash;
    hash.update(data);
    return hash.finish();
}

}  // namespace vesk::ciphers
