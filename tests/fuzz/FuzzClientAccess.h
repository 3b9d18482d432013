// What the harnesses reach inside a client: its reader and transport, its queues, its
// keyboard tables.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "velmora/input/VncKeyboardMapping.h"
#include "velmora/session/VncClient.h"

namespace velmora {

class VncClientTestAccess {
  public:
    static std::shared_ptr<VncReader> reader(VncClient& c) { return c.reader(); }
    static std::weak_ptr<VncTransport> transport(VncClient& c) {
        std::lock_guard lock(c.transportMutex_);
        return c.transport_;
    }
    static std::shared_ptr<platform::DispatchQueue> sessionQueue(VncClient& c) {
        return c.sessionQueue_;
    }
    static std::shared_ptr<platform::DispatchQueue> sendQueue(VncClient& c) { return c.sendQueue_; }
    static std::shared_ptr<platform::DispatchQueue> mouseQueue(VncClient& c) {
        return c.mouseQueue_;
    }
    static void setKeyboardMapping(VncClient& c, std::shared_ptr<VncKeyboardMapping> mapping) {
        c.keyboardMapping_ = std::move(mapping);
    }
    // Types a key sequence for a server of `platform` ("mac" or "win").
    static void sendKeySequence(VncClient& c, const platform::Array& sequence,
                                const std::string& locale, const std::string& platform) {
        int presses = 0, steps = 0;
        c.sendKeySequence(sequence, locale, platform, 0, presses, steps);
    }
};

}  // namespace velmora
