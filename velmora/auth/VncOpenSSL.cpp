#include "velmora/auth/VncOpenSSL.h"

#include <mutex>

#include "platform/library/DynamicLibrary.h"
#include "velmora/auth/VncOpenSSLFunctions.h"
#include "velmora/wire/VncLog.h"

namespace velmora {

namespace {

VncOpenSSLFunctions functions;
bool loaded = false;

}  // namespace

bool VncOpenSSLInitialise() {
    static std::once_flag once;
    std::call_once(once, [] {
        // libssl's handle finds libcrypto's functions too: it depends on it.
        platform::DynamicLibrary library("libssl.so.3");
#define VNC_OPENSSL_BIND(name) library.bind(functions.name, #name);
        VNC_OPENSSL_FUNCTIONS(VNC_OPENSSL_BIND)
#undef VNC_OPENSSL_BIND
        if (!library.allBound()) {
            VncLog(3, "OpenSSL could not be loaded: %s", library.error().c_str());
            return;
        }
        // The first initialisation decides about the clean-up at exit; a host that
        // initialised OpenSSL before keeps its own choice.
        functions.OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
        loaded = true;
    });
    return loaded;
}

const VncOpenSSLFunctions& VncOpenSSL() {
    return functions;
}

}  // namespace velmora
