// The library's error codes and error objects. A synchronous operation returns the code; a
// failure on the session queue becomes an error in "VncErrorDomain" with that code.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/values/Error.h"
#include "platform/values/Value.h"

namespace velmora {

inline constexpr char kVncErrorDomain[] = "VncErrorDomain";
// User-info key of a reason text (or the raw bytes of a reason that is not ASCII).
inline constexpr char kVncErrorReasonKey[] = "reason";

enum VncErrorCode : int64_t {
    kVncErrorCodeNoError = 0,
    kVncErrorCodeCouldNotReadFromSocket = 1,
    kVncErrorCodeCouldNotWriteToSocket = 2,
    kVncErrorCodeInvalidProtocolHandshake = 3,
    kVncErrorCodeInvalidProtocolVersion = 4,
    kVncErrorCodeCannotAcceptConnection = 5,
    kVncErrorCodeAuthTypeUnsupportedByFramework = 6,
    kVncErrorCodeAuthTypeUnsupportedByServer = 7,
    kVncErrorCodeAuthFailure = 8,
    kVncErrorCodeAuthTypeMissingCredentials = 9,
    kVncErrorCodeCryptoError = 10,
    kVncErrorCodeAlreadyClosed = 11,
    kVncErrorCodeInvalidMessageType = 12,
    kVncErrorCodeUnknownCodecType = 13,
    kVncErrorCodeStreamError = 14,
    kVncErrorCodeCodecError = 15,
    kVncErrorCodeRectOutOfBound = 16,
};

// The name of codes 0-16 ("kVncErrorCodeAuthFailure" …); nothing for any other code.
std::optional<std::string> VncErrorStringFromCode(int64_t code);

// An error of "VncErrorDomain" with `code`. A named code gets a copy of `userInfo` (a
// dictionary, or none) with its description set to the host's text for the name.
platform::Error VncErrorFromStatusCode(int64_t code, const platform::Value& userInfo = {});

// The host application supplies the localised texts of the error names; without one the
// description is the name itself.
void VncSetErrorDescriptionProvider(std::function<std::string(const std::string& name)> provider);

}  // namespace velmora
