// The library window offscreen with the fake presenter: toolbar and menu items follow the
// selection, the new-screen button opens the settings sheet whose Ok saves the screen, the
// open-link item begins its sheet, the search field filters while other fields do not, the
// discovered toggle follows the pane, and the update item sits in the application menu.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>
#include <filesystem>

#include "TVOFakePresenter.h"
#include "app/Library/TVOCollectionView.h"
#include "app/Library/TVOLibraryWindow.h"
#include "app/Library/TVOOpenLinkSheet.h"
#include "app/Library/TVOSavedVederirView.h"
#include "app/Localization/TVOLocalizedString.h"
#include "app/Settings/TVOScreenSettingsWindow.h"
#include "app/Shell/TVOVirtualScheduler.h"
#include "app/Stores/TVOSavedConnectionsController.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/PeerReadyLimit.h"
#include "ui_TVOScreenSettingsWindow.h"

using tevalo::test::mainQueue;
using tevalo::test::TemporaryFolder;

namespace {

class LibraryWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mainQueue()->runPending();
        std::filesystem::remove(TVOSavedConnectionsController::localStoragePath());
        defaults_ = std::make_unique<platform::UserDefaults>(folder_ / "defaults.plist");
        store_ = TVOSavedConnectionsController::create(*defaults_);
        mainQueue()->runPending();
        for (const char* name : {"Office", "Lab"}) {
            auto screen = TVOScreen::newScreen();
            screen->settings()["name"] = std::string(name);
            screen->settings()["hostname"] = std::string(name) + ".example";
            store_->addScreen(screen);
        }
        mainQueue()->runPending();

        TVOLibraryWindowController::Environment environment;
        environment.store = store_;
        environment.scheduler = &clock_;
        environment.recentsFolder = folder_ / "Recents";
        environment.oldDocumentsFolder = folder_ / "old";
        environment.updater = &updater_;
        environment.discovery.tevaloConnectItems = [] {
            return TVOSavedVederirViewController::Items{};
        };
        environment.discovery.nearbyComputersItems = environment.discovery.tevaloConnectItems;
        environment.makeSessionWindow = [](const std::shared_ptr<TVOScreen>&, bool) {
            return std::shared_ptr<TVOLibrarySessionWindow>();
        };
        library_ = TVOLibraryWindowController::createWithWindow(environment);
        window_ = static_cast<TVOLibraryWindow*>(library_->window());
        window_->resize(900, 600);
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(
            window_, static_cast<int>(testsupport::kPeerReadyLimit.count())));
    }
    void TearDown() override {
        library_.reset();
        store_.reset();
        mainQueue()->runPending();
    }
    bool toolbarEnabled(const char* identifier) {
        return window_->toolbarItem(identifier)->button()->isEnabled();
    }
    void select(size_t index) {
        library_->savedVederirViewController().setSelectionIndexes({index});
    }

    TemporaryFolder folder_;
    TVOFakePresenter presenter_;
    TVOVirtualScheduler clock_;
    TVOUpdater updater_;
    std::unique_ptr<platform::UserDefaults> defaults_;
    std::shared_ptr<TVOSavedConnectionsController> store_;
    std::unique_ptr<TVOLibraryWindowController> library_;
    TVOLibraryWindow* window_ = nullptr;
};

TEST_F(LibraryWindowTest, ToolbarAndMenusFollowTheSelection) {
    EXPECT_TRUE(toolbarEnabled(TVOLibraryWindow::kNewItem));
    EXPECT_TRUE(toolbarEnabled(TVOLibraryWindow::kDiscoveredItem));
    for (const char* item : {TVOLibraryWindow::kEditItem, TVOLibraryWindow::kDeleteItem,
                             TVOLibraryWindow::kConnectItem})
        EXPECT_FALSE(toolbarEnabled(item)) << item;
    QAction* connect = window_->menuItemWithTag(TVOLibraryMenuTag::Connect);
    ASSERT_TRUE(connect);
    EXPECT_FALSE(connect->isEnabled());
    EXPECT_EQ(connect->text().toStdString(), TVOLocalizedString("CONNECT"));

    select(0);
    for (const char* item : {TVOLibraryWindow::kEditItem, TVOLibraryWindow::kDeleteItem,
                             TVOLibraryWindow::kConnectItem})
        EXPECT_TRUE(toolbarEnabled(item)) << item;
    EXPECT_TRUE(connect->isEnabled());
    EXPECT_TRUE(connect->text().contains("Office"));
    EXPECT_FALSE(window_->menuItemWithTag(TVOLibraryMenuTag::ShowLibrary)->isVisible());
    EXPECT_FALSE(window_->menuItemWithTag(TVOLibraryMenuTag::ShowLibraryHidden)->isVisible());

    // The connect button of a screen whose window cannot open shows the failure sheet.
    window_->toolbarItem(TVOLibraryWindow::kConnectItem)->button()->click();
    ASSERT_EQ(presenter_.pendingAlerts().size(), 1u);
    EXPECT_EQ(presenter_.pendingAlerts()[0].alertSpec.messageText.toStdString(),
              TVOLocalizedString("VNC_ERROR"));
    EXPECT_EQ(presenter_.pendingAlerts()[0].parent, window_);
    presenter_.answerAlert(kAlertFirstButtonReturn);
}

TEST_F(LibraryWindowTest, NewScreenOpensTheSettingsSheetAndOkSavesIt) {
    window_->toolbarItem(TVOLibraryWindow::kNewItem)->button()->click();
    ASSERT_EQ(presenter_.openSheets().size(), 1u);
    auto* sheet = qobject_cast<TVOScreenSettingsWindow*>(presenter_.openSheets()[0].dialog.data());
    ASSERT_TRUE(sheet);
    EXPECT_EQ(presenter_.openSheets()[0].parent, window_);
    EXPECT_FALSE(library_->savedVederirViewController().userInteractionsEnabled());
    sheet->ui().name->setText("Studio");
    sheet->ui().hostname->setText("studio.example");
    sheet->ui().buttonBox->button(QDialogButtonBox::Ok)->click();
    QTest::qWait(10);
    mainQueue()->runPending();
    ASSERT_EQ(store_->vederir().size(), 3u);
    EXPECT_EQ(store_->vederir().back()->name(), "Studio");
    EXPECT_TRUE(library_->savedVederirViewController().userInteractionsEnabled());
    EXPECT_EQ(window_->savedVederirView()->collectionView()->model()->rowCount(), 3);
}

TEST_F(LibraryWindowTest, OpenLinkSearchToggleAndUpdateItems) {
    // Open Link… begins its sheet; cancelling it connects nothing.
    library_->showOpenLinkSheet();
    ASSERT_EQ(presenter_.openSheets().size(), 1u);
    EXPECT_EQ(presenter_.openSheets()[0].dialog.data(), window_->openLinkSheet());
    window_->openLinkSheet()->linkField()->setText("vnc://desk.example");
    presenter_.answerSheet(SheetCode::Cancel);
    EXPECT_TRUE(presenter_.pendingAlerts().empty());

    // Typing in the search field filters; typing elsewhere does not.
    QTest::keyClicks(window_->openLinkSheet()->linkField(), "zz");
    EXPECT_EQ(window_->savedVederirView()->collectionView()->model()->rowCount(), 2);
    QTest::keyClicks(window_->globalSearchField(), "off");
    EXPECT_EQ(window_->savedVederirView()->collectionView()->model()->rowCount(), 1);
    window_->globalSearchField()->clear();
    EXPECT_EQ(window_->savedVederirView()->collectionView()->model()->rowCount(), 2);

    // The discovered toggle follows the pane.
    QAbstractButton* toggle = window_->toolbarItem(TVOLibraryWindow::kDiscoveredItem)->button();
    const bool shown = !window_->savedVederirView()->isDiscoveredViewCollapsed();
    EXPECT_EQ(toggle->isChecked(), shown);
    toggle->click();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window_->savedVederirView()->isDiscoveredViewCollapsed() == shown; }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return toggle->isChecked() == !shown; }));

    // "Check for Updates…" is the application menu's second item.
    QMenu* application = window_->libraryMenu()->actions().at(0)->menu();
    ASSERT_TRUE(application);
    ASSERT_GT(application->actions().size(), 1);
    EXPECT_EQ(application->actions().at(1)->text().toStdString(),
              TVOLocalizedString("CHECK_FOR_UPDATES"));
}

}  // namespace
