// What the session view asks of the remote session: pointer and key events, typed text and
// key sequences. The application's implementation forwards to a VncClient
// (TVOVncClientInput); tests record the calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/values/Value.h"
#include "velmora/render/VncGeometry.h"

namespace velmora {
class VncClient;
}

class TVORemoteInput {
  public:
    virtual ~TVORemoteInput() = default;

    // The session's state (7 and above: connected or over).
    virtual uint64_t state() const = 0;
    // The remote screen in frame-buffer pixels and in client points.
    virtual velmora::VncSize screenSize() const = 0;
    virtual velmora::VncSize clientScreenSizeInPoints() const = 0;
    virtual velmora::VncPoint mousePosition() const = 0;

    virtual void setTimeIntervalBetweenUpdates(double seconds) = 0;
    virtual void moveMousePointerTo(velmora::VncPoint point, int32_t buttons) = 0;
    // Keeps the buttons held.
    virtual void moveMousePointerTo(velmora::VncPoint point) = 0;
    virtual void mouseClickWithButtons(int32_t buttons) = 0;
    virtual void setMouseButtons(int32_t buttons) = 0;

    virtual void sendKeyDown(int64_t keysym) = 0;
    virtual void sendKeyUp(int64_t keysym) = 0;
    virtual void sendKeyString(const std::string& text, const std::string& keyboardLocale) = 0;
    virtual void sendKeySequence(const platform::Array& sequence,
                                 const std::string& keyboardLocale) = 0;
};

// The session's VncClient behind the interface.
class TVOVncClientInput : public TVORemoteInput {
  public:
    explicit TVOVncClientInput(std::shared_ptr<velmora::VncClient> client);
    const std::shared_ptr<velmora::VncClient>& client() const { return client_; }

    uint64_t state() const override;
    velmora::VncSize screenSize() const override;
    velmora::VncSize clientScreenSizeInPoints() const override;
    velmora::VncPoint mousePosition() const override;
    void setTimeIntervalBetweenUpdates(double seconds) override;
    void moveMousePointerTo(velmora::VncPoint point, int32_t buttons) override;
    void moveMousePointerTo(velmora::VncPoint point) override;
    void mouseClickWithButtons(int32_t buttons) override;
    void setMouseButtons(int32_t buttons) override;
    void sendKeyDown(int64_t keysym) override;
    void sendKeyUp(int64_t keysym) override;
    void sendKeyString(const std::string& text, const std::string& keyboardLocale) override;
    void sendKeySequence(const platform::Array& sequence,
                         const std::string& keyboardLocale) override;

  private:
    std::shared_ptr<velmora::VncClient> client_;
};
