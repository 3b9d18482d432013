// The session window's chrome as widgets, offscreen: the toolbar before connecting, the
// session menu's titles as its menus open, the displays pop-up, and key equivalents made
// from stored shortcuts.
#include <gtest/gtest.h>

#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QToolButton>

#include "TVOFakePresenter.h"
#include "app/Controls/TVOToolbar.h"
#include "app/Localization/TVOLocalizedString.h"
#include "app/Session/TVOConnectionWindow.h"
#include "app/Session/TVOMacKeyCodes.h"
#include "tests/support/PeerReadyLimit.h"

using namespace tvokeys;

namespace {

QString L(const char* key) {
    return QString::fromStdString(TVOLocalizedString(key));
}

TEST(SessionWindowChromeWidget, BeforeConnectingOnlyDisconnectIsEnabled) {
    TVOFakePresenter presenter;
    TVOConnectionWindow window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(
        &window, static_cast<int>(testsupport::kPeerReadyLimit.count())));
    window.validateToolbar();
    EXPECT_TRUE(window.toolbar()->isVisible());
    for (const char* item :
         {"scaling", "cursor", "control", "screenshot", "displays", "clipboard", "disconnect"}) {
        TVOToolbarItem* toolbarItem = window.toolbarItem(item);
        ASSERT_TRUE(toolbarItem) << item;
        EXPECT_EQ(toolbarItem->view()->isEnabled(), std::string(item) == "disconnect") << item;
    }
    // One display at most: the pop-up has no menu.
    EXPECT_EQ(static_cast<TVOPopUpToolbarItem*>(window.toolbarItem("displays"))->menu(), nullptr);
}

TEST(SessionWindowChromeWidget, TheSessionMenuTitlesFollowTheModesWhenItOpens) {
    TVOFakePresenter presenter;
    TVOConnectionWindow window;
    window.show();
    window.installConnectionMenu();
    auto* bar = dynamic_cast<TVOConnectionMenu*>(window.menuWidget());
    ASSERT_TRUE(bar);
    window.installConnectionMenu();
    EXPECT_EQ(window.menuWidget(), bar) << "installed once";
    QAction* scaling = window.menuItemWithTag(TVOConnectionWindowController::kScalingTag);
    QAction* displays = window.menuItemWithTag(TVOConnectionWindowController::kDisplaysTag);
    ASSERT_TRUE(scaling && displays);
    QMenu* view = qobject_cast<QMenu*>(scaling->parent());
    ASSERT_TRUE(view);
    emit view->aboutToShow();
    // No remote screen yet: scaling reads as off, one display hides the displays item.
    EXPECT_EQ(scaling->text(), L("TURN_SCALING_ON"));
    EXPECT_FALSE(displays->isVisible());
    for (int tag = 1; tag <= 8; ++tag) EXPECT_TRUE(window.menuItemWithTag(tag)) << tag;
}

TEST(SessionWindowChromeWidget, StoredShortcutsBecomeKeyEquivalents) {
    struct Row {
        int keyCode;
        uint64_t flags;
        QKeySequence expected;
    };
    const std::vector<Row> rows = {
        {117, kModifierControl | kModifierOption,
         QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Delete)},
        {49, kModifierOption, QKeySequence(Qt::ALT | Qt::Key_Space)},
        {126, kModifierControl | kModifierOption, QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Up)},
        {0, kModifierCommand | kModifierShift, QKeySequence(Qt::META | Qt::SHIFT | Qt::Key_A)},
        {42, kModifierControl, QKeySequence(Qt::CTRL | Qt::Key_Backslash)},
        {500, kModifierControl, QKeySequence()},
    };
    for (const Row& row : rows)
        EXPECT_EQ(TVOConnectionWindow::keySequenceForShortcut(row.keyCode, row.flags), row.expected)
            << row.keyCode;

    TVOFakePresenter presenter;
    TVOConnectionWindow window;
    window.installConnectionMenu();
    window.setShortcutKeyEquivalent(6, 117, kModifierControl | kModifierOption);
    EXPECT_EQ(window.menuItemWithTag(6)->shortcut(), rows[0].expected);
    EXPECT_TRUE(window.menuItemWithTag(5)->shortcut().isEmpty()) << "left as it was";
}

}  // namespace
