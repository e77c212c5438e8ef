// Linked only into the binaries built with VESK_STATIC_DEPS, whose libcrypto
// is a private, hidden copy. Such a copy must not read the OpenSSL
// configuration of the machine it runs on: the path compiled into it is the
// build machine's, and another system's file (or OPENSSL_CONF) may load
// provider modules built for another libcrypto, or activate providers that
// leave out the default one, and so break or change every call. The core uses
// the built-in default provider alone. In a build against the system's shared
// libcrypto this file is absent: that library is the interpreter's too, and
// its configuration is the system's business.
#include <openssl/crypto.h>

namespace {

// Runs when the binary is loaded, before any OpenSSL call of the core. A
// failure (out of memory) leaves nothing to undo: the core's first call into
// OpenSSL then fails and reports it.
[[gnu::constructor]] void skip_machine_openssl_config() {
    static_cast<void>(OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, /*settings=*/nullptr));
}

}  // namespace
