// The main of the tests that run windows on a desktop of their own: Xvfb with openbox for the
// whole run and one QApplication on it, with the main queue in its loop.
#include "tests/support/DesktopTestMain.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <cstdio>
#include <cstdlib>

#include "platform/qt/QtDispatcher.h"

namespace testsupport {
XvfbPeer* desktop = nullptr;
}

int main(int argc, char** argv) {
    // Line by line into ctest's pipe: a run that crashes keeps what it printed up to there.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ::testing::InitGoogleTest(&argc, argv);
    testsupport::XvfbPeer peer;
    if (!peer.problem().empty()) {
        std::fprintf(stderr, "no desktop: %s\n", peer.problem().c_str());
        return 1;
    }
    testsupport::desktop = &peer;
    ::setenv("DISPLAY", peer.name().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    int result = 0;
    {
        int qtArgc = 1;
        QApplication app(qtArgc, argv);
        platform::installQtMainDispatcher();
        result = RUN_ALL_TESTS();
        platform::installMainDispatcher(nullptr);
    }
    testsupport::desktop = nullptr;
    return result;
}

bool testsupport::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return QTest::qWaitFor(condition, static_cast<int>(limit.count()));
}
