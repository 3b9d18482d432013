// The server side of security type 18 for the scripted server: OpenSSL with anonymous
// Diffie-Hellman suites at security level 0, at most TLS 1.2. After a successful handshake
// the script's reads and writes go through TLS (expectations then see the plain bytes).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/ScriptedServer.h"

namespace testsupport {

enum class TlsServerVariant {
    // Every anonymous DH and ECDH suite, TLS 1.0 to 1.2.
    Anonymous,
    // Anonymous suites, but TLS 1.0 only.
    Tls10Only,
    // TLS 1.2 with anonymous suites a client of type 18 does not offer.
    NoSharedSuite,
};

// What the server saw of the client's handshake.
class TlsServerReport {
  public:
    // The suites of the client's hello (IANA numbers), without signalling values.
    std::vector<uint16_t> offeredSuites() const;
    // The hello's protocol version (0x0303 for TLS 1.2).
    uint16_t helloVersion() const;
    // Empty unless the handshake completed: "TLSv1.2", "ADH-AES128-SHA256".
    std::string protocol() const;
    std::string cipher() const;

    void recordHello(std::vector<uint16_t> suites, uint16_t version);
    void recordOutcome(std::string protocol, std::string cipher);

  private:
    mutable std::mutex mutex_;
    std::vector<uint16_t> offeredSuites_;
    uint16_t helloVersion_ = 0;
    std::string protocol_;
    std::string cipher_;
};

// A step: the TLS handshake as the server; it passes when the handshake completes, and the
// connection's channel becomes the TLS session.
ScriptedServer& startTls(ScriptedServer& server,
                         TlsServerVariant variant = TlsServerVariant::Anonymous,
                         std::shared_ptr<TlsServerReport> report = nullptr);
// A step: the handshake as the server, which must fail (the script goes on over the plain
// socket).
ScriptedServer& refuseTls(ScriptedServer& server, TlsServerVariant variant,
                          std::shared_ptr<TlsServerReport> report = nullptr);

}  // namespace testsupport
