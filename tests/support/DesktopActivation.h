// Making a window the active one on a test desktop (Xvfb with openbox), as a user would.
#pragma once

#include <QProcess>
#include <QString>
#include <QTest>
#include <QWidget>

namespace testsupport {

// Shows `window` and waits until it is active. A window manager may decline to focus a newly
// mapped window (on a loaded machine it can arrive without a user time the manager trusts);
// the window is then activated the way a click on it would, through xdotool.
inline bool activateOnDesktop(QWidget& window, int patienceMs = 60000) {
    window.show();
    window.raise();
    window.activateWindow();
    if (QTest::qWaitForWindowActive(&window, 5000)) return true;
    if (!QTest::qWaitForWindowExposed(&window, patienceMs)) return false;
    QProcess xdotool;
    xdotool.start("xdotool", {"windowactivate", "--sync", QString::number(window.winId())});
    xdotool.waitForFinished(patienceMs);
    return QTest::qWaitForWindowActive(&window, patienceMs);
}

}  // namespace testsupport
