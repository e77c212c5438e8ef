#include "vesk_file/util/bytes.hpp"

#include <openssl/crypto.h>

namespace vesk {

void secure_wipe(void* data, std::size_t size) noexcept { OPENSSL_cleanse(data, size); }

}  // namespace vesk
