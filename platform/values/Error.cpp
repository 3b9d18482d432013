/*
 * Builds errors from a domain, a code, a dictionary of details and an optional underlying error,
 * and turns them into text or compares them. Underlying errors form a chain, which both
 * description() and the comparison follow by recursion.
 */
#include "platform/values/Error.h"

#include <cstring>

namespace platform {

// Anything but a dictionary is replaced by an empty one, so the other methods can treat userInfo_
// as a dictionary.
Error::Error(std::string domain, int64_t code, Value userInfo,
             std::shared_ptr<const Error> underlying)
    : domain_(std::move(domain)),
      code_(code),
      userInfo_(userInfo.isDictionary() ? std::move(userInfo) : Value(Dictionary{})),
      underlying_(std::move(underlying)) {}

Error Error::posix(int errnum) {
    char buffer[256];
    // GNU strerror_r answers a pointer that may or may not be `buffer`.
    const char* text = strerror_r(errnum, buffer, sizeof buffer);
    return Error(NSPOSIXErrorDomain, errnum, Dictionary{{NSLocalizedDescriptionKey, text}});
}

Error Error::cocoa(int64_t code, std::string description, int posixCause) {
    std::shared_ptr<const Error> underlying;
    // A posixCause of 0 means no cause, and the error then has no underlying one.
    if (posixCause != 0) underlying = std::make_shared<const Error>(posix(posixCause));
    return Error(NSCocoaErrorDomain, code,
                 Dictionary{{NSLocalizedDescriptionKey, std::move(description)}},
                 std::move(underlying));
}

std::string Error::localizedDescription() const {
    const Value* description = userInfo_.find(NSLocalizedDescriptionKey);
    if (description && description->isString()) return description->asString();
    // Used when the description is missing or is not a string. Domain "Sample" with code 5 ends in
    // "(Sample error 5.)".
    return "The operation couldn\u2019t be completed. (" + domain_ + " error " +
           std::to_string(code_) + ".)";
}

std::string Error::localizedFailureReason() const {
    return userInfo_[NSLocalizedFailureReasonKey].asString();
}

std::string Error::description() const {
    std::string text = "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" +
                       localizedDescription() + "\"";
    if (userInfo_.count() > 0 || underlying_) {
        text += " UserInfo={";
        bool first = true;
        for (const auto& [key, value] : userInfo_.asDictionary()) {
            if (!first) text += ", ";
            first = false;
            text += key + "=" + value.description();
        }
        // The underlying error is kept outside the dictionary, so it is added here as if it were
        // the last entry. When the dictionary is empty, `first` is still true and no comma
        // precedes it.
        if (underlying_) {
            if (!first) text += ", ";
            text += std::string(NSUnderlyingErrorKey) + "=" + underlying_->description();
        }
        text += "}";
    }
    return text;
}

void Error::setUserInfoValue(const std::string& key, Value value) {
    if (value.isNull())
        userInfo_.remove(key);
    else
        userInfo_.set(key, std::move(value));
}

bool operator==(const Error& a, const Error& b) {
    if (a.domain_ != b.domain_ || a.code_ != b.code_ || !(a.userInfo_ == b.userInfo_)) return false;
    // Two absent causes are equal, one absent and one present are not; past this line both
    // pointers can be dereferenced. The causes are compared by content, not by address.
    if (!a.underlying_ || !b.underlying_) return !a.underlying_ && !b.underlying_;
    return *a.underlying_ == *b.underlying_;
}

}  // namespace platform
