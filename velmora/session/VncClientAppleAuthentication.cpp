// Apple's Diffie-Hellman security types 30 and 32, and the session key they leave for
// Apple's encrypted input.
#include "velmora/auth/VncAuthentication.h"
#include "velmora/session/VncClient.h"
#include "velmora/session/VncClientSupport.h"
#include "velmora/wire/VncReader.h"
#include "velmora/wire/VncWriter.h"

namespace velmora {

int VncClient::_performAppleDHAuthentication(uint64_t type,
                                             const platform::Dictionary& credentials) {
    (void)type;  // the guest type runs the same exchange, with the host's empty credentials
    auto r = reader();
    auto w = writer();
    if (!r || !w) return kVncErrorCodeCouldNotReadFromSocket;
    VncAESKey key{};
    int status =
        VncAuthenticationPerformAppleDH(*r, *w, credential(credentials, kVncCredentialsUsername),
                                        credential(credentials, kVncCredentialsPassword), key);
    if (status != kVncErrorCodeNoError) return status;
    std::lock_guard lock(propertiesMutex_);
    AESKey_ = key;
    return kVncErrorCodeNoError;
}

VncAESKey VncClient::AESKey() const {
    std::lock_guard lock(propertiesMutex_);
    return AESKey_;
}

}  // namespace velmora
