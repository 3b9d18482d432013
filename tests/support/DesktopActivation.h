// Making a window the active one on a test desktop (Xvfb with openbox), as a user would.
#pragma once

#include <QProcess>
#include <QString>
#include <QTest>
#include <QWidget>

namespace testsupport {

// Shows `window` and waits until it is active. A window manager may decline to focus a newly
// mapped window (openbox does when its user time is older than the last input the manager
// saw, as after earlier xdotool input); once the manager has mapped it, a window not yet
// active is activated the way a click on it would, through xdotool (harmless when the
// manager's focus was only on its way).
inline bool activateOnDesktop(QWidget& window, int patienceMs = 60000) {
    window.show();
    window.raise();
    window.activateWindow();
    if (!QTest::qWaitForWindowExposed(&window, patienceMs)) return false;
    if (QTest::qWaitForWindowActive(&window, 500)) return true;
    QProcess xdotool;
    xdotool.start("xdotool", {"windowactivate", "--sync", QString::number(window.winId())});
    xdotool.waitForFinished(patienceMs);
    return QTest::qWaitForWindowActive(&window, patienceMs);
}

}  // namespace testsupport
