// The session window's chrome end to end: Xvfb with openbox, a real Xvnc of 1024 × 768 and
// the window driven through its menus and toolbar with xdotool, as a user would. The remote
// display records its key events with xev. Screenshots stay in the build tree's
// "screenshots" folder to be looked at.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QImageReader>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QTest>
#include <QToolButton>
#include <filesystem>
#include <regex>
#include <sstream>

#include "app/Controls/TVOToolbar.h"
#include "app/Models/TVOScreen.h"
#include "app/Session/TVOConnectionView.h"
#include "app/Session/TVOConnectionWindow.h"
#include "app/Session/TVOPlaceholderScreenshotView.h"
#include "platform/qt/QtDispatcher.h"
#include "tests/support/DesktopTestMain.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/PointerCommand.h"
#include "velmora/view/VncScreenViewQuartz.h"

namespace session_window_chrome_peer_tests {

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

void xdotool(const std::string& arguments) {
    EXPECT_EQ(desktop->run("xdotool " + arguments), 0) << arguments;
    QTest::qWait(0);
}

// A click where a user would click: the middle of `rect` of `widget`.
void clickAt(QWidget* widget, const QRect& rect) {
    const QPoint at = widget->mapToGlobal(rect.center());
    EXPECT_EQ(desktop->run(testsupport::clickCommand(at.x(), at.y())), 0);
    QTest::qWait(0);
}

void click(QWidget* widget) {
    clickAt(widget, widget->rect());
}

// Lets the windows on screen paint first; the picture decides nothing.
void screenshot(const std::string& name) {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible()) (void)QTest::qWaitForWindowExposed(widget, 5000);
    QTest::qWait(300);
    std::filesystem::create_directories("screenshots");
    desktop->screenshot(std::filesystem::absolute("screenshots/chrome-" + name + ".png"));
}

QMenu* openPopup() {
    return qobject_cast<QMenu*>(QApplication::activePopupWidget());
}

// Opens the menu bar's menu `title` and clicks its item `item`.
void chooseMenuItem(TVOConnectionWindow& window, const QString& title, const QString& item) {
    auto* bar = qobject_cast<QMenuBar*>(window.menuWidget());
    ASSERT_TRUE(bar);
    QAction* menuAction = nullptr;
    for (QAction* action : bar->actions())
        if (action->text() == title) menuAction = action;
    ASSERT_TRUE(menuAction) << title.toStdString();
    clickAt(bar, bar->actionGeometry(menuAction));
    QMenu* menu = nullptr;
    ASSERT_TRUE(waitFor([&] { return (menu = openPopup()) != nullptr && menu->isVisible(); }));
    QAction* target = nullptr;
    for (QAction* action : menu->actions())
        if (action->text() == item) target = action;
    ASSERT_TRUE(target) << item.toStdString();
    clickAt(menu, menu->actionGeometry(target));
    ASSERT_TRUE(waitFor([&] { return openPopup() == nullptr; }));
}

// xev's key lines as "KeyPress Control_L".
std::vector<std::string> xevKeys(const std::vector<std::string>& lines) {
    static const std::regex keysym(R"(keysym 0x[0-9a-f]+, ([A-Za-z_0-9]+)\))");
    std::vector<std::string> events;
    std::string pending;
    for (const std::string& line : lines) {
        if (line.rfind("KeyPress", 0) == 0 || line.rfind("KeyRelease", 0) == 0) {
            pending = line.substr(0, line.find(' '));
            continue;
        }
        std::smatch match;
        if (!pending.empty() && std::regex_search(line, match, keysym)) {
            events.push_back(pending + " " + match[1].str());
            pending.clear();
        }
    }
    return events;
}

QImage remoteScreen(int display, const std::string& path) {
    if (!screenshotOfDisplay(display, path)) return {};
    return QImage(QString::fromStdString(path)).convertToFormat(QImage::Format_RGB32);
}

class SessionWindowChromePeer : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(desktop && desktop->problem().empty())
            << (desktop ? desktop->problem() : "no desktop");
        ASSERT_EQ(xvnc_.problem(), "");
    }
    std::string remote() const { return ":" + std::to_string(xvnc_.display()); }

    XvncPeer xvnc_{"None", "", "1024x768"};
    TemporaryFolder folder_;
};

TEST_F(SessionWindowChromePeer, MenusToolbarFullScreenAndScreenshot) {
    // Something to see on the remote screen, and a window that records its keys.
    ASSERT_EQ(xvnc_.runOnDisplay({"/usr/bin/xsetroot", "-solid", "#2a6f97"}), 0);
    PeerProcess logo({"/usr/bin/xlogo", "-geometry", "300x200+600+80"}, {{"DISPLAY", remote()}},
                     "/dev/null");
    PeerProcess xev({"/usr/bin/xev", "-event", "keyboard", "-geometry", "400x300+100+300", "-name",
                     "keys seen"},
                    {{"DISPLAY", remote()}}, "/dev/null");
    ASSERT_EQ(runShellOnDisplay(xvnc_.display(),
                                "xdotool search --sync --onlyvisible --name '^keys seen$' "
                                "windowfocus --sync"),
              0);

    TVOConnectionWindow window;
    window.resize(900, 700);
    window.show();
    platform::Dictionary settings = TVOScreen::defaultSettings();
    settings["name"] = "Lab";
    settings["hostname"] = "127.0.0.1";
    settings["port"] = int64_t{xvnc_.port()};
    settings["uniqueID"] = "E2E-CHROME";
    settings["captureScreenshot"] = false;
    settings["authType"] = int64_t{3};
    settings["serverType"] = int64_t{3};
    // Millions of colours: the picture is then the remote screen exactly.
    settings["colorDepth"] = int64_t{2};
    auto screen = TVOScreen::initWithDictionary(settings);
    ASSERT_TRUE(window.controller().connectToScreen(screen, false));
    ASSERT_TRUE(waitFor([&] { return window.windowTitle() == "Lab"; }))
        << window.windowTitle().toStdString();
    ASSERT_TRUE(waitFor([&] { return !window.placeholderScreenshot()->isVisible(); }));
    ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == &window; }));
    ASSERT_TRUE(dynamic_cast<TVOConnectionMenu*>(window.menuWidget()))
        << "the session menu is the window's menu";
    TVOConnectionView* view = window.connectionView();
    ASSERT_TRUE(view);
    // Fitted at once: the window wraps the picture at the size it had.
    EXPECT_GT(window.width(), 700);
    // Everything is enabled once connected; one display, so no displays menu.
    for (const char* item : {"scaling", "cursor", "control", "screenshot", "disconnect"})
        EXPECT_TRUE(window.toolbarItem(item)->isEnabled()) << item;
    EXPECT_FALSE(window.toolbarItem("displays")->isEnabled());
    screenshot("1-connected");

    // Ctrl-Alt-Del from the menu: Control, Alt and Delete down, then up, in order.
    chooseMenuItem(window, "Shortcuts", "Ctrl-Alt-Del");
    const std::vector<std::string> expected = {"KeyPress Control_L", "KeyPress Alt_L",
                                               "KeyPress Delete",    "KeyRelease Delete",
                                               "KeyRelease Alt_L",   "KeyRelease Control_L"};
    std::vector<std::string> keys;
    EXPECT_TRUE(waitFor([&] {
        keys = xevKeys(xev.lines());
        return keys.size() >= expected.size();
    }));
    EXPECT_EQ(keys, expected);
    // Keys typed in the window go to the remote computer through the session menu's trap.
    xdotool("key --clearmodifiers x");
    EXPECT_TRUE(waitFor([&] {
        keys = xevKeys(xev.lines());
        return keys.size() >= expected.size() + 2;
    }));
    EXPECT_EQ(
        std::vector<std::string>(keys.begin() + std::min(keys.size(), expected.size()), keys.end()),
        (std::vector<std::string>{"KeyPress x", "KeyRelease x"}));

    // Scaling: on at first, the picture fitted into the window.
    ASSERT_TRUE(view->scalingEnabled());
    velmora::VncScreenViewQuartz* picture = view->screenView();
    EXPECT_LT(picture->width(), 1024);
    EXPECT_NEAR(double(picture->width()) / picture->height(), 1024.0 / 768, 0.02);
    // Off: the picture at its own size, the window as it was.
    const QSize windowBefore = window.size();
    click(window.toolbarItem("scaling")->view());
    ASSERT_TRUE(waitFor([&] { return picture->size() == QSize(1024, 768); }))
        << picture->width() << "x" << picture->height();
    EXPECT_FALSE(view->scalingEnabled());
    EXPECT_EQ(window.size(), windowBefore);
    screenshot("2-scaling-off");
    // A wide window, then scaling on again: the picture shrinks to fit and the window
    // closes around it.
    window.resize(1000, 500);
    ASSERT_TRUE(waitFor([&] { return window.size() == QSize(1000, 500); }));
    click(window.toolbarItem("scaling")->view());
    ASSERT_TRUE(waitFor([&] { return view->scalingEnabled() && picture->width() < 1024; }));
    ASSERT_TRUE(waitFor([&] { return window.width() < 1000; })) << window.width();
    EXPECT_NEAR(double(picture->width()) / picture->height(), 1024.0 / 768, 0.02);
    EXPECT_LE(std::abs(window.centralWidget()->width() - picture->width()), 2)
        << window.centralWidget()->width() << " around " << picture->width();
    EXPECT_LE(std::abs(window.centralWidget()->height() - picture->height()), 2)
        << window.centralWidget()->height() << " around " << picture->height();
    screenshot("3-scaling-on");

    // Full screen fills the screen; the toolbar hides; the menu leads back.
    const QRect normal = window.geometry();
    chooseMenuItem(window, "View", "Enter Full Screen");
    const QRect whole = window.screen()->geometry();
    ASSERT_TRUE(waitFor([&] { return window.isFullScreen() && window.geometry() == whole; }))
        << window.geometry().width() << "x" << window.geometry().height();
    EXPECT_FALSE(window.toolbar()->isVisible());
    ASSERT_TRUE(waitFor([&] {
        return window.centralWidget()->height() + window.menuWidget()->height() == whole.height();
    }));
    screenshot("4-full-screen");
    chooseMenuItem(window, "View", "Exit Full Screen");
    ASSERT_TRUE(waitFor([&] { return !window.isFullScreen() && window.geometry() == normal; }))
        << window.geometry().x() << "," << window.geometry().y() << " " << window.geometry().width()
        << "x" << window.geometry().height();
    EXPECT_TRUE(window.toolbar()->isVisible());
    screenshot("5-left-full-screen");

    // The screenshot: the share menu, then the save panel, typed into.
    click(window.toolbarItem("screenshot")->view());
    QMenu* share = nullptr;
    ASSERT_TRUE(waitFor([&] { return (share = openPopup()) != nullptr && share->isVisible(); }));
    screenshot("6-share-menu");
    QAction* save = nullptr;
    for (QAction* action : share->actions())
        if (action->text() == "Save Screen Capture As...") save = action;
    ASSERT_TRUE(save);
    clickAt(share, share->actionGeometry(save));
    QFileDialog* panel = nullptr;
    ASSERT_TRUE(waitFor([&] {
        panel = window.findChild<QFileDialog*>("screenshotSavePanel");
        return panel && panel->isVisible() && QApplication::activeWindow() == panel;
    }));
    EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
    screenshot("7-save-panel");
    const std::string path = folder_.path() + "/capture.png";
    xdotool("key --clearmodifiers ctrl+a");
    xdotool("type --delay 20 '" + path + "'");
    xdotool("key Return");
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(path); }));
    QImageReader reader(QString::fromStdString(path));
    EXPECT_EQ(reader.format(), "png");
    const QImage saved = reader.read().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(saved.size(), QSize(1024, 768));
    const QImage actual = remoteScreen(xvnc_.display(), folder_.path() + "/remote.png");
    ASSERT_EQ(actual.size(), QSize(1024, 768));
    int differing = 0;
    QPoint first(-1, -1);
    for (int y = 0; y < std::min(saved.height(), actual.height()); ++y)
        for (int x = 0; x < std::min(saved.width(), actual.width()); ++x)
            if (saved.pixel(x, y) != actual.pixel(x, y) && ++differing == 1) first = QPoint(x, y);
    if (differing) {
        saved.save("screenshots/chrome-8-saved.png");
        actual.save("screenshots/chrome-8-remote.png");
    }
    EXPECT_EQ(differing, 0) << "the saved picture differs from the remote screen, first at "
                            << first.x() << "," << first.y() << ": " << std::hex
                            << saved.pixel(first) << " against " << actual.pixel(first);

    window.controller().closeConnection();
    ASSERT_TRUE(waitFor([&] { return !window.isVisible(); }));
}

}  // namespace

}  // namespace session_window_chrome_peer_tests
