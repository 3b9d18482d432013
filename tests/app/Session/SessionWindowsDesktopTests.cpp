// The credentials sheet, the session menu's trap and the full-screen placeholder on a real
// X server with openbox, driven through xdotool as a user would.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/Controls/BRVSpinningProgressIndicator.h"
#include "app/Session/TVOAuthenticationWindow.h"
#include "app/Session/TVOConnectionMenu.h"
#include "app/Session/TVOPlaceholderScreenshotView.h"
#include "tests/app/Session/WidgetTestSupport.h"
#include "tests/support/DesktopActivation.h"
#include "tests/support/PeerProcess.h"

namespace tevalo::test {
namespace {

constexpr int kPatience = 60000;  // ms; a loaded machine is slow, never wrong

// The X server the whole run shows its windows on (made by main before the QApplication).
testsupport::XvfbPeer* desktop = nullptr;

void xdotool(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"/usr/bin/xdotool"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ASSERT_EQ(desktop->runOnDisplay(command), 0) << arguments.front();
}

// The screen as the X server shows it.
QImage screenshotOfScreen() {
    const std::string png = desktop->folder() + "/screen.png";
    EXPECT_TRUE(desktop->screenshot(png));
    QImage image(QString::fromStdString(png));
    if (const char* dir = std::getenv("TEVALO_SCREENSHOT_DIR"); dir && *dir)
        image.save(QString::fromLocal8Bit(dir) + "/desktop-full-screen.png");
    return image.convertToFormat(QImage::Format_RGB32);
}

class SessionWindow : public QMainWindow, public TVOKeyDownResponder {
  public:
    SessionWindow() {
        setWindowTitle("Desk");
        menu = new TVOConnectionMenu;
        setMenuBar(menu);
        quit = menu->addMenu("Session")->addAction("Quit");
        quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
        connect(quit, &QAction::triggered, [this] { ++fired; });
        placeholder = new TVOPlaceholderScreenshotView;
        setCentralWidget(placeholder);
        resize(800, 500);
    }
    void keyDown(QKeyEvent* event) override { keyDowns.push_back(event->keyCombination()); }

    TVOConnectionMenu* menu = nullptr;
    QAction* quit = nullptr;
    TVOPlaceholderScreenshotView* placeholder = nullptr;
    int fired = 0;
    std::vector<QKeyCombination> keyDowns;
};

class DesktopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        ASSERT_TRUE(testsupport::activateOnDesktop(window_, kPatience));
    }

    SessionWindow window_;
};

TEST_F(DesktopTest, TheUserTypesCredentialsIntoTheSheet) {
    window_.menu->setTrapPerformKeyEquivalentEvents(true);  // the session window is key
    auto* sheet = new TVOAuthenticationWindow(&window_);
    sheet->reset();
    sheet->setRequiresUsername(true);
    sheet->setRequiresPassword(true);
    sheet->setDetailsString("The screen “Desk” needs your user name and password.");
    std::vector<int> codes;
    sheet->beginSheet([&codes](int code) { codes.push_back(code); });
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet, kPatience));

    xdotool({"type", "--delay", "50", "ann"});
    xdotool({"key", "Tab"});
    xdotool({"type", "--delay", "50", "pw 1"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->password()->text() == "pw 1"; }, kPatience))
        << sheet->password()->text().toStdString();
    EXPECT_EQ(sheet->username()->text(), "ann");
    xdotool({"key", "Return"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !codes.empty(); }, kPatience));
    EXPECT_EQ(codes, std::vector<int>{-1002});
    EXPECT_EQ(sheet->authUsername(), "ann");
    EXPECT_EQ(sheet->authPassword(), "pw 1");
    EXPECT_TRUE(window_.keyDowns.empty());  // the sheet's keys stayed in the sheet
    EXPECT_EQ(window_.fired, 0);
}

TEST_F(DesktopTest, EscapeCancelsTheSheet) {
    auto* sheet = new TVOAuthenticationWindow(&window_);
    sheet->reset();
    sheet->setRequiresUsername(false);
    sheet->setRequiresPassword(true);
    std::vector<int> codes;
    sheet->beginSheet([&codes](int code) { codes.push_back(code); });
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet, kPatience));
    // Active is not yet focused on a loaded machine: the key goes where the focus is.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->password()->hasFocus(); }, kPatience));
    xdotool({"key", "Escape"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !codes.empty(); }, kPatience));
    EXPECT_EQ(codes, std::vector<int>{-1001});
}

TEST_F(DesktopTest, TrappedMenuKeysReachTheSessionNotTheMenu) {
    window_.menu->setTrapPerformKeyEquivalentEvents(true);
    xdotool({"key", "ctrl+q"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window_.keyDowns.empty(); }, kPatience));
    EXPECT_EQ(window_.keyDowns,
              std::vector<QKeyCombination>{QKeyCombination(Qt::ControlModifier, Qt::Key_Q)});
    EXPECT_EQ(window_.fired, 0);

    window_.menu->setTrapPerformKeyEquivalentEvents(false);
    xdotool({"key", "ctrl+q"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return window_.fired == 1; }, kPatience));
    EXPECT_EQ(window_.keyDowns.size(), 1u);
}

TEST_F(DesktopTest, FullScreenPlaceholderShowsTheSpinnerOnThePicture) {
    window_.menuBar()->hide();
    window_.showFullScreen();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return window_.placeholder->isInFullScreenMode() &&
                   window_.placeholder->size() == QSize(1280, 800);
        },
        kPatience));
    window_.placeholder->setScreenshot(QImage(), 99);
    window_.placeholder->setStatus("Connecting…");
    const BRVSpinningProgressIndicator* spinner = window_.placeholder->spinningProgressIndicator();
    EXPECT_TRUE(spinner->isAnimating() && !spinner->isFadingOut());

    QImage screen;
    // Wait for the spinner to reach the server (the window showed the picture before).
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            screen = screenshotOfScreen();
            return !screen.isNull() &&
                   countNear(screen, QRect(520, 280, 240, 240), Qt::black, 40) > 800;
        },
        kPatience));
    ASSERT_EQ(screen.size(), QSize(1280, 800));
    // The gradient over the whole screen, the spinner's dark fins round its centre, the
    // status under it; no progress bar.
    EXPECT_EQ(countNear(screen, QRect(0, 0, 40, 40), QColor(77, 193, 255), 3), 1600);
    EXPECT_EQ(countNear(screen, QRect(0, 760, 40, 40), QColor(65, 174, 252), 3), 1600);
    EXPECT_EQ(countNear(screen, QRect(0, 0, 1280, 250), Qt::black, 40), 0);
    EXPECT_GT(countNear(screen, QRect(0, 550, 1280, 60), Qt::black, 80), 50);
    EXPECT_EQ(countNear(screen, QRect(0, 700, 1280, 100), Qt::black, 80), 0);
}

}  // namespace
}  // namespace tevalo::test

// Xvfb with openbox (1280 × 800) for the run, HOME and XDG_RUNTIME_DIR in its private folder;
// the QApplication (WidgetTestSupport's environment) connects to it once the tests start.
int main(int argc, char** argv) {
    testsupport::XvfbPeer x;
    if (!x.problem().empty()) {
        std::fprintf(stderr, "%s\n", x.problem().c_str());
        return 1;
    }
    tevalo::test::desktop = &x;
    const std::string home = x.folder() + "/home", runtime = x.folder() + "/run";
    for (const std::string& folder : {home, runtime}) {
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    }
    ::setenv("DISPLAY", x.name().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    tevalo::test::desktop = nullptr;
    return result;
}
