// The TLS route of the security exchange: a type that the server offers only inside TLS
// (security type 18) is negotiated again after the TLS handshake, over the encrypted
// stream, which stays installed for the rest of the session.
#include <algorithm>

#include "velmora/auth/VncTLSClientStreamEncoder.h"
#include "velmora/session/VncClient.h"
#include "velmora/wire/VncReader.h"
#include "velmora/wire/VncWriter.h"

namespace velmora {

int VncClient::_performTlsRoute(uint64_t type, platform::Value& reason) {
    auto r = reader();
    auto w = writer();
    if (!r || !w) return kVncErrorCodeCouldNotReadFromSocket;
    const uint8_t tls = kVncSecurityTypeTLS;
    if (!writeMessage({&tls, 1})) return kVncErrorCodeCouldNotWriteToSocket;

    auto encoder = std::make_shared<VncTLSClientStreamEncoder>();
    if (!encoder->connectBlocking(r, w)) {
        reason = platform::Value("the TLS handshake failed");
        return kVncErrorCodeCouldNotWriteToSocket;
    }
    w->setEncoder(encoder);
    r->setEncoder(encoder);
    // A session that ended during the handshake closed its writer before the encoder was
    // there to be closed with it.
    if (state() > kVncStateReserved) {
        encoder->close();
        return kVncErrorCodeCouldNotReadFromSocket;
    }

    int status = _readSecurityTypes(reason);
    if (status != kVncErrorCodeNoError) return status;
    const auto inner = supportedAuthentications();
    if (std::find(inner.begin(), inner.end(), type) == inner.end())
        return kVncErrorCodeAuthTypeUnsupportedByServer;
    return kVncErrorCodeNoError;
}

}  // namespace velmora
