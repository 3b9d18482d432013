// What tests and fuzz harnesses reach inside a client: its reader, its queues, its keyboard
// tables, the transport's side of a connection (FuzzTransport), errors raised on its own
// queues and the pointer position it keeps. One definition for every program: VncClient
// befriends this one class.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "velmora/input/VncKeyboardMapping.h"
#include "velmora/session/VncClient.h"
#include "velmora/wire/VncPacketLogger.h"
#include "velmora/wire/VncReader.h"
#include "velmora/wire/VncWriter.h"

namespace velmora {

class VncClientTestAccess {
  public:
    static std::shared_ptr<VncReader> reader(VncClient& c) { return c.reader(); }
    static bool writerClosing(VncClient& c) {
        auto writer = c.writer();
        return writer && writer->isClosing();
    }
    // As an error met on the send queue (a failed write).
    static void raiseErrorOnSendQueue(VncClient& c, int64_t code) {
        auto self = c.shared_from_this();
        c.sendQueue_->sync([self, code] { self->_dispatchAsyncError(code); });
    }
    static void setMousePosition(VncClient& c, VncPoint position) {
        std::lock_guard lock(c.propertiesMutex_);
        c.mousePosition_ = position;
    }
    // As connecting over a transport whose streams these are (state Connecting, a reader
    // and writer with the session's packet log); nullopt when the client was not idle.
    // The caller then raises the transport's events below.
    static std::optional<std::pair<std::shared_ptr<VncReader>, std::shared_ptr<VncWriter>>>
    connectOverStreams(VncClient& c, std::shared_ptr<VncInputStream> input,
                       std::shared_ptr<VncOutputStream> output) {
        {
            std::lock_guard lock(c.stateLock_);
            if (c.state_.load() != kVncStateIdle) return std::nullopt;
            c.changeStateLocked(kVncStateConnecting);
        }
        auto reader = std::make_shared<VncReader>(std::move(input));
        auto writer = std::make_shared<VncWriter>(std::move(output), c.sendQueue_);
        auto logger = std::make_shared<VncPacketLogger>(c.networkTrafficLogFile());
        reader->setLog(logger);
        writer->setLog(logger);
        std::lock_guard lock(c.transportMutex_);
        c.reader_ = reader;
        c.writer_ = writer;
        return std::make_pair(reader, writer);
    }
    static void transportOpened(VncClient& c) { c.transportOpened(-1); }
    static void transportHasBytes(VncClient& c) { c._startHandlingCommands(); }
    static void transportEnded(VncClient& c) { c.transportEnded(); }

    // Before the client is used: its session work goes to `queue` instead.
    static void replaceSessionQueue(VncClient& c, std::shared_ptr<platform::DispatchQueue> queue) {
        c.sessionQueue_ = std::move(queue);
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
