#include "velmora/auth/VncOpenSSL.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <mutex>

namespace velmora {

void VncOpenSSLInitialise() {
    static std::once_flag once;
    // The first initialisation decides about the clean-up at exit; a host that initialised
    // OpenSSL before keeps its own choice.
    std::call_once(once, [] { OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr); });
}

}  // namespace velmora
