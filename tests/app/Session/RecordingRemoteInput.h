// A remote session that writes down what the session view sends, one line per call:
// "down ffe1", "up ffe1", "text A de_DE", "sequence mod_ctrl,XK_Left", "move 10,20 1",
// "move 10,20", "click 8", "buttons 0", "interval 0.018".
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "app/Session/TVORemoteInput.h"

// Commands only append to `calls`, in the order they arrive, while the queries answer from the
// public fields and leave no line. A test sets those fields to choose what the view sees.
class RecordingRemoteInput : public TVORemoteInput {
  public:
    std::vector<std::string> calls;
    uint64_t sessionState = 7;
    // Returned both as the screen size and as the size in points, so the two are always equal
    // here.
    velmora::VncSize size{800, 600};
    // Stays as the test sets it; recorded moves do not change it.
    velmora::VncPoint position{-1, -1};

    // Swapping with an empty vector leaves `calls` empty, so each take returns only what was sent
    // since the one before.
    std::vector<std::string> take() {
        std::vector<std::string> taken;
        taken.swap(calls);
        return taken;
    }

    uint64_t state() const override { return sessionState; }
    velmora::VncSize screenSize() const override { return size; }
    velmora::VncSize clientScreenSizeInPoints() const override { return size; }
    velmora::VncPoint mousePosition() const override { return position; }
    void setTimeIntervalBetweenUpdates(double seconds) override {
        calls.push_back("interval " + number(seconds));
    }
    void moveMousePointerTo(velmora::VncPoint point, int32_t buttons) override {
        calls.push_back("move " + number(point.x) + "," + number(point.y) + " " +
                        std::to_string(buttons));
    }
    // Without a button mask the line ends after the coordinates, which tells the two overloads
    // apart.
    void moveMousePointerTo(velmora::VncPoint point) override {
        calls.push_back("move " + number(point.x) + "," + number(point.y));
    }
    void mouseClickWithButtons(int32_t buttons) override {
        calls.push_back("click " + std::to_string(buttons));
    }
    void setMouseButtons(int32_t buttons) override {
        calls.push_back("buttons " + std::to_string(buttons));
    }
    void sendKeyDown(int64_t keysym) override { calls.push_back("down " + hex(keysym)); }
    void sendKeyUp(int64_t keysym) override { calls.push_back("up " + hex(keysym)); }
    void sendKeyString(const std::string& text, const std::string& locale) override {
        calls.push_back("text " + text + " " + locale);
    }
    // Entries are joined with commas and the second argument is not recorded. An empty sequence
    // still leaves a line, "sequence " with its trailing space.
    void sendKeySequence(const platform::Array& sequence, const std::string&) override {
        std::string line = "sequence ";
        for (size_t i = 0; i < sequence.size(); ++i)
            line += (i ? "," : "") + sequence[i].stringValue();
        calls.push_back(line);
    }

    // Lower-case digits without a prefix. A negative value is written as its unsigned 64-bit
    // pattern, so -1 gives sixteen f's, which fits the buffer.
    static std::string hex(int64_t value) {
        char text[32];
        std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
        return text;
    }
    // %g drops trailing zeros, so 10.0 becomes "10", and keeps six significant digits: 1234567
    // would read "1.23457e+06".
    static std::string number(double value) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", value);
        return text;
    }
};
