// Moving the X server's pointer from a shell command line, for tests that click as a user.
#pragma once

#include <string>

namespace testsupport {

// A command line that puts the pointer at (x, y) of the screen and returns once it is there.
// `xdotool mousemove --sync` alone waits for the pointer to leave where it is, which it never
// does when it is there already (a second click on the same spot): xdotool then gives up
// only after many seconds.
inline std::string movePointerCommand(int x, int y) {
    const std::string xy = std::to_string(x) + " " + std::to_string(y);
    return "if [ \"$(xdotool getmouselocation | cut -d' ' -f1,2)\" != \"x:" + std::to_string(x) +
           " y:" + std::to_string(y) + "\" ]; then xdotool mousemove --sync " + xy + "; fi";
}

// The same, then a click of `button` there.
inline std::string clickCommand(int x, int y, int button = 1) {
    return movePointerCommand(x, y) + " && xdotool click " + std::to_string(button);
}

}  // namespace testsupport
