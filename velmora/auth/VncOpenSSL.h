// OpenSSL as the library uses it: loaded and initialised once, before any other use, without
// OpenSSL's clean-up at process exit. A session's queues may still be closing a TLS stream
// or reading through it while the host process exits; OpenSSL torn down under them would
// crash the exit.
#pragma once

namespace velmora {

// Loads libssl and libcrypto the first time; false (and logged) when they or a function the
// library calls are missing, and then every authentication that needs them fails.
bool VncOpenSSLInitialise();

}  // namespace velmora
