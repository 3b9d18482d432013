// The browser's logic over a real store: the filter and the selection, deletion with its
// confirmation and undo, drag and drop, and the discovered groups on a virtual clock.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/Library/TVOSavedVederirViewController.h"
#include "app/Shell/TVOVirtualScheduler.h"
#include "app/Stores/TVOSavedConnectionsController.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/app/AppTestSupport.h"

using tevalo::test::mainQueue;
using tevalo::test::TemporaryFolder;

namespace {

class RecordingDelegate : public TVOSavedVederirViewDelegate {
  public:
    bool initiateConnectionWithScreen(const std::shared_ptr<TVOScreen>& screen,
                                      bool guest) override {
        connected.push_back(screen->name().value_or("") + (guest ? " guest" : ""));
        return true;
    }
    void screenWillBeDeleted(const std::shared_ptr<TVOScreen>& screen) override {
        deleted.push_back(screen->name().value_or(""));
    }
    std::vector<std::string> connected;
    std::vector<std::string> deleted;
};

class BrowserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mainQueue()->runPending();
        std::filesystem::remove(TVOSavedConnectionsController::localStoragePath());
        defaults_ = std::make_unique<platform::UserDefaults>(folder_ / "defaults.plist");
        store_ = TVOSavedConnectionsController::create(*defaults_);
        mainQueue()->runPending();
        browser_ = std::make_unique<TVOSavedVederirViewController>(
            store_, undo_, TVOSavedVederirViewController::DiscoverySource{}, &clock_);
        browser_->setDelegate(&delegate_);
    }
    void TearDown() override {
        browser_.reset();
        store_.reset();
        mainQueue()->runPending();
    }
    void add(std::initializer_list<const char*> names) {
        for (const char* name : names) {
            auto screen = TVOScreen::newScreen();
            screen->settings()["name"] = name;
            screen->settings()["hostname"] = std::string(name) + ".local";
            store_->addScreen(screen);
        }
        mainQueue()->runPending();
    }
    std::vector<std::string> names(const TVOScreenList& list) const {
        std::vector<std::string> out;
        for (const auto& s : list) out.push_back(s->name().value_or(""));
        return out;
    }
    std::vector<std::string> storeNames() const { return names(store_->vederir()); }

    TemporaryFolder folder_;
    std::unique_ptr<platform::UserDefaults> defaults_;
    std::shared_ptr<TVOSavedConnectionsController> store_;
    TVOUndoManager undo_;
    TVOVirtualScheduler clock_;
    RecordingDelegate delegate_;
    std::unique_ptr<TVOSavedVederirViewController> browser_;
};

TEST_F(BrowserTest, FilterMapsTheSelectionBackToTheSavedScreen) {
    add({"Office", "MAC mini", "Linux",
         "M\xC3\xA4"
         "c Studio"});
    EXPECT_EQ(browser_->savedVederir().size(), 4u);
    browser_->updateSearchFilter("mac");
    EXPECT_EQ(names(browser_->arrangedObjects()), (std::vector<std::string>{"MAC mini",
                                                                            "M\xC3\xA4"
                                                                            "c Studio"}));
    browser_->setSelectionIndexes({1});
    EXPECT_EQ(browser_->firstSelectedSavedItemIndex(), 3u);
    EXPECT_EQ(browser_->selectedSavedScreen()->name().value_or(""),
              "M\xC3\xA4"
              "c Studio");
    browser_->setSelectionIndexes({7});  // beyond what is shown
    EXPECT_EQ(browser_->firstSelectedSavedItemIndex(), TVOSavedVederirViewController::NSNotFound);
    browser_->updateSearchFilter("");
    EXPECT_EQ(browser_->arrangedObjects().size(), 4u);

    browser_->setSelectionIndexes({0});
    browser_->doubleClick();
    EXPECT_EQ(delegate_.connected, std::vector<std::string>{"Office"});
    browser_->setUserInteractionsEnabled(false);
    browser_->doubleClick();
    EXPECT_EQ(delegate_.connected.size(), 1u);
}

TEST_F(BrowserTest, ConfirmationDeletesTheScreenItNamed) {
    add({"Alpha", "Beta", "Gamma"});
    std::vector<std::string> messages;
    browser_->onConfirmDeletion = [&](const std::string& m) { messages.push_back(m); };
    browser_->setSelectionIndexes({1});
    browser_->deleteScreenAtIndex(browser_->firstSelectedSavedItemIndex());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("Beta"), std::string::npos);
    EXPECT_FALSE(browser_->userInteractionsEnabled());
    // The selection moves while the popover is up (a sync, a click elsewhere).
    browser_->setSelectionIndexes({2});
    add({"Delta"});
    browser_->deletionConfirmed();
    mainQueue()->runPending();
    EXPECT_EQ(storeNames(), (std::vector<std::string>{"Alpha", "Gamma", "Delta"}));
    EXPECT_EQ(delegate_.deleted, std::vector<std::string>{"Beta"});
    EXPECT_TRUE(browser_->userInteractionsEnabled());
    EXPECT_TRUE(browser_->selectionIndexes().empty());

    // Cancel deletes nothing; a confirmation with nothing pending does nothing.
    browser_->setSelectionIndexes({0});
    browser_->deleteScreenAtIndex(0);
    browser_->deletionCancelled();
    browser_->deletionConfirmed();
    mainQueue()->runPending();
    EXPECT_EQ(storeNames().size(), 3u);
    // Without a selection nothing is asked.
    browser_->setSelectionIndexes({});
    browser_->deleteScreenAtIndex(0);
    EXPECT_EQ(messages.size(), 4u);  // two questions, two closings
}

TEST_F(BrowserTest, UndoRestoresTheScreenItsKeyAndOnlyAnExistingScreenshot) {
    add({"Alpha", "Beta", "Gamma"});
    auto beta = store_->vederir()[1];
    auto gamma = store_->vederir()[2];
    QImage picture(64, 40, QImage::Format_RGB32);
    picture.fill(Qt::red);
    beta->setScreenshot(picture);
    beta->setSshKey("-----BEGIN KEY-----\nbeta\n-----END KEY-----\n");
    const std::string betaShot = *beta->screenshotFilePath();
    const std::string gammaShot = *gamma->screenshotFilePath();
    ASSERT_TRUE(std::filesystem::exists(betaShot));
    ASSERT_FALSE(std::filesystem::exists(gammaShot));

    browser_->deleteScreen(beta);
    browser_->deleteScreen(gamma);
    mainQueue()->runPending();
    EXPECT_EQ(storeNames(), std::vector<std::string>{"Alpha"});
    EXPECT_FALSE(std::filesystem::exists(betaShot));
    EXPECT_FALSE(beta->sshKey());

    undo_.undo();  // Gamma: its index 1 is clamped to the list's end, no screenshot appears
    mainQueue()->runPending();
    EXPECT_EQ(storeNames(), (std::vector<std::string>{"Alpha", "Gamma"}));
    EXPECT_FALSE(std::filesystem::exists(gammaShot));
    undo_.undo();  // Beta back at its place with its screenshot and key
    mainQueue()->runPending();
    EXPECT_EQ(storeNames(), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
    EXPECT_TRUE(std::filesystem::exists(betaShot));
    EXPECT_EQ(beta->sshKey().value_or(""), "-----BEGIN KEY-----\nbeta\n-----END KEY-----\n");
    EXPECT_EQ(browser_->savedVederir().size(), 3u);

    undo_.redo();  // deletes Beta again and tells the delegate
    mainQueue()->runPending();
    EXPECT_EQ(storeNames(), (std::vector<std::string>{"Alpha", "Gamma"}));
    EXPECT_EQ(delegate_.deleted, (std::vector<std::string>{"Beta", "Gamma", "Beta"}));

    // A screen that came back by other means is not added twice by Undo.
    store_->addScreen(beta);
    mainQueue()->runPending();
    undo_.undo();
    mainQueue()->runPending();
    EXPECT_EQ(storeNames(), (std::vector<std::string>{"Alpha", "Gamma", "Beta"}));
    beta->setSshKey(std::nullopt);
}

TEST_F(BrowserTest, DragAndDropMovesTheScreensShownUnderAFilter) {
    add({"mac A", "pc B", "mac C", "pc D", "mac E"});
    browser_->updateSearchFilter("mac");  // shows mac A, mac C, mac E
    browser_->setSelectionIndexes({2});
    ASSERT_TRUE(browser_->canDragItemsAtIndexes({2}));
    ASSERT_TRUE(browser_->acceptDrop(0));  // mac E before mac A
    mainQueue()->runPending();
    EXPECT_EQ(storeNames(), (std::vector<std::string>{"mac E", "mac A", "pc B", "mac C", "pc D"}));
    EXPECT_EQ(names(browser_->arrangedObjects()),
              (std::vector<std::string>{"mac E", "mac A", "mac C"}));

    // Several at once, to the end of what is shown.
    browser_->setSelectionIndexes({0, 1});
    ASSERT_TRUE(browser_->canDragItemsAtIndexes({0, 1}));
    ASSERT_TRUE(browser_->acceptDrop(3));
    mainQueue()->runPending();
    EXPECT_EQ(storeNames(), (std::vector<std::string>{"pc B", "mac C", "mac E", "mac A", "pc D"}));

    // Unfiltered, forward and backward.
    browser_->updateSearchFilter("");
    browser_->setSelectionIndexes({0});
    ASSERT_TRUE(browser_->canDragItemsAtIndexes({0}));
    ASSERT_TRUE(browser_->acceptDrop(2));
    mainQueue()->runPending();
    EXPECT_EQ(storeNames(), (std::vector<std::string>{"mac C", "pc B", "mac E", "mac A", "pc D"}));

    // A drag of something not selected is refused; drops without a drag or while busy too.
    browser_->setSelectionIndexes({1});
    EXPECT_FALSE(browser_->canDragItemsAtIndexes({3}));
    browser_->setSelectionIndexes({3});
    ASSERT_TRUE(browser_->canDragItemsAtIndexes({3}));
    browser_->setUserInteractionsEnabled(false);
    EXPECT_FALSE(browser_->acceptDrop(0));
    browser_->setUserInteractionsEnabled(true);
    EXPECT_FALSE(browser_->acceptDrop(0));
    mainQueue()->runPending();
    EXPECT_EQ(storeNames(), (std::vector<std::string>{"mac C", "pc B", "mac E", "mac A", "pc D"}));
}

TEST_F(BrowserTest, ItemSizeUpdatesOnceAfterAResizeBurst) {
    int updates = 0;
    for (int i = 0; i < 5; ++i) {
        browser_->scheduleItemSizeUpdate([&] { ++updates; });
        clock_.advance(std::chrono::milliseconds(60));
    }
    EXPECT_EQ(updates, 0);
    clock_.advance(std::chrono::milliseconds(40));
    EXPECT_EQ(updates, 1);
}

TEST_F(BrowserTest, EditedCopyIsStoredOnlyOnOk) {
    add({"Office"});
    std::shared_ptr<TVOScreen> editing;
    browser_->onEditScreen = [&](const std::shared_ptr<TVOScreen>& s) { editing = s; };
    ASSERT_TRUE(browser_->editScreenAtIndex(0));
    ASSERT_TRUE(editing);
    EXPECT_FALSE(browser_->userInteractionsEnabled());
    editing->settings()["name"] = "Renamed";
    EXPECT_EQ(store_->vederir()[0]->name().value_or(""), "Office");  // a copy
    browser_->settingsSheetEnded(-1001, editing);
    EXPECT_TRUE(browser_->userInteractionsEnabled());
    EXPECT_EQ(storeNames(), std::vector<std::string>{"Office"});
    ASSERT_TRUE(browser_->editScreenAtIndex(0));
    editing->settings()["name"] = "Renamed";
    browser_->settingsSheetEnded(-1002, editing);
    mainQueue()->runPending();
    EXPECT_EQ(storeNames(), std::vector<std::string>{"Renamed"});
    ASSERT_TRUE(browser_->editScreenAtIndex(0, true));
    browser_->settingsSheetEnded(-1002, editing);
    mainQueue()->runPending();
    EXPECT_EQ(storeNames(), (std::vector<std::string>{"Renamed", "Renamed Copy"}));
    EXPECT_FALSE(browser_->editScreenAtIndex(9));
}

TEST(DiscoveredGroups, FilterAndTheNoComputersHint) {
    mainQueue()->runPending();
    std::vector<std::shared_ptr<TVOFoundComputer>> cloud = {
        TVOFoundComputer::initWithTevaloConnectInfo({{"name", "Mac mini"},
                                                     {"hostname", "m.example"},
                                                     {"serverType", 4},
                                                     {"authType", 1},
                                                     {"UUID", "U1"}}),
        TVOFoundComputer::initWithTevaloConnectInfo({{"name", "Server"}, {"UUID", "U2"}})};
    std::vector<std::shared_ptr<TVOFoundComputer>> nearby;
    TVOUndoManager undo;
    TVOVirtualScheduler clock;
    TVOSavedVederirViewController browser(nullptr, undo,
                                          {[&] { return cloud; }, [&] { return nearby; }}, &clock);
    browser.updateDiscoveredViewDataSource();
    EXPECT_EQ(browser.itemsOfGroup(0).size(), 2u);
    browser.updateSearchFilter("MINI");
    ASSERT_EQ(browser.itemsOfGroup(0).size(), 1u);
    EXPECT_EQ(browser.itemsOfGroup(0)[0]->name(), "Mac mini");

    EXPECT_FALSE(browser.showNoComputersFoundTooltip());
    clock.advance(std::chrono::milliseconds(1999));
    EXPECT_FALSE(browser.showNoComputersFoundTooltip());
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(browser.showNoComputersFoundTooltip());  // the cloud group does not count

    browser.updateSearchFilter("");
    clock.advance(std::chrono::milliseconds(2000));
    EXPECT_TRUE(browser.showNoComputersFoundTooltip());

    // The menu check turns a non-Mac cloud entry's user login into a VNC password; adding
    // keeps it.
    auto forMenu = TVOSavedVederirViewController::screenFromComputer(*cloud[0], true);
    ASSERT_TRUE(forMenu);
    EXPECT_EQ(forMenu->settings()["authType"].integerValue(), 2);
    std::shared_ptr<TVOScreen> added;
    browser.onEditScreen = [&](const std::shared_ptr<TVOScreen>& s) { added = s; };
    browser.addComputerToSavedVederir(cloud[0]);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->settings()["serverType"].integerValue(), 4);
}

}  // namespace
