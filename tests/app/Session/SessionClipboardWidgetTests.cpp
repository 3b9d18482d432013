// The session window's clipboard widgets offscreen: the progress sheet of a pasteboard
// coming from the server, the sharing picker's copy service, and the toolbar's clipboard
// pop-up with the session menu's clipboard items.
#include <gtest/gtest.h>

#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "TVOFakePresenter.h"
#include "app/Controls/TVOToolbar.h"
#include "app/Controls/TVOToolbarItem.h"
#include "app/Localization/TVOLocalizedString.h"
#include "app/Session/TVOConnectionWindow.h"
#include "app/Session/TVOPasteboardProgressWindow.h"
#include "tests/support/PeerReadyLimit.h"

namespace {

// Searches all the menus below the window and returns the first visible one, or null, so it can
// serve as the condition of a wait. A menu that isn't a descendant of the window is not found.
QMenu* openMenu(QWidget& window) {
    for (QMenu* menu : window.findChildren<QMenu*>())
        if (menu->isVisible()) return menu;
    return nullptr;
}

}  // namespace

TEST(SessionClipboardWidget, ProgressSheetFollowsTheTransfer) {
    TVOFakePresenter presenter;
    TVOConnectionWindow window;
    window.show();
    // A total of 0 stands for an unknown size. A progress bar whose maximum is 0 shows Qt's busy
    // state instead of a fraction.
    window.showPasteboardProgress(0, 0);
    TVOPasteboardProgressWindow* sheet = window.pasteboardProgressWindow();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->progress()->maximum(), 0) << "indeterminate without a size";

    window.showPasteboardProgress(250, 1000);
    EXPECT_EQ(window.pasteboardProgressWindow(), sheet) << "one sheet per transfer";
    // 250 of 1000 is a quarter, so four times the value must give the maximum. Written this way,
    // the check holds whatever range the bar uses inside.
    EXPECT_EQ(sheet->progress()->value() * 4, sheet->progress()->maximum());
    // More than the announced size: 5000 of 1000 has to stop at the maximum.
    window.showPasteboardProgress(5000, 1000);
    EXPECT_EQ(sheet->progress()->value(), sheet->progress()->maximum()) << "never past the end";

    window.hidePasteboardProgress();
    // The window gives up its sheet here, so the pointer kept above is not used from now on and
    // each later step asks for it again.
    EXPECT_EQ(window.pasteboardProgressWindow(), nullptr);

    // Cancel puts the sheet away for the rest of that transfer only.
    window.showPasteboardProgress(1, 10);
    ASSERT_NE(window.pasteboardProgressWindow(), nullptr);
    window.pasteboardProgressWindow()->cancelButton()->click();
    // Lets events that the click left in the queue run before the next progress report.
    QTest::qWait(0);
    window.showPasteboardProgress(5, 10);
    // Either no sheet or a hidden one will do; what counts is that progress of a cancelled
    // transfer doesn't bring it back.
    EXPECT_TRUE(!window.pasteboardProgressWindow() ||
                !window.pasteboardProgressWindow()->isVisible());
    // Hiding marks the end of the transfer, and with it the cancellation is forgotten.
    window.hidePasteboardProgress();
    window.showPasteboardProgress(1, 10);
    ASSERT_NE(window.pasteboardProgressWindow(), nullptr);
    EXPECT_TRUE(window.pasteboardProgressWindow()->isVisible()) << "the next transfer shows";
    window.hidePasteboardProgress();
}

TEST(SessionClipboardWidget, SharingPickerOffersTheCopyService) {
    TVOFakePresenter presenter;
    TVOConnectionWindow window;
    EXPECT_FALSE(window.canOfferSharingPicker()) << "no clipboard item";
    // Declared after its parent, so it is destroyed first and leaves the window's list of
    // children. In the other order the window would try to delete an object on the stack.
    QWidget item(&window);
    window.setClipboardToolbarItem(&item);
    window.show();
    window.activateWindow();
    // Whether a window becomes active depends on the platform the tests run on. Where it doesn't
    // within two seconds, these checks are left out and the rest still runs.
    if (QTest::qWaitForWindowActive(&window, 2000)) {
        EXPECT_TRUE(window.canOfferSharingPicker());
        item.hide();
        EXPECT_FALSE(window.canOfferSharingPicker()) << "the item is not in the toolbar";
    }
    int copies = 0;
    window.showClipboardSharingPicker({std::string("text")}, [&] { ++copies; });
    QMenu* menu = nullptr;
    // The menu need not be open when the call returns, so the condition looks again each time and
    // keeps the menu it finds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return (menu = openMenu(window)) != nullptr; },
                                static_cast<int>(testsupport::kPeerReadyLimit.count())));
    // An ASSERT, since the lines below take the first action without looking.
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0]->text().toStdString(), TVOLocalizedString("Copy to Clipboard"));
    menu->actions()[0]->trigger();
    EXPECT_EQ(copies, 1);
    menu->close();
}

TEST(SessionClipboardWidget, TheToolbarsClipboardItemCarriesTheMenuAndThePicker) {
    using C = TVOConnectionWindowController;
    TVOFakePresenter presenter;
    TVOConnectionWindow window;
    window.installConnectionMenu();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(
        &window, static_cast<int>(testsupport::kPeerReadyLimit.count())));
    // Brings the items up to date with a window that has no session, the state the checks below
    // expect.
    window.validateToolbar();
    // The cast isn't checked at run time, so it relies on the clipboard item being a pop-up. A
    // null result stays null and is caught by the next line.
    auto* item = static_cast<TVOPopUpToolbarItem*>(window.toolbarItem("clipboard"));
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(item->view()->isVisible());
    EXPECT_FALSE(item->view()->isEnabled()) << "nothing to share before connecting";
    QMenu* menu = item->menu();
    ASSERT_NE(menu, nullptr);
    struct Row {
        int tag;
        const char* title;
    };
    // Each command exists twice, in the menu bar and in the toolbar's pop-up. Both are found by
    // tag and must carry the same title.
    for (const Row& row : {Row{C::kSendPasteboardTag, "Send Clipboard"},
                           Row{C::kReceivePasteboardTag, "Receive Clipboard"}}) {
        QAction* inMenuBar = window.menuItemWithTag(row.tag);
        ASSERT_NE(inMenuBar, nullptr) << row.title;
        EXPECT_EQ(inMenuBar->text().toStdString(), TVOLocalizedString(row.title));
        QAction* inPopUp = nullptr;
        // Found by its tvoTag property and not by its place, so other entries or another order in
        // the pop-up do no harm.
        for (QAction* action : menu->actions())
            if (action->property("tvoTag").toInt() == row.tag) inPopUp = action;
        ASSERT_NE(inPopUp, nullptr) << row.title;
        EXPECT_EQ(inPopUp->text(), inMenuBar->text());
        EXPECT_FALSE(inPopUp->isEnabled()) << row.title << ": validated with the toolbar";
        // Without a session they do nothing, and nothing breaks.
        inPopUp->trigger();
        inMenuBar->trigger();
    }
    window.activateWindow();
    if (QTest::qWaitForWindowActive(&window, 2000)) {
        EXPECT_TRUE(window.canOfferSharingPicker()) << "the toolbar shows the item";
        // Hides the whole toolbar and not the item itself; the picker needs a visible item to open
        // at, so the offer must end as well.
        window.toolbar()->hide();
        EXPECT_FALSE(window.canOfferSharingPicker()) << "no toolbar, no picker";
    }
}
