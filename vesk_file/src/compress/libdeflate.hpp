#pragma once
// One owner type per libdeflate handle, as util/openssl.hpp does for OpenSSL.

#include <memory>

#include <libdeflate.h>

namespace vesk::deflate {

template <class T>
struct Deleter;

template <>
struct Deleter<libdeflate_compressor> {
    void operator()(libdeflate_compressor* p) const noexcept { libdeflate_free_compressor(p); }
};

template <>
struct Deleter<libdeflate_decompressor> {
    void operator()(libdeflate_decompressor* p) const noexcept { libdeflate_free_decompressor(p); }
};

template <class T>
using Owned = std::unique_ptr<T, Deleter<T>>;

}  // namespace vesk::deflate
