// Stands in for NSNotification: a name, the object that sent it and a user-info dictionary.
#pragma once

#include <string>

#include "platform/values/Value.h"

namespace platform {

struct Notification {
    std::string name;
    // The sender ("object" in Foundation), compared by address only; may be null.
    const void* sender = nullptr;
    // A dictionary, or null when the notification carries none.
    Value userInfo;
};

}  // namespace platform
