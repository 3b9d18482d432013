// The session menu's trap of key equivalents, and the clipboard progress sheet, offscreen.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <vector>

#include "app/Session/TVOConnectionMenu.h"
#include "app/Session/TVOPasteboardProgressWindow.h"
#include "tests/app/Session/WidgetTestSupport.h"
#include "tests/support/DesktopActivation.h"
#include "tests/support/PeerReadyLimit.h"

namespace tevalo::test {
namespace {

// A session window: its controller takes trapped keys; its focus is a field that records
// the key events reaching it.
class SessionWindow : public QMainWindow, public TVOKeyDownResponder {
  public:
    SessionWindow() {
        menu = new TVOConnectionMenu;
        setMenuBar(menu);
        quit = menu->addMenu("Session")->addAction("Quit");
        quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
        connect(quit, &QAction::triggered, [this] { ++fired; });
        field = new QLineEdit;
        setCentralWidget(field);
        field->installEventFilter(&recorder);
        resize(400, 300);
    }

    void keyDown(QKeyEvent* event) override { keyDowns.push_back(event->keyCombination()); }

    struct Recorder : QObject {
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease)
                seen.push_back({event->type(), static_cast<QKeyEvent*>(event)->key()});
            return false;
        }
        std::vector<std::pair<QEvent::Type, int>> seen;
    } recorder;

    TVOConnectionMenu* menu = nullptr;
    QAction* quit = nullptr;
    QLineEdit* field = nullptr;
    int fired = 0;
    std::vector<QKeyCombination> keyDowns;
};

class ConnectionMenuTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::activateOnDesktop(window_));
        window_.field->setFocus();
    }

    SessionWindow window_;
};

TEST_F(ConnectionMenuTest, WithoutTheTrapMenuKeysWork) {
    QTest::keyClick(window_.field, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(window_.fired, 1);
    EXPECT_TRUE(window_.keyDowns.empty());
    QTest::keyClicks(window_.field, "ab");
    EXPECT_EQ(window_.field->text(), "ab");
}

TEST_F(ConnectionMenuTest, TrappedKeysGoToTheControllerOnceAndFireNoItem) {
    window_.menu->setTrapPerformKeyEquivalentEvents(true);
    EXPECT_TRUE(window_.menu->trapPerformKeyEquivalentEvents());
    QTest::keyClick(window_.field, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(window_.fired, 0);
    ASSERT_EQ(window_.keyDowns.size(), 1u);
    EXPECT_EQ(window_.keyDowns[0], QKeyCombination(Qt::ControlModifier, Qt::Key_Q));
    // The press of Q went to the controller only; releases and Control travel as usual.
    using Seen = std::vector<std::pair<QEvent::Type, int>>;
    EXPECT_EQ(window_.recorder.seen, (Seen{{QEvent::KeyPress, Qt::Key_Control},
                                           {QEvent::KeyRelease, Qt::Key_Q},
                                           {QEvent::KeyRelease, Qt::Key_Control}}));

    QTest::keyClicks(window_.field, "ab");
    EXPECT_EQ(window_.keyDowns.size(), 3u);
    EXPECT_EQ(window_.field->text(), "");

    window_.menu->setTrapPerformKeyEquivalentEvents(false);
    QTest::keyClick(window_.field, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(window_.fired, 1);
    EXPECT_EQ(window_.keyDowns.size(), 3u);
}

TEST_F(ConnectionMenuTest, ReleasesAndModifierKeysAloneAreNeverTrapped) {
    window_.menu->setTrapPerformKeyEquivalentEvents(true);
    for (Qt::Key key : {Qt::Key_Shift, Qt::Key_Control, Qt::Key_Alt, Qt::Key_Meta}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        EXPECT_FALSE(window_.menu->performKeyEquivalent(&press)) << key;
    }
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_FALSE(window_.menu->performKeyEquivalent(&release));
    EXPECT_TRUE(window_.keyDowns.empty());

    QTest::keyPress(window_.field, Qt::Key_Shift);
    QTest::keyRelease(window_.field, Qt::Key_Shift);
    EXPECT_TRUE(window_.keyDowns.empty());
    using Seen = std::vector<std::pair<QEvent::Type, int>>;
    EXPECT_EQ(window_.recorder.seen,
              (Seen{{QEvent::KeyPress, Qt::Key_Shift}, {QEvent::KeyRelease, Qt::Key_Shift}}));
}

TEST_F(ConnectionMenuTest, ASheetOverTheSessionGetsItsOwnKeys) {
    window_.menu->setTrapPerformKeyEquivalentEvents(true);
    QDialog sheet(&window_);
    sheet.setWindowModality(Qt::WindowModal);
    auto* name = new QLineEdit(&sheet);
    sheet.open();
    sheet.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(
        &sheet, static_cast<int>(testsupport::kPeerReadyLimit.count())));
    name->setFocus();
    QTest::keyClicks(name, "ann");
    EXPECT_EQ(name->text(), "ann");
    EXPECT_TRUE(window_.keyDowns.empty());
}

TEST_F(ConnectionMenuTest, DestroyingTheTrappingMenuLeavesKeysAlone) {
    window_.menu->setTrapPerformKeyEquivalentEvents(true);
    delete window_.menu;
    QTest::keyClicks(window_.field, "ok");
    EXPECT_EQ(window_.field->text(), "ok");
}

// ---- Clipboard progress sheet ----

TEST(PasteboardProgressWindow, ShowsItsProgressAndCancelsWithMinus1001) {
    QMainWindow parent;
    parent.resize(600, 400);
    parent.show();
    auto* sheet = new TVOPasteboardProgressWindow(&parent);
    std::vector<int> codes;
    sheet->beginSheet([&codes](int code) { codes.push_back(code); });
    ASSERT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);

    const QColor highlight = sheet->palette().color(QPalette::Highlight);
    QProgressBar* bar = sheet->progress();
    EXPECT_EQ(bar->maximum(), 0);  // busy until told otherwise
    bar->setRange(0, 100);
    bar->setValue(0);
    const QImage empty = grabWidget(*sheet, "pasteboard-progress-0");
    bar->setValue(50);
    sheet->statusText()->setText("Sending the clipboard…");
    const QImage half = grabWidget(*sheet, "pasteboard-progress-50");
    const QRect barArea = bar->geometry();
    const QRect left(barArea.left(), barArea.top(), barArea.width() / 2 - 4, barArea.height());
    const QRect right(barArea.center().x() + 4, barArea.top(), barArea.width() / 2 - 4,
                      barArea.height());
    EXPECT_EQ(countNear(empty, left, highlight, 40), 0);
    EXPECT_GT(countNear(half, left, highlight, 40), left.width() * left.height() / 3);
    EXPECT_EQ(countNear(half, right, highlight, 40), 0);

    QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(codes, std::vector<int>{-1001});
    EXPECT_FALSE(sheet->isVisible());

    sheet->beginSheet([&codes](int code) { codes.push_back(code); });
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_EQ(codes, (std::vector<int>{-1001, -1001}));
}

}  // namespace
}  // namespace tevalo::test
