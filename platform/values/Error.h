// Stands in for NSError: a domain, a code and a user-info dictionary, with the underlying
// error kept beside it. A plain value type, cheap to copy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/values/Value.h"

namespace platform {

inline constexpr char NSCocoaErrorDomain[] = "NSCocoaErrorDomain";
inline constexpr char NSPOSIXErrorDomain[] = "NSPOSIXErrorDomain";

inline constexpr char NSLocalizedDescriptionKey[] = "NSLocalizedDescription";
inline constexpr char NSLocalizedFailureReasonKey[] = "NSLocalizedFailureReason";
inline constexpr char NSUnderlyingErrorKey[] = "NSUnderlyingError";
inline constexpr char NSFilePathErrorKey[] = "NSFilePath";

// The NSCocoaErrorDomain codes this layer reports.
enum CocoaErrorCode : int64_t {
    NSFileReadUnknownError = 256,
    NSFileReadNoPermissionError = 257,
    NSFileReadCorruptFileError = 259,
    NSFileReadNoSuchFileError = 260,
    NSFileReadTooLargeError = 263,
    NSFileWriteUnknownError = 512,
    NSFileWriteNoPermissionError = 513,
    NSFileWriteOutOfSpaceError = 640,
    NSPropertyListReadCorruptError = 3840,
    NSPropertyListWriteInvalidError = 3851,
};

class Error {
  public:
    // An empty error: no domain, code 0.
    Error() = default;
    Error(std::string domain, int64_t code, Value userInfo = {},
          std::shared_ptr<const Error> underlying = nullptr);

    // NSPOSIXErrorDomain, code `errnum`, description from strerror.
    static Error posix(int errnum);
    // NSCocoaErrorDomain with a description and, when given, the POSIX cause beneath it.
    static Error cocoa(int64_t code, std::string description, int posixCause = 0);

    const std::string& domain() const { return domain_; }
    int64_t code() const { return code_; }
    // A dictionary (possibly empty); never holds the underlying error itself.
    const Value& userInfo() const { return userInfo_; }
    const std::shared_ptr<const Error>& underlyingError() const { return underlying_; }

    // The user info's NSLocalizedDescription, else Foundation's generic sentence naming
    // the domain and code.
    std::string localizedDescription() const;
    // The user info's NSLocalizedFailureReason, or empty.
    std::string localizedFailureReason() const;
    // Domain, code, user info and underlying errors, for logs.
    std::string description() const;

    bool isEmpty() const { return domain_.empty() && code_ == 0; }

    void setUserInfoValue(const std::string& key, Value value);
    void setUnderlyingError(std::shared_ptr<const Error> underlying) {
        underlying_ = std::move(underlying);
    }

    friend bool operator==(const Error& a, const Error& b);

  private:
    std::string domain_;
    int64_t code_ = 0;
    Value userInfo_ = Value(Dictionary{});
    std::shared_ptr<const Error> underlying_;
};

}  // namespace platform
