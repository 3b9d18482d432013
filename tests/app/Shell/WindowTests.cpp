// TVOWindow: its event delegate sees key events before any widget, an Escape the delegate
// does not take closes the window, and a destroyed QObject delegate is forgotten.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QLineEdit>
#include <QTest>
#include <QToolBar>
#include <memory>

#include "app/Shell/TVOWindow.h"
#include "tests/support/PeerReadyLimit.h"

namespace {

class KeyTaker : public QObject, public TVOWindowEventDelegate {
  public:
    bool takeEscape = false;
    std::vector<int> keysSeen;
    bool shouldHandleEvent(QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        const int key = static_cast<QKeyEvent*>(event)->key();
        keysSeen.push_back(key);
        return key == Qt::Key_Escape ? takeEscape : key == Qt::Key_A;
    }
};

struct WindowUnderTest {
    WindowUnderTest() {
        window = std::make_unique<TVOWindow>();
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        field = new QLineEdit(window.get());
        window->setCentralWidget(field);
        window->resize(300, 200);
        window->show();
        field->setFocus();
    }
    bool exposed() {
        return QTest::qWaitForWindowExposed(window.get(),
                                            static_cast<int>(testsupport::kPeerReadyLimit.count()));
    }
    void press(Qt::Key key) { QTest::keyClick(window->windowHandle(), key); }
    std::unique_ptr<TVOWindow> window;
    QLineEdit* field = nullptr;
};

}  // namespace

TEST(TVOWindow, EscapeClosesTheWindowWhenNoDelegateTakesIt) {
    WindowUnderTest w;
    ASSERT_TRUE(w.exposed());
    w.press(Qt::Key_Escape);
    EXPECT_FALSE(w.window->isVisible());
}

TEST(TVOWindow, TheDelegateSeesKeysBeforeTheFocusedWidgetAndMayTakeThem) {
    WindowUnderTest w;
    ASSERT_TRUE(w.exposed());
    KeyTaker delegate;
    delegate.takeEscape = true;
    w.window->setEventDelegate(&delegate);
    w.press(Qt::Key_A);  // taken: the field never sees it
    w.press(Qt::Key_B);  // offered, declined: the field types it
    w.press(Qt::Key_Escape);
    EXPECT_EQ(delegate.keysSeen, (std::vector<int>{Qt::Key_A, Qt::Key_B, Qt::Key_Escape}));
    EXPECT_EQ(w.field->text(), "b");
    EXPECT_TRUE(w.window->isVisible()) << "the delegate took the Escape";

    delegate.takeEscape = false;
    w.press(Qt::Key_Escape);
    EXPECT_FALSE(w.window->isVisible());
}

TEST(TVOWindow, ADestroyedDelegateIsForgotten) {
    WindowUnderTest w;
    ASSERT_TRUE(w.exposed());
    auto delegate = std::make_unique<KeyTaker>();
    w.window->setEventDelegate(delegate.get());
    EXPECT_EQ(w.window->eventDelegate(), delegate.get());
    delegate.reset();
    EXPECT_EQ(w.window->eventDelegate(), nullptr);
    w.press(Qt::Key_A);
    EXPECT_EQ(w.field->text(), "a");
}

TEST(TVOWindow, NonContentSizeIsTheFrameLessTheCentralWidget) {
    WindowUnderTest w;
    QToolBar* toolbar = w.window->addToolBar("Tools");
    toolbar->addAction("Connect");
    ASSERT_TRUE(w.exposed());
    QTest::qWait(0);
    const QSizeF chrome = w.window->nonContentSize();
    EXPECT_EQ(chrome.width(), w.window->frameGeometry().width() - w.field->width());
    EXPECT_EQ(chrome.height(), w.window->frameGeometry().height() - w.field->height());
    EXPECT_GE(chrome.height(), toolbar->height());
}
