/*
 * Turns a numeric status code into its name and, with the host's text for that name, into an error
 * object. Names come from a table indexed by the code. The host's lookup is process-wide state
 * behind a mutex, and each error that has a name reads it afresh.
 */
#include "velmora/session/VncError.h"

#include <mutex>

namespace velmora {

namespace {

// The position is the code, so the order must match VncErrorCode: entry 8 is the name of code 8.
constexpr const char* kNames[] = {
    "kVncErrorCodeNoError",
    "kVncErrorCodeCouldNotReadFromSocket",
    "kVncErrorCodeCouldNotWriteToSocket",
    "kVncErrorCodeInvalidProtocolHandshake",
    "kVncErrorCodeInvalidProtocolVersion",
    "kVncErrorCodeCannotAcceptConnection",
    "kVncErrorCodeAuthTypeUnsupportedByFramework",
    "kVncErrorCodeAuthTypeUnsupportedByServer",
    "kVncErrorCodeAuthFailure",
    "kVncErrorCodeAuthTypeMissingCredentials",
    "kVncErrorCodeCryptoError",
    "kVncErrorCodeAlreadyClosed",
    "kVncErrorCodeInvalidMessageType",
    "kVncErrorCodeUnknownCodecType",
    "kVncErrorCodeStreamError",
    "kVncErrorCodeCodecError",
    "kVncErrorCodeRectOutOfBound",
};

std::mutex& providerMutex() {
    // Allocated once and not deleted, so an error built during static destruction still finds it.
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::function<std::string(const std::string&)>& provider() {
    static auto* installed = new std::function<std::string(const std::string&)>;
    return *installed;
}

}  // namespace

std::optional<std::string> VncErrorStringFromCode(int64_t code) {
    // With 17 names, 16 is the last valid index; -1 and 17 both give nothing.
    if (code < 0 || code >= static_cast<int64_t>(std::size(kNames))) return std::nullopt;
    return kNames[code];
}

platform::Error VncErrorFromStatusCode(int64_t code, const platform::Value& userInfo) {
    auto name = VncErrorStringFromCode(code);
    if (!name) return platform::Error(kVncErrorDomain, code, userInfo);
    platform::Value info =
        userInfo.isDictionary() ? userInfo : platform::Value(platform::Dictionary{});
    std::function<std::string(const std::string&)> lookup;
    {
        // Only the copy is made under the lock. The lookup runs after it is released, so it may
        // itself install another provider without deadlock.
        std::lock_guard lock(providerMutex());
        lookup = provider();
    }
    std::string description = lookup ? lookup(*name) : std::string();
    // As a missing localisation does: the key stands for its text.
    if (description.empty()) description = *name;
    info.set(platform::NSLocalizedDescriptionKey, description);
    return platform::Error(kVncErrorDomain, code, info);
}

void VncSetErrorDescriptionProvider(std::function<std::string(const std::string&)> lookup) {
    std::lock_guard lock(providerMutex());
    provider() = std::move(lookup);
}

}  // namespace velmora
