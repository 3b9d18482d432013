// The windows of a test desktop as the test support reads them over its own X connection,
// judged by xdotool: found by exact title only while viewable, with their WM_CLASS; and the
// window manager's announcement, there with openbox and not on a bare X server.
#include <gtest/gtest.h>

#include <QWidget>
#include <algorithm>
#include <set>

#include "tests/support/DesktopTestMain.h"

namespace desktop_windows_tests {

using testsupport::desktop;

std::set<unsigned long> idsOf(const std::vector<testsupport::XWindow>& windows) {
    std::set<unsigned long> ids;
    for (const auto& window : windows) ids.insert(window.id);
    return ids;
}

// The window ids xdotool prints for a search.
std::set<unsigned long> xdotoolFinds(const std::string& arguments) {
    std::set<unsigned long> ids;
    const std::string text = desktop->output("xdotool search " + arguments + " 2>/dev/null");
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        ids.insert(std::stoul(text.substr(at, end - at)));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return ids;
}

TEST(DesktopWindows, VisibleWindowsByTitleAndClassAsXdotoolFindsThem) {
    ASSERT_TRUE(desktop && desktop->problem().empty());
    QWidget shown, hidden, other;
    shown.setWindowTitle("Desk 1");
    hidden.setWindowTitle("Desk 1");
    other.setWindowTitle("Desk 12");
    (void)hidden.winId();  // a native window that is never mapped
    shown.show();
    other.show();
    ASSERT_TRUE(testsupport::waitFor([&] {
        return desktop->visibleWindowsTitled("Desk 1").size() == 1 &&
               desktop->visibleWindowsTitled("Desk 12").size() == 1;
    }));

    const auto found = desktop->visibleWindowsTitled("Desk 1");
    EXPECT_EQ(idsOf(found), std::set<unsigned long>{shown.winId()});
    EXPECT_EQ(idsOf(found), xdotoolFinds("--onlyvisible --name '^Desk 1$'"));
    EXPECT_EQ(idsOf(desktop->visibleWindowsTitled("Desk 12")),
              std::set<unsigned long>{other.winId()});
    EXPECT_TRUE(desktop->visibleWindowsTitled("Desk").empty());

    // Every window, mapped or not, with its class; the hidden one too.
    std::set<unsigned long> titled;
    std::string instance, className;
    for (const auto& window : desktop->windows()) {
        if (window.title != "Desk 1") continue;
        titled.insert(window.id);
        EXPECT_EQ(window.viewable, window.id == shown.winId());
        instance = window.instance;
        className = window.className;
    }
    EXPECT_EQ(titled, (std::set<unsigned long>{shown.winId(), hidden.winId()}));
    EXPECT_EQ(titled, xdotoolFinds("--name '^Desk 1$'"));
    EXPECT_EQ(instance, "tests_desktop");
    ASSERT_FALSE(className.empty());
    for (const auto& search :
         {"--classname '^" + instance + "$'", "--class '^" + className + "$'"}) {
        const auto classed = xdotoolFinds(search);
        EXPECT_TRUE(std::includes(classed.begin(), classed.end(), titled.begin(), titled.end()))
            << search;
    }

    // Below a window: its own subtree only; the shown window is in its frame.
    unsigned long frame = 0;
    for (const auto& top : desktop->windows())
        if (top.viewable)
            for (const auto& inside : desktop->windows(top.id))
                if (inside.id == shown.winId()) frame = top.id;
    EXPECT_NE(frame, 0u);
}

TEST(DesktopWindows, TheWindowManagerIsAnnouncedOnlyWhereOneRuns) {
    ASSERT_TRUE(desktop && desktop->problem().empty());
    EXPECT_TRUE(testsupport::windowManagerAnnounced(desktop->display()));
    testsupport::XvfbPeer bare({.windowManager = false});
    ASSERT_EQ(bare.problem(), "");
    EXPECT_FALSE(testsupport::windowManagerAnnounced(bare.display()));
}

}  // namespace desktop_windows_tests
