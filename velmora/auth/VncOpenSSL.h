// OpenSSL as the library uses it: initialised once, before any other use, without
// OpenSSL's clean-up at process exit. A session's queues may still be closing a TLS stream
// or reading through it while the host process exits; OpenSSL torn down under them would
// crash the exit.
#pragma once

namespace velmora {

void VncOpenSSLInitialise();

}  // namespace velmora
