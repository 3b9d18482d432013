// The library window's views drawn offscreen: the grid with 3 and with 200 saved screens,
// the discovered list, the screenshot card, and the open-link sheet. The grabs are kept in
// the build tree's screenshots folder to be looked at.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>
#include <filesystem>
#include <iostream>

#include "app/Library/TVOCollectionView.h"
#include "app/Library/TVODiscoveredCells.h"
#include "app/Library/TVOOpenLinkSheet.h"
#include "app/Library/TVOSavedVederirView.h"
#include "app/Library/TVOSavedVederirViewController.h"
#include "app/Library/TVOScreenshotImageView.h"
#include "app/Shell/TVOPresenter.h"
#include "app/Shell/TVOVirtualScheduler.h"
#include "app/Stores/TVOSavedConnectionsController.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/app/AppTestSupport.h"

using tevalo::test::mainQueue;
using tevalo::test::TemporaryFolder;

namespace {

void saveGrab(const QImage& image, const std::string& name) {
    std::filesystem::create_directories(TEVALO_SCREENSHOT_DIR);
    image.save(QString::fromStdString(std::string(TEVALO_SCREENSHOT_DIR) + "/" + name + ".png"));
}

bool sameColour(QRgb a, QColor b, int tolerance = 6) {
    return std::abs(qRed(a) - b.red()) <= tolerance &&
           std::abs(qGreen(a) - b.green()) <= tolerance &&
           std::abs(qBlue(a) - b.blue()) <= tolerance;
}

// How many pixels of `image` inside `area` have about colour `colour`.
int countColour(const QImage& image, const QRect& area, QColor colour, int tolerance = 12) {
    int count = 0;
    const QRect clipped = area.intersected(image.rect());
    for (int y = clipped.top(); y <= clipped.bottom(); ++y)
        for (int x = clipped.left(); x <= clipped.right(); ++x)
            if (sameColour(image.pixel(x, y), colour, tolerance)) ++count;
    return count;
}

TEST(ScreenshotCard, FitsCentresAndInsets) {
    struct Case {
        QSizeF image;
        QRectF bounds;
        QRectF expected;
    };
    const Case cases[] = {
        // No width: a 300 × 200 card, fitted by width into a taller view.
        {{0, 0}, {0, 0, 300, 300}, {8, 58, 284, 184}},
        // Wide image in a tall item: by width, centred vertically.
        {{1000, 250}, {0, 0, 200, 200}, {8, 83, 184, 34}},
        // Tall image: by height, centred horizontally.
        {{100, 400}, {10, 10, 200, 200}, {93, 18, 34, 184}},
        // Same ratio: fills the bounds less the inset.
        {{344, 242}, {0, 0, 344, 242}, {8, 8, 328, 226}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TVOScreenshotImageView::cardRect(c.image, c.bounds), c.expected)
            << c.image.width() << "x" << c.image.height();
}

class GridTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mainQueue()->runPending();
        std::filesystem::remove(TVOSavedConnectionsController::localStoragePath());
        defaults_ = std::make_unique<platform::UserDefaults>(folder_ / "defaults.plist");
        store_ = TVOSavedConnectionsController::create(*defaults_);
        mainQueue()->runPending();
    }
    void TearDown() override {
        view_.reset();
        browser_.reset();
        store_.reset();
        mainQueue()->runPending();
    }
    void fill(int count) {
        for (int i = 0; i < count; ++i) {
            auto screen = TVOScreen::newScreen();
            screen->settings()["name"] = "Computer " + std::to_string(i + 1);
            screen->settings()["hostname"] = "host" + std::to_string(i + 1) + ".local";
            screen->settings()["serverType"] = int64_t{i % 3 == 0 ? 1 : (i % 3 == 1 ? 3 : 4)};
            store_->addScreen(screen);
        }
        mainQueue()->runPending();
    }
    void show(QSize size) {
        browser_ = std::make_unique<TVOSavedVederirViewController>(
            store_, undo_,
            TVOSavedVederirViewController::DiscoverySource{[this] { return cloud_; },
                                                           [this] { return nearby_; }},
            &clock_);
        view_ = std::make_unique<TVOSavedVederirView>(*browser_);
        view_->resize(size);
        view_->show();
        browser_->updateDiscoveredViewDataSource();
        settle();
    }
    void settle() {
        for (int i = 0; i < 3; ++i) {
            QApplication::processEvents();
            clock_.advance(std::chrono::milliseconds(200));
            mainQueue()->runPending();
        }
        QApplication::processEvents();
    }
    QRect itemRect(int row) {
        TVOCollectionView* grid = view_->collectionView();
        const QRect rect = grid->visualRect(grid->listModel().index(row));
        return QRect(grid->viewport()->mapTo(view_.get(), rect.topLeft()), rect.size());
    }

    TemporaryFolder folder_;
    std::unique_ptr<platform::UserDefaults> defaults_;
    std::shared_ptr<TVOSavedConnectionsController> store_;
    TVOUndoManager undo_;
    TVOVirtualScheduler clock_;
    std::vector<std::shared_ptr<TVOFoundComputer>> cloud_;
    std::vector<std::shared_ptr<TVOFoundComputer>> nearby_;
    std::unique_ptr<TVOSavedVederirViewController> browser_;
    std::unique_ptr<TVOSavedVederirView> view_;
};

TEST_F(GridTest, ThreeScreensInTwoColumnsWithSelectionAndBadge) {
    fill(3);
    QImage shot(1440, 900, QImage::Format_RGB32);
    shot.fill(QColor(200, 60, 60));
    store_->vederir()[1]->setScreenshot(shot);
    show(QSize(1000, 600));
    TVOCollectionView* grid = view_->collectionView();
    ASSERT_TRUE(grid->isVisible());
    EXPECT_FALSE(view_->noSavedVederirView()->isVisible());
    const QRect first = itemRect(0), second = itemRect(1), third = itemRect(2);
    EXPECT_EQ(first.top(), second.top());
    EXPECT_GT(second.left(), first.left());
    EXPECT_EQ(third.left(), first.left());
    EXPECT_GT(third.top(), first.top());
    const int pane = view_->collectionView()->parentWidget()->width();
    EXPECT_NEAR(first.width(), pane / 2 - 1, 12);  // less half a scroll bar's room
    EXPECT_NEAR(first.height(), 242.0 * first.width() / 344.0, 1.5);

    browser_->setSelectionIndexes({1});
    store_->vederir()[2]->setConnected(true);
    settle();
    EXPECT_EQ(grid->selectionModel()->selectedIndexes().size(), 1);
    const QImage image = view_->grab().toImage();
    saveGrab(image, "library-grid-3");
    // The selected card's outline and its red screenshot; the badge beside the third name.
    EXPECT_GT(countColour(image, second, QColor(84, 145, 230), 10), 50);
    EXPECT_GT(countColour(image, second, QColor(200, 60, 60), 4), 1000);
    EXPECT_EQ(countColour(image, first, QColor(84, 145, 230), 4), 0);
    EXPECT_GT(
        countColour(image, third.adjusted(0, third.height() - 30, 0, 0), QColor(52, 199, 89), 6),
        20);
    EXPECT_EQ(
        countColour(image, first.adjusted(0, first.height() - 30, 0, 0), QColor(52, 199, 89), 6),
        0);

    store_->vederir()[2]->setConnected(false);
    settle();
    const QImage after = view_->grab().toImage();
    EXPECT_EQ(
        countColour(after, third.adjusted(0, third.height() - 30, 0, 0), QColor(52, 199, 89), 6),
        0);
}

TEST_F(GridTest, TwoHundredScreensInThreeColumnsScroll) {
    fill(200);
    show(QSize(1100, 700));
    TVOCollectionView* grid = view_->collectionView();
    const QRect first = itemRect(0), second = itemRect(1), third = itemRect(2),
                fourth = itemRect(3);
    EXPECT_EQ(first.top(), third.top());
    EXPECT_LT(second.left(), third.left());
    EXPECT_EQ(fourth.left(), first.left());
    EXPECT_GT(fourth.top(), first.top());
    // No horizontal overflow: three columns fit beside the scroll bar.
    EXPECT_LE(third.right(), grid->viewport()->width());
    saveGrab(view_->grab().toImage(), "library-grid-200-top");
    grid->scrollToBottom();
    settle();
    EXPECT_GT(grid->verticalScrollBar()->value(), 0);
    const QRect last = grid->visualRect(grid->listModel().index(199));
    EXPECT_TRUE(grid->viewport()->rect().intersects(last));
    saveGrab(view_->grab().toImage(), "library-grid-200-bottom");

    // The search narrows the grid as typed.
    browser_->updateSearchFilter("computer 19");
    settle();
    EXPECT_EQ(grid->listModel().rowCount(), 11);  // 19 and 190-199
    saveGrab(view_->grab().toImage(), "library-grid-200-filtered");
}

TEST_F(GridTest, EmptyLibraryShowsTheEmptyView) {
    show(QSize(800, 500));
    EXPECT_TRUE(view_->noSavedVederirView()->isVisible());
    EXPECT_FALSE(view_->collectionView()->isVisible());
    fill(1);
    settle();
    EXPECT_TRUE(view_->collectionView()->isVisible());
}

TEST_F(GridTest, ClicksDoNothingWhileTheBrowserIsBusy) {
    fill(3);
    show(QSize(1000, 600));
    TVOCollectionView* grid = view_->collectionView();
    const QPoint centre = grid->visualRect(grid->listModel().index(0)).center();
    browser_->setUserInteractionsEnabled(false);
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, centre);
    QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, centre);
    EXPECT_TRUE(browser_->selectionIndexes().empty());
    browser_->setUserInteractionsEnabled(true);
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, centre);
    EXPECT_EQ(browser_->selectionIndexes(), TVOSavedVederirViewController::IndexSet{0});

    // A double click selects and asks the delegate to connect; a single click only selects.
    struct Delegate : TVOSavedVederirViewDelegate {
        std::vector<std::string> asked;
        bool initiateConnectionWithScreen(const std::shared_ptr<TVOScreen>& s, bool) override {
            asked.push_back(s->name().value_or(""));
            return true;
        }
    } delegate;
    browser_->setDelegate(&delegate);
    const QPoint second = grid->visualRect(grid->listModel().index(1)).center();
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, second);
    EXPECT_TRUE(delegate.asked.empty());
    QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, second);
    EXPECT_EQ(delegate.asked, std::vector<std::string>{"Computer 2"});
    browser_->setDelegate(nullptr);
}

TEST_F(GridTest, DeletionPopoverDeletesTheScreenItNamed) {
    fill(3);
    show(QSize(1000, 600));
    browser_->setSelectionIndexes({1});
    browser_->deleteScreenAtIndex(browser_->firstSelectedSavedItemIndex());
    settle();
    TVOConfirmDeletionPopover* popover = view_->confirmDeletionPopover();
    ASSERT_TRUE(popover->isVisible());
    EXPECT_TRUE(popover->message()->text().contains("Computer 2"));
    browser_->setSelectionIndexes({0});
    popover->deleteButton()->click();
    settle();
    EXPECT_FALSE(popover->isVisible());
    ASSERT_EQ(store_->vederir().size(), 2u);
    EXPECT_EQ(store_->vederir()[0]->name().value_or(""), "Computer 1");
    EXPECT_EQ(store_->vederir()[1]->name().value_or(""), "Computer 3");
    EXPECT_TRUE(browser_->userInteractionsEnabled());

    // Closed without an answer: nothing deleted, interaction back.
    browser_->setSelectionIndexes({0});
    browser_->deleteScreenAtIndex(0);
    settle();
    popover->hide();
    settle();
    EXPECT_EQ(store_->vederir().size(), 2u);
    EXPECT_TRUE(browser_->userInteractionsEnabled());
}

TEST_F(GridTest, DiscoveredListWithFewAndManyComputers) {
    fill(3);
    for (int i = 0; i < 3; ++i)
        nearby_.push_back(TVOFoundComputer::initWithTevaloConnectInfo(
            {{"name", i == 0 ? "Office MacBook Pro" : "Studio " + std::to_string(i)},
             {"UUID", "N" + std::to_string(i)},
             {"serverType", int64_t{3}}}));
    cloud_.push_back(TVOFoundComputer::initWithTevaloConnectInfo(
        {{"name", "Cloud Mac"}, {"UUID", "C"}, {"serverType", int64_t{1}}}));
    show(QSize(1000, 600));
    QTreeWidget* outline = view_->outlineView();
    ASSERT_EQ(outline->topLevelItemCount(), 2);
    EXPECT_EQ(outline->topLevelItem(0)->childCount(), 1);
    EXPECT_EQ(outline->topLevelItem(1)->childCount(), 3);
    EXPECT_FALSE(view_->noComputersFoundHint()->isVisible());
    saveGrab(view_->grab().toImage(), "library-discovered-3");

    // Menus: none on a group row; the Mac-only item only for a Mac.
    EXPECT_FALSE(view_->prepareOutlineMenu(outline->topLevelItem(1)));
    EXPECT_FALSE(view_->prepareOutlineMenu(nullptr));
    auto macOnlyVisible = [&] {
        for (QAction* action : view_->outlineMenu()->actions())
            if (action->data().toInt() == TVOSavedVederirView::kMacOnlyMenuTag)
                return action->isVisible();
        return false;
    };
    ASSERT_TRUE(view_->prepareOutlineMenu(outline->topLevelItem(0)->child(0)));  // serverType 1
    EXPECT_TRUE(macOnlyVisible());
    ASSERT_TRUE(view_->prepareOutlineMenu(outline->topLevelItem(1)->child(1)));  // Linux
    EXPECT_FALSE(macOnlyVisible());

    nearby_.clear();
    for (int i = 0; i < 200; ++i)
        nearby_.push_back(TVOFoundComputer::initWithTevaloConnectInfo(
            {{"name", "Nearby " + std::to_string(i)}, {"UUID", "M" + std::to_string(i)}}));
    browser_->updateDiscoveredViewDataSource();
    settle();
    EXPECT_EQ(outline->topLevelItem(1)->childCount(), 200);
    saveGrab(view_->grab().toImage(), "library-discovered-200");

    nearby_.clear();
    browser_->updateDiscoveredViewDataSource();
    clock_.advance(std::chrono::milliseconds(2000));
    settle();
    EXPECT_TRUE(view_->noComputersFoundHint()->isVisible());
}

TEST_F(GridTest, DiscoveredPaneCollapsesExpandsAndRemembers) {
    fill(5);
    platform::UserDefaults defaults(folder_ / "pane.plist");
    defaults.setObject(TVOSavedVederirView::kDiscoveredViewWidthKey, 340.0);
    TVOScheduler::setStandard(&clock_);
    show(QSize(1100, 600));
    view_->setDefaults(&defaults);
    view_->restoreDiscoveredViewState();
    settle();
    EXPECT_NEAR(view_->discoveredView()->width(), 340, 2);
    bool reported = false, lastCollapsed = false;
    view_->discoveredViewHasCollapsed = [&](bool collapsed) {
        reported = true;
        lastCollapsed = collapsed;
    };

    view_->toggleDiscoveredView();
    for (int i = 0; i < 20; ++i) settle();
    EXPECT_TRUE(view_->isDiscoveredViewCollapsed());
    EXPECT_TRUE(reported && lastCollapsed);
    EXPECT_TRUE(defaults.boolean(TVOSavedVederirView::kCollapseDiscoveredViewKey));
    const int wideItem = view_->collectionView()->gridSize().width();
    EXPECT_GT(wideItem, 300);  // the grid took the room
    saveGrab(view_->grab().toImage(), "library-discovered-collapsed");

    reported = false;
    view_->toggleDiscoveredView();
    for (int i = 0; i < 20; ++i) settle();
    EXPECT_FALSE(view_->isDiscoveredViewCollapsed());
    EXPECT_TRUE(reported && !lastCollapsed);
    EXPECT_NEAR(view_->discoveredView()->width(), 340, 2);  // back where it was
    EXPECT_FALSE(defaults.boolean(TVOSavedVederirView::kCollapseDiscoveredViewKey));

    // A new window starts collapsed when it was left so.
    view_->collapseDiscoveredView(true, false);
    view_ = std::make_unique<TVOSavedVederirView>(*browser_);
    view_->setDefaults(&defaults);
    view_->resize(1100, 600);
    view_->show();
    settle();
    view_->restoreDiscoveredViewState();
    settle();
    EXPECT_TRUE(view_->isDiscoveredViewCollapsed());
    view_.reset();
    TVOScheduler::setStandard(nullptr);
}

TEST(TableCellView, HoverButtonAndCloudImageFollowInteractionAndSignIn) {
    TVOTableCellView cell;
    cell.resize(260, 24);
    QImage cloud(16, 16, QImage::Format_ARGB32);
    cloud.fill(Qt::darkMagenta);
    cell.imageView()->setPixmap(QPixmap::fromImage(cloud));
    cell.textField()->setText("Studio");
    bool signedIn = true;
    cell.setSignedInProvider([&] { return signedIn; });
    cell.show();
    cell.grab();
    EXPECT_EQ(cell.imageView()->width(), 16);

    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QEvent leave(QEvent::Leave);
    cell.setUserInteractionsEnabled(false);
    QApplication::sendEvent(&cell, &enter);
    EXPECT_FALSE(cell.addButton()->isVisible());
    cell.setUserInteractionsEnabled(true);
    QApplication::sendEvent(&cell, &enter);
    EXPECT_TRUE(cell.addButton()->isVisible());
    cell.setUserInteractionsEnabled(false);
    QApplication::sendEvent(&cell, &leave);
    EXPECT_FALSE(cell.addButton()->isVisible());  // hiding always works

    signedIn = false;
    cell.grab();
    EXPECT_EQ(cell.imageView()->width(), 0);  // no cloud image and no gap
    signedIn = true;
    cell.grab();
    EXPECT_EQ(cell.imageView()->width(), 16);
}

TEST(OpenLinkSheet, ButtonFollowsTheFieldAndTheLinkIsKeptAsTyped) {
    TVOOpenLinkSheet sheet;
    sheet.show();
    EXPECT_FALSE(sheet.openButton()->isEnabled());
    const std::pair<const char*, bool> steps[] = {
        {"vnc://", false},
        {"vnc://h", true},
        {"VNC://host", false},
        {" vnc://host", false},
        {"tevalo://Office%20Mac", true},
        {"vnc://two words", true},
    };
    for (const auto& [text, enabled] : steps) {
        sheet.linkField()->clear();
        QTest::keyClicks(sheet.linkField(), text);
        EXPECT_EQ(sheet.openButton()->isEnabled(), enabled) << text;
    }
    // Passes the rule but is no link: Ok, and no link.
    QSignalSpy finished(&sheet, &QDialog::finished);
    sheet.openButton()->click();
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), SheetCode::Ok);
    EXPECT_FALSE(sheet.link());

    sheet.reset();
    EXPECT_TRUE(sheet.linkField()->text().isEmpty());
    EXPECT_FALSE(sheet.openButton()->isEnabled());
    sheet.show();
    QTest::keyClicks(sheet.linkField(), "tevalo://Office%20Mac");
    EXPECT_EQ(sheet.link().value_or(""), "tevalo://Office%20Mac");
    // Another field's text does not touch the button.
    QLineEdit other;
    QTest::keyClicks(&other, "x");
    EXPECT_TRUE(sheet.openButton()->isEnabled());
    QTest::keyClick(sheet.linkField(), Qt::Key_Escape);
    ASSERT_EQ(finished.count(), 2);
    EXPECT_EQ(TVOSheetCodeForDialogResult(finished.at(1).at(0).toInt()), SheetCode::Cancel);
}

}  // namespace
