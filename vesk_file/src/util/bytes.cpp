#include "vesk_file/util/bytes.hpp"

#include <openssl/crypto.h>

namespace vesk {

void secure_wipe(void* data, std::size_t size) noexcept { OPENSSL_cleanse(data, size); }

void reserve_bytes(Bytes& bytes, std::size_t capacity) {
    if (capacity > bytes.capacity()) bytes.reserve(capacity);
}

}  // namespace vesk
