#include "app/Session/TVORemoteInput.h"

#include "velmora/session/VncClient.h"

using velmora::VncPoint;
using velmora::VncSize;

TVOVncClientInput::TVOVncClientInput(std::shared_ptr<velmora::VncClient> client)
    : client_(std::move(client)) {}

uint64_t TVOVncClientInput::state() const {
    return client_->state();
}
VncSize TVOVncClientInput::screenSize() const {
    return client_->screenSize();
}
VncSize TVOVncClientInput::clientScreenSizeInPoints() const {
    return client_->clientScreenSizeInPoints();
}
VncPoint TVOVncClientInput::mousePosition() const {
    return client_->mousePosition();
}
void TVOVncClientInput::setTimeIntervalBetweenUpdates(double seconds) {
    client_->setTimeIntervalBetweenUpdates(seconds);
}
void TVOVncClientInput::moveMousePointerTo(VncPoint point, int32_t buttons) {
    client_->moveMousePointerTo(point, buttons);
}
void TVOVncClientInput::moveMousePointerTo(VncPoint point) {
    client_->moveMousePointerTo(point);
}
void TVOVncClientInput::mouseClickWithButtons(int32_t buttons) {
    client_->mouseClickWithButtons(buttons);
}
void TVOVncClientInput::setMouseButtons(int32_t buttons) {
    client_->setMouseButtons(buttons);
}
void TVOVncClientInput::sendKeyDown(int64_t keysym) {
    client_->sendKeyDown(keysym);
}
void TVOVncClientInput::sendKeyUp(int64_t keysym) {
    client_->sendKeyUp(keysym);
}
void TVOVncClientInput::sendKeyString(const std::string& text, const std::string& keyboardLocale) {
    client_->sendKeyString(text, keyboardLocale);
}
void TVOVncClientInput::sendKeySequence(const platform::Array& sequence,
                                        const std::string& keyboardLocale) {
    client_->sendKeySequence(sequence, keyboardLocale);
}
