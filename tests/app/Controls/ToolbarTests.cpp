// Toolbar items validate through their target; the toolbar stays regular; the bottom bar
// and the search field draw as they should.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "app/Controls/TVOActions.h"
#include "app/Controls/TVOBottomToolbarView.h"
#include "app/Controls/TVOSearchFieldCell.h"
#include "app/Controls/TVOSegmentedControl.h"
#include "app/Controls/TVOToolbar.h"
#include "app/Controls/TVOToolbarItem.h"
#include "tests/support/PeerReadyLimit.h"

namespace {

// Implements the action only.
class PlainTarget : public QObject {
    Q_OBJECT
  public:
    int calls = 0;
    QObject* lastSender = nullptr;
  public slots:
    void connectScreen(QObject* sender) {
        ++calls;
        lastSender = sender;
    }
};

// Implements the action and decides.
class ValidatingTarget : public PlainTarget, public TVOToolbarItemValidation {
    Q_OBJECT
  public:
    bool answer = false;
    bool validateToolbarItem(QAction*) override { return answer; }
};

enum class Kind { Plain, PopUp, Segmented };

std::unique_ptr<TVOToolbarItem> makeItem(Kind kind, QWidget* view) {
    std::unique_ptr<TVOToolbarItem> item;
    switch (kind) {
        case Kind::Plain:
            item = std::make_unique<TVOToolbarItem>();
            break;
        case Kind::PopUp:
            item = std::make_unique<TVOPopUpToolbarItem>();
            break;
        case Kind::Segmented:
            item = std::make_unique<TVOSegmentedToolbarItem>();
            break;
    }
    item->setView(view);
    return item;
}

}  // namespace

TEST(ToolbarItem, ValidationTable) {
    struct Case {
        const char* what;
        Kind kind;
        int target;  // 0 none, 1 plain, 2 validating
        const char* action;
        bool answer;
        bool startEnabled;
        bool expected;
    };
    const Case cases[] = {
        {"button, target without validator", Kind::Plain, 1, "connectScreen", false, false, true},
        {"pop-up, target without validator", Kind::PopUp, 1, "connectScreen", false, true, false},
        {"segmented, target without validator", Kind::Segmented, 1, "connectScreen", false, false,
         true},
        {"no target keeps enabled", Kind::Plain, 0, "connectScreen", false, true, true},
        {"no target keeps disabled", Kind::PopUp, 0, "connectScreen", false, false, false},
        {"target lacks the action: unchanged", Kind::Plain, 2, "disconnect", false, true, true},
        {"validator says no", Kind::Plain, 2, "connectScreen", false, true, false},
        {"validator says yes", Kind::PopUp, 2, "connectScreen", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlainTarget plain;
        ValidatingTarget validating;
        validating.answer = c.answer;
        QWidget* view = c.kind == Kind::Segmented ? static_cast<QWidget*>(new TVOSegmentedControl)
                                                  : new QPushButton("Connect");
        auto item = makeItem(c.kind, view);
        item->setTarget(c.target == 0   ? nullptr
                        : c.target == 1 ? static_cast<QObject*>(&plain)
                                        : &validating);
        item->setAction(c.action);
        item->setEnabled(c.startEnabled);
        view->setEnabled(c.startEnabled);
        item->validate();
        EXPECT_EQ(item->isEnabled(), c.expected);
        EXPECT_EQ(view->isEnabled(), c.expected);
    }
}

TEST(ToolbarItem, AViewThatIsNoControlIsLeftAlone) {
    ValidatingTarget target;
    target.answer = false;
    auto item = makeItem(Kind::Plain, new QLabel("Status"));
    item->setTarget(&target);
    item->setAction("connectScreen");
    item->validate();
    EXPECT_TRUE(item->isEnabled());
}

TEST(ToolbarItem, ButtonIsTheViewOnlyWhenItIsAButton) {
    auto* push = new QPushButton("Connect");
    auto buttonItem = makeItem(Kind::Plain, push);
    EXPECT_EQ(buttonItem->button(), push);
    auto segmentedItem = makeItem(Kind::Segmented, new TVOSegmentedControl);
    EXPECT_EQ(segmentedItem->button(), nullptr);
}

TEST(ToolbarItem, ClickingTheControlSendsTheActionToTheTarget) {
    PlainTarget target;
    auto* push = new QPushButton("Connect");
    auto item = makeItem(Kind::Plain, push);
    item->setTarget(&target);
    item->setAction("connectScreen");
    push->click();
    EXPECT_EQ(target.calls, 1);
    EXPECT_EQ(target.lastSender, push);

    auto* segmented = new TVOSegmentedControl;
    segmented->setSegmentCount(3);
    auto segmentedItem = makeItem(Kind::Segmented, segmented);
    segmentedItem->setTarget(&target);
    segmentedItem->setAction("connectScreen");
    segmented->segment(2)->click();
    EXPECT_EQ(target.calls, 2);
    EXPECT_EQ(segmented->selectedSegment(), 2);
}

TEST(PopUpToolbarItem, MenuBelongsToAButtonViewAndOtherwiseNothingChanges) {
    QMenu menu;
    auto* tool = new QToolButton;
    auto withButton = std::make_unique<TVOPopUpToolbarItem>();
    withButton->setView(tool);
    withButton->setMenu(&menu);
    EXPECT_EQ(withButton->menu(), &menu);
    EXPECT_EQ(tool->menu(), &menu);

    auto withLabel = std::make_unique<TVOPopUpToolbarItem>();
    withLabel->setView(new QLabel("Not a control"));
    withLabel->setMenu(&menu);
    EXPECT_EQ(withLabel->menu(), nullptr);
}

TEST(Toolbar, StaysRegularAndValidatesItsItemsWhenShown) {
    QMainWindow window;
    auto* toolbar = new TVOToolbar("Session");
    window.addToolBar(toolbar);
    const QSize regular = toolbar->iconSize();
    toolbar->setSizeMode(TVOToolbar::SizeMode::Small);
    EXPECT_EQ(toolbar->sizeMode(), TVOToolbar::SizeMode::Regular);
    EXPECT_EQ(toolbar->iconSize(), regular);

    ValidatingTarget target;
    target.answer = false;
    auto* item = new TVOToolbarItem(toolbar);
    item->setView(new QPushButton("Connect"));
    item->setTarget(&target);
    item->setAction("connectScreen");
    toolbar->addAction(item);
    auto* segmentedItem = new TVOSegmentedToolbarItem(toolbar);
    auto* segments = new TVOSegmentedControl;
    segments->setSegmentCount(2);
    segmentedItem->setView(segments);
    toolbar->addAction(segmentedItem);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(
        &window, static_cast<int>(testsupport::kPeerReadyLimit.count())));
    EXPECT_FALSE(item->isEnabled());
    EXPECT_EQ(segments->segment(1)->iconSize(), toolbar->iconSize())
        << "segments size like buttons";
    target.answer = true;
    toolbar->validateVisibleItems();
    EXPECT_TRUE(item->isEnabled());
}

TEST(Actions, AnActionTakesTheSenderAndNeedsAMethodOfItsName) {
    QMainWindow window;
    auto* target = new PlainTarget;
    target->setParent(&window);
    QWidget central;
    EXPECT_TRUE(TVORespondsToAction(target, "connectScreen"));
    EXPECT_FALSE(TVORespondsToAction(target, "connect"));
    EXPECT_FALSE(TVORespondsToAction(nullptr, "connectScreen"));
    EXPECT_TRUE(TVOSendAction("connectScreen", target, &central));
    EXPECT_EQ(target->lastSender, &central);
}

TEST(BottomToolbarView, GradientFromLightToDarkGreyUnderAHairline) {
    TVOBottomToolbarView bar;
    bar.resize(100, 30);
    const QImage image = bar.grab().toImage();
    EXPECT_EQ(qGray(image.pixel(50, 0)), 180);
    EXPECT_NEAR(qGray(image.pixel(50, 1)), 0.918 * 255, 3);
    EXPECT_NEAR(qGray(image.pixel(50, 29)), 0.788 * 255, 3);
    EXPECT_GT(qGray(image.pixel(50, 10)), qGray(image.pixel(50, 20)));
}

TEST(SearchFieldCell, TwentyTwoPointsHighGivesARadiusOfTen) {
    const QRectF frame(0, 0, 180, 22);
    EXPECT_EQ(TVOSearchFieldCell::interiorRect(frame), QRectF(1, 1, 178, 20));
    EXPECT_DOUBLE_EQ(TVOSearchFieldCell::cornerRadius(frame), 10.0);

    QWidget host;
    host.setAutoFillBackground(true);
    QPalette palette = host.palette();
    palette.setColor(QPalette::Window, Qt::black);
    host.setPalette(palette);
    auto* field = new TVOSearchFieldCell(&host);
    field->setBackgroundColor(Qt::white);
    field->setGeometry(0, 0, 180, 22);
    host.resize(180, 22);
    const QImage image = host.grab().toImage();
    EXPECT_EQ(qGray(image.pixel(0, 0)), 0) << "the corner lies outside the rounded background";
    EXPECT_EQ(qGray(image.pixel(90, 11)), 255) << "the inside is the background colour";
    EXPECT_NEAR(qGray(image.pixel(90, 1)), qGray(QColor(Qt::lightGray).rgb()), 8) << "outline";
}

#include "ToolbarTests.moc"
