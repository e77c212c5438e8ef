#pragma once
// Loaded identities, kept between calls.
//
// A batch protects or restores many files between the same few parties, and
// loading a party is most of a small file's cost: decoding the certificate
// and its public key, checking the private key, and setting up the key's
// blinding for its first private operation. The cache keeps the last few
// loaded certificates and private keys, keyed by their exact text: a text is
// found by its SHA-256 and then matched byte for byte, in constant time, so
// a cached key's text cannot be guessed through timing. A text matches only
// itself, so the cache changes no result and no message, only the time; a
// failed load is never kept.
//
// Private keys and their texts are wiped when they leave the cache: on
// eviction (least recently used first), on clear() and at exit.
// VESK_IDENTITY_CACHE=0 in the environment when the process first loads an
// identity turns the cache off: every call loads afresh. Any other value
// turns it off as well (vesk refuses one). Safe to use from
// several threads; the returned objects are immutable and stay valid while
// held, even after eviction.

#include <cstddef>
#include <memory>

#include "vesk_file/cert.hpp"
#include "vesk_file/ciphers/rsa.hpp"
#include "vesk_file/util/bytes.hpp"
#include "vesk_file/util/result.hpp"

namespace vesk::identities {

using CertHandle = std::shared_ptr<const cert::LoadedCert>;
using KeyHandle = std::shared_ptr<const ciphers::RsaPrivate>;

// How many certificates, and separately how many private keys, are kept.
inline constexpr std::size_t kCapacity = 8;

// cert::load_cert_and_key(pem), from the cache when the same text loaded before.
Result<CertHandle> certificate(ByteView pem);

// ciphers::load_key(pem), from the cache when the same text loaded before.
Result<KeyHandle> private_key(ByteView pem);

// Drops every entry; held handles stay valid.
void clear() noexcept;

// Whether the cache is in use in this process.
bool enabled() noexcept;

}  // namespace vesk::identities
