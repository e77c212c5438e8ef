#pragma once

#include "vesk_file/ciphers/rsa.hpp"

namespace vesk::ciphers {

// Loads an RSA private key from its PEM text: "Chave não está em UTF-8: ..."
// for text that is not UTF-8, "Chave inválida: ..." for anything else.
Result<RsaPrivate> load_key(ByteView pem);

}  // namespace vesk::ciphers
