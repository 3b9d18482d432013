// The session window end to end: Xvfb with openbox, a real Xvnc, the real connection
// manager and the Qt presenter; passwords typed with xdotool as a user would. Screenshots
// stay in the build tree's "screenshots" folder to be looked at.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/Localization/TVOLocalizedString.h"
#include "app/Models/TVOScreen.h"
#include "app/Session/TVOAuthenticationWindow.h"
#include "app/Session/TVOClipView.h"
#include "app/Session/TVOConnectionView.h"
#include "app/Session/TVOConnectionWindow.h"
#include "app/Session/TVOPlaceholderScreenshotView.h"
#include "app/Shell/TQHelpViewer.h"
#include "platform/qt/QtDispatcher.h"
#include "tests/support/DesktopTestMain.h"
#include "tests/support/Occurrences.h"
#include "tests/support/PeerProcess.h"
#include "velmora/view/VncScreenViewQuartz.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Runs a connection window against servers started on ports picked beforehand, and checks what a
// user can see of it. A test connects through the window's controller, then polls with waitFor on
// the title, the sheet, an alert or the placeholder, because progress arrives through the event
// loop. Two displays are in play: keys, clicks and screenshots go to the shared desktop, while a
// server owns the display that holds the remote picture. Alerts are looked up among all top-level
// widgets, so a test has to dismiss its alert before the next search can be trusted to find a new
// one.
std::string L(const std::string& key) {
    return TVOLocalizedString(key);
}

// Runs on the desktop's display, never on a server's own. A non-zero exit is recorded as a
// failure, but the test goes on.
void xdotool(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"/usr/bin/xdotool"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(desktop->runOnDisplay(command), 0);
    // Gives the event loop one turn; effects that take longer have to be waited for by the caller.
    QTest::qWait(0);
}

// Types into whatever has the keyboard focus, after making `window` active.
void typeInto(QWidget* window, const std::string& text) {
    // The typing command names no window, so the keys go wherever the X focus is. Without the wait
    // for activation they could land in another window. A failed wait returns from this helper
    // only, and the calling test continues.
    window->activateWindow();
    ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == window; }));
    xdotool({"type", "--delay", "40", text});
}

// Lets the windows on screen paint first; the picture decides nothing.
void screenshot(const std::string& name) {
    // Each visible window gets up to 5 s to be exposed, and a timeout is ignored. Hidden windows
    // are skipped, as they would use up the whole wait.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible()) (void)QTest::qWaitForWindowExposed(widget, 5000);
    QTest::qWait(300);
    std::filesystem::create_directories("screenshots");
    const std::string path = std::filesystem::absolute("screenshots/window-" + name + ".png");
    // The content of the picture is not compared, but failing to take it does fail the test.
    EXPECT_TRUE(desktop->screenshot(path)) << path;
}

// Returns the first visible message box of the application, or null when there is none, which lets
// it serve as a waitFor condition. Boxes that were dismissed but not yet destroyed are passed over
// because they are hidden.
QMessageBox* openAlert() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) return box;
    return nullptr;
}

QStringList buttonTexts(QMessageBox* box) {
    QStringList texts;
    for (QAbstractButton* button : box->buttons()) texts << button->text();
    // The order of buttons in a box depends on the platform's layout. Sorting removes that, so an
    // expected list must be written in sorted order too.
    texts.sort();
    return texts;
}

// An alert a user understands: words, not the program's names for things.
void expectReadable(QMessageBox* box) {
    const QString all = box->text() + "\n" + box->informativeText();
    // Catches a text key that found no translation, such as one starting with STR_, and a %@
    // placeholder that was never filled in.
    for (const char* internal : {"kVnc", "VNC_", "SSH_", "Error Domain", "%@", "STR_"})
        EXPECT_FALSE(all.contains(internal)) << all.toStdString();
    EXPECT_FALSE(box->informativeText().isEmpty());
}

// Xvnc on a chosen port, so a restarted server answers where the old one did.
class FixedPortXvnc {
  public:
    // Blocks until the server listens or has failed to start. Failure is not thrown but left in
    // ready(), so callers assert that first and print log() with it.
    FixedPortXvnc(uint16_t port, const std::string& folder, const std::string& securityTypes,
                  const std::string& passwordFile, int generation) {
        // Each generation writes its own file, for example xvnc-2.log for the second. That makes
        // connections() of a restarted server begin at zero instead of including its predecessor's
        // clients.
        log_ = folder + "/xvnc-" + std::to_string(generation) + ".log";
        // No auto-repeat (-r) and no reset when the last X client leaves, as XvncPeer.
        std::vector<std::string> argv = {"/usr/bin/Xvnc",
                                         "-noreset",
                                         "-displayfd",
                                         "3",
                                         "-rfbport",
                                         std::to_string(port),
                                         "-localhost",
                                         "-interface",
                                         "127.0.0.1",
                                         "-nolisten",
                                         "tcp",
                                         "-SecurityTypes",
                                         securityTypes,
                                         "-UseBlacklist=0",
                                         "-geometry",
                                         "800x600",
                                         "-depth",
                                         "24",
                                         "-r"};
        if (!passwordFile.empty()) argv.insert(argv.end(), {"-PasswordFile", passwordFile});
        // With -displayfd 3 the server picks a free display number itself and writes it to
        // descriptor 3, which the map below ties to the write end of this pipe. If no pipe can be
        // made, the constructor returns with ready_ still false and no process.
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) return;
        process_ = std::make_unique<PeerProcess>(
            argv, std::map<std::string, std::string>{{"HOME", folder}}, log_,
            std::map<int, int>{{3, pipe[1]}});
        ::close(pipe[1]);
        // The parent's copy of the write end is closed before this read. Otherwise the pipe would
        // never reach end of file if the server died without writing a number.
        display_ = readDisplayNumber(pipe[0], *process_);
        // Both are needed: a display number for drawing on the server, and a listener for the
        // window to connect to. Without a display number the port is not waited for.
        ready_ = display_ >= 0 && waitForListener(port);
    }
    bool ready() const { return ready_; }
    // Reads the file afresh on each call, so the result grows while the server runs. A file that
    // cannot be opened gives an empty text.
    std::string log() const {
        std::ifstream in(log_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Clients that got as far as choosing a security type (the readiness probe does not).
    int connections() const {
        return static_cast<int>(testsupport::occurrences(log(), "requests security type"));
    }
    // Drops only the process. The log can still be read afterwards, and ready() and display() keep
    // the values from the start, so they say nothing about whether the server is still running.
    void kill() { process_.reset(); }
    int display() const { return display_; }

  private:
    std::unique_ptr<PeerProcess> process_;
    std::string log_;
    int display_ = -1;
    bool ready_ = false;
};

class SessionWindowPeer : public ::testing::Test {
  protected:
    // A failed assertion here keeps the test body from running, so the tests may use the desktop
    // pointer without checking it again.
    void SetUp() override {
        ASSERT_TRUE(desktop && desktop->problem().empty())
            << (desktop ? desktop->problem() : "no desktop");
    }
    // Builds a screen from the default settings with six keys replaced. The name "Lab" matters to
    // the tests: they take a window title of exactly "Lab" as the sign that the session is
    // connected. The callers in these tests each pass a different id.
    std::shared_ptr<TVOScreen> screenFor(const std::string& host, uint16_t port,
                                         const std::string& id, int64_t authType = 2) {
        platform::Dictionary settings = TVOScreen::defaultSettings();
        settings["name"] = "Lab";
        settings["hostname"] = host;
        settings["port"] = int64_t{port};
        settings["uniqueID"] = id;
        settings["captureScreenshot"] = false;
        settings["authType"] = authType;
        return TVOScreen::initWithDictionary(settings);
    }
    // At 900 by 700 the window is larger than the server's 800 by 600 screen. The panning test
    // needs the opposite and therefore makes its own window.
    std::unique_ptr<TVOConnectionWindow> openWindow() {
        auto window = std::make_unique<TVOConnectionWindow>();
        window->resize(900, 700);
        window->show();
        return window;
    }
    // A new fixture is made for each test, so password files, server logs and captures are not
    // shared between tests. The folder also outlives the servers, which are local to the test
    // body.
    TemporaryFolder folder_;
};

TEST_F(SessionWindowPeer, PasswordSheetWrongPasswordRetryReconnectAndKeyring) {
    const std::string passwordFile = folder_.path() + "/pw";
    // The pipeline's status is that of its last command, so 0 means vncpasswd succeeded. VncAuth
    // uses only the first eight characters of a password; "right-pw" and "wrong-pw" are eight long
    // and differ within them.
    ASSERT_EQ(std::system(("printf '%s\\n' 'right-pw' | vncpasswd -f > " + passwordFile).c_str()),
              0);
    const uint16_t port = freeLoopbackPort();
    auto server = std::make_unique<FixedPortXvnc>(port, folder_.path(), "VncAuth", passwordFile, 1);
    ASSERT_TRUE(server->ready()) << server->log();

    auto window = openWindow();
    auto screen = screenFor("127.0.0.1", port, "E2E-VNCAUTH");
    // True means only that the attempt has begun. The next line checks that the title is not yet
    // the connected one.
    ASSERT_TRUE(window->controller().connectToScreen(screen, false));
    EXPECT_NE(window->windowTitle().toStdString(), "Lab");
    EXPECT_TRUE(window->placeholderScreenshot()->isVisible());

    // The password is asked for in the sheet.
    TVOAuthenticationWindow* sheet = window->authenticationWindow();
    ASSERT_TRUE(waitFor([&] { return sheet->isVisible(); })) << server->log();
    EXPECT_TRUE(window->placeholderScreenshot()->isVisible());
    screenshot("1-credentials");
    typeInto(sheet, "wrong-pw");
    xdotool({"key", "Return"});

    // A wrong password: Retry, Cancel, Settings, and Help with its troubleshooting page.
    QMessageBox* alert = nullptr;
    ASSERT_TRUE(waitFor([&] { return (alert = openAlert()) != nullptr; }));
    QAbstractButton* help = alert->button(QMessageBox::Help);
    ASSERT_NE(help, nullptr);
    // The help button's label is taken from the button itself, so the comparison fixes the other
    // three labels and the total of four.
    EXPECT_EQ(buttonTexts(alert), QStringList({QString::fromStdString(L("STR_CANCEL")),
                                               help->text(), QString::fromStdString(L("STR_RETRY")),
                                               QString::fromStdString(L("STR_SETTINGS"))}));
    expectReadable(alert);
    screenshot("2-wrong-password");
    // Help opens a viewer but must not count as an answer: further down the same alert is expected
    // to be still open.
    QTest::mouseClick(help, Qt::LeftButton);
    TQHelpViewer* viewer = nullptr;
    ASSERT_TRUE(waitFor([&] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* shown = qobject_cast<TQHelpViewer*>(widget); shown && shown->isVisible())
                viewer = shown;
        return viewer != nullptr;
    }));
    EXPECT_TRUE(viewer->webview()->source().path().endsWith("troubleshooting.html"))
        << viewer->webview()->source().toString().toStdString();
    EXPECT_EQ(viewer->webview()->source().fragment(), "vnc-auth");
    EXPECT_EQ(openAlert(), alert) << "the alert waits for its answer";
    screenshot("2-wrong-password-help");
    viewer->hide();
    for (QAbstractButton* button : alert->buttons())
        if (button->text() == QString::fromStdString(L("STR_RETRY")))
            QTest::mouseClick(button, Qt::LeftButton);

    // Retry asks again; the right password connects and is saved.
    ASSERT_TRUE(waitFor([&] { return sheet->isVisible(); }))
        << window->windowTitle().toStdString() << (openAlert() ? " with an alert" : "");
    // The sheet is the same object as before, so the field must not still hold the wrong password,
    // or this text would be added to it.
    typeInto(sheet, "right-pw");
    // click() toggles the box without moving the keyboard focus, so the Return that follows still
    // reaches the sheet.
    sheet->saveCredentialsButton()->click();
    xdotool({"key", "Return"});
    ASSERT_TRUE(waitFor([&] { return window->windowTitle() == "Lab"; }))
        << window->windowTitle().toStdString();
    ASSERT_TRUE(waitFor([&] { return !window->placeholderScreenshot()->isVisible(); }));
    EXPECT_TRUE(window->connectionView() && window->connectionView()->isVisible());
    screenshot("3-connected");
    // Shows that ticking the box stored the typed password on the screen object; the reconnect
    // below depends on it.
    EXPECT_EQ(screen->password(), std::optional<std::string>("right-pw"));

    // The server goes away and comes back on its port: the window reconnects by itself.
    // The new server starts at once: the reconnect comes 4 s after the close.
    server->kill();
    ASSERT_TRUE(waitFor([&] { return window->windowTitle().toStdString() == L("RECONNECTING"); }));
    // The new server is constructed before the assignment destroys the old object. The port is
    // free only because kill() came first.
    server = std::make_unique<FixedPortXvnc>(port, folder_.path(), "VncAuth", passwordFile, 2);
    ASSERT_TRUE(server->ready()) << server->log();
    screenshot("4-reconnecting");
    ASSERT_TRUE(waitFor([&] { return window->windowTitle() == "Lab"; }))
        << window->windowTitle().toStdString();
    EXPECT_FALSE(sheet->isVisible()) << "the saved password was used";

    // The server stays away: the reconnect fails with a network error, and the saved
    // password stays in the keyring.
    server->kill();
    ASSERT_TRUE(waitFor([&] { return (alert = openAlert()) != nullptr; }));
    expectReadable(alert);
    screenshot("5-network-error");
    // A second screen object built from the same settings has to look the password up for itself,
    // so a value merely remembered by the first object would not pass.
    auto stored = TVOScreen::initWithDictionary(screen->settings());
    EXPECT_EQ(stored->password(), std::optional<std::string>("right-pw"));
    for (QAbstractButton* button : alert->buttons())
        if (button->text() == QString::fromStdString(L("STR_CANCEL")))
            QTest::mouseClick(button, Qt::LeftButton);
    // Cancelling the alert is expected to close the window as well, not just the box.
    ASSERT_TRUE(waitFor([&] { return !window->isVisible(); }));
    // Removes the stored password so that a later run is asked for one again instead of connecting
    // with it.
    screen->setPassword(std::nullopt);
}

// Pixels of `shown` that differ from `expected` by more than a little in any channel.
int differingPixels(const QImage& shown, const QImage& expected) {
    // Only the area common to both images is compared, so a missing image gives 0, the same as a
    // perfect match. Callers must rule out null images themselves.
    int count = 0;
    for (int y = 0; y < std::min(shown.height(), expected.height()); ++y)
        for (int x = 0; x < std::min(shown.width(), expected.width()); ++x) {
            const QRgb a = shown.pixel(x, y), b = expected.pixel(x, y);
            // A difference of 8 still passes: red 208 against 200 is not counted, 209 against 200
            // is. One channel over the limit is enough, and a pixel counts once.
            if (std::abs(qRed(a) - qRed(b)) > 8 || std::abs(qGreen(a) - qGreen(b)) > 8 ||
                std::abs(qBlue(a) - qBlue(b)) > 8)
                ++count;
        }
    return count;
}

// Returns a null image when the capture fails. The file at the path is overwritten by the next
// capture to it, while the returned image stays in memory.
QImage captureOf(int display, const std::string& path, const std::string& window = {}) {
    if (!screenshotOfDisplay(display, path, window)) return {};
    return QImage(QString::fromStdString(path)).convertToFormat(QImage::Format_RGB32);
}

// A full-size remote screen larger than the window pans with the pointer; after each click
// the window shows exactly the part of the remote screen it has scrolled to.
TEST_F(SessionWindowPeer, ClicksPanTheFullSizeScreenAndTheWindowShowsTheRemotePixels) {
    const std::string passwordFile = folder_.path() + "/pw";
    ASSERT_EQ(std::system(("printf '%s\\n' 'pan-pw' | vncpasswd -f > " + passwordFile).c_str()), 0);
    const uint16_t port = freeLoopbackPort();
    FixedPortXvnc server(port, folder_.path(), "VncAuth", passwordFile, 1);
    ASSERT_TRUE(server.ready()) << server.log();
    // A fine pattern over the whole remote screen, and two logos that tell one place from
    // another.
    ASSERT_EQ(runShellOnDisplay(server.display(), "xsetroot -mod 13 7 -fg '#d04020' -bg '#2050c0'"),
              0);
    const std::map<std::string, std::string> remote_display{
        {"DISPLAY", ":" + std::to_string(server.display())}};
    // Both logos lie inside the 800 by 600 screen: the first covers x 61 to 270 and y 47 to 196,
    // the second x 433 to 582 and y 301 to 530.
    PeerProcess logo1({"/usr/bin/xlogo", "-geometry", "210x150+61+47"}, remote_display);
    PeerProcess logo2({"/usr/bin/xlogo", "-geometry", "150x230+433+301", "-bg", "yellow"},
                      remote_display);
    // The reference picture is taken only once, so both logos must be on screen before it.
    ASSERT_TRUE(waitFor([&] {
        return outputOnDisplay(server.display(),
                               "xdotool search --onlyvisible --class xlogo | wc -l") == "2\n";
    }));

    auto window = std::make_unique<TVOConnectionWindow>();
    window->resize(560, 420);
    window->show();
    auto screen = screenFor("127.0.0.1", port, "E2E-PAN");
    // With the password set beforehand, no credentials sheet comes between the connection and the
    // picture.
    screen->setPassword(std::string("pan-pw"));
    ASSERT_TRUE(window->controller().connectToScreen(screen, false));
    ASSERT_TRUE(waitFor([&] { return window->windowTitle() == "Lab"; }))
        << window->windowTitle().toStdString();
    ASSERT_TRUE(waitFor([&] { return !window->placeholderScreenshot()->isVisible(); }));
    TVOConnectionView* view = window->connectionView();
    ASSERT_TRUE(view);
    // Without scaling, one remote pixel is one window pixel, which the direct comparison relies
    // on. The layout has to settle before any size is read.
    view->setScalingEnabled(false);
    ASSERT_TRUE(waitFor([&] { return !view->relayoutPending(); }));
    // If the remote screen fitted the view there would be nothing to pan, and the test would prove
    // little.
    ASSERT_GT(view->screenView()->width(), view->width());

    const std::string remotePath = folder_.path() + "/remote.png";
    const QImage remote = captureOf(server.display(), remotePath);
    ASSERT_FALSE(remote.isNull());
    const std::string windowId = std::to_string(window->winId());
    // The capture covers the whole window, so this offset is needed to cut out the view alone.
    const QPoint viewInWindow = view->mapTo(window.get(), QPoint(0, 0));
    // Points across the view: near each corner, the middle, and back.
    const QPointF places[] = {{0.1, 0.1}, {0.9, 0.9}, {0.5, 0.5},
                              {0.9, 0.1}, {0.1, 0.9}, {0.2, 0.2}};
    for (const QPointF& place : places) {
        // Fractions become view pixels, rounded down: in a view 560 wide, 0.1 gives 56 and 0.9
        // gives 504.
        const QPoint local(static_cast<int>(view->width() * place.x()),
                           static_cast<int>(view->height() * place.y()));
        const QPoint global = view->mapToGlobal(local);
        xdotool(
            {"mousemove", std::to_string(global.x()), std::to_string(global.y()), "click", "1"});
        ASSERT_TRUE(waitFor([&] { return view->screenView()->underMouse(); }));
        // The pan's repaint reaches the screen in its own time, later on a loaded machine:
        // the window is captured again until it shows the remote pixels it scrolled to.
        QPoint origin;
        QImage visible, expected;
        int differing = -1;
        (void)waitFor([&] {
            // Read again on every attempt, because the pan may still be moving and the expected
            // part must belong to the same moment as the capture.
            origin = view->clipView()->scrollPoint().toPoint();
            const QImage shown =
                captureOf(desktop->display(), folder_.path() + "/window.png", windowId);
            if (shown.isNull()) return false;
            visible = shown.copy(QRect(viewInWindow, view->size()));
            // For a view of 560 by 420 the furthest origin on the 800 by 600 screen is (240, 180),
            // where the cut ends exactly at the remote edge.
            expected = remote.copy(QRect(origin, view->size()));
            differing = differingPixels(visible, expected);
            return differing == 0;
        });
        // A null image means that no attempt captured anything; differing is then still -1.
        ASSERT_FALSE(visible.isNull()) << "no capture of the window";
        if (differing > 0) {
            std::filesystem::create_directories("screenshots");
            visible.save("screenshots/window-pan-shown.png");
            expected.save("screenshots/window-pan-expected.png");
        }
        EXPECT_EQ(differing, 0) << "after a click at " << local.x() << "," << local.y()
                                << " scrolled to " << origin.x() << "," << origin.y();
    }
    screenshot("8-panned");
}

// Closing the window must cancel a reconnect that is already scheduled. The test closes it between
// the lost connection and the retry, then offers a working server that nobody should contact.
TEST_F(SessionWindowPeer, ClosingWhileReconnectingLeavesNoConnection) {
    const std::string passwordFile = folder_.path() + "/pw";
    ASSERT_EQ(std::system(("printf '%s\\n' 'saved-pw' | vncpasswd -f > " + passwordFile).c_str()),
              0);
    const uint16_t port = freeLoopbackPort();
    auto server = std::make_unique<FixedPortXvnc>(port, folder_.path(), "VncAuth", passwordFile, 1);
    ASSERT_TRUE(server->ready()) << server->log();
    auto window = openWindow();
    auto screen = screenFor("127.0.0.1", port, "E2E-RECONNECT");
    screen->setPassword("saved-pw");
    ASSERT_TRUE(window->controller().connectToScreen(screen, false));
    ASSERT_TRUE(waitFor([&] { return window->windowTitle() == "Lab"; }))
        << window->windowTitle().toStdString();

    // Also proves that the counted phrase does appear in the log, without which the zero at the
    // end would mean nothing.
    EXPECT_EQ(server->connections(), 1) << server->log();
    server->kill();
    ASSERT_TRUE(waitFor([&] { return window->windowTitle().toStdString() == L("RECONNECTING"); }));
    screenshot("7-reconnecting-before-close");
    window->close();
    EXPECT_FALSE(window->isVisible());
    // Closing takes effect at once: neither a manager nor a pending reconnect may remain, and
    // neither is waited for.
    EXPECT_EQ(window->controller().connectionManager(), nullptr);
    EXPECT_FALSE(window->controller().reconnectPending());
    // The server is back well before the reconnect would have fallen due; absence of a
    // connection can only be shown by waiting past that moment.
    server = std::make_unique<FixedPortXvnc>(port, folder_.path(), "VncAuth", passwordFile, 2);
    ASSERT_TRUE(server->ready()) << server->log();
    // The reconnect would come 4 s after the connection closed, so 6 s from here is past it
    // however quickly the server started.
    QTest::qWait(6000);
    // Counts in the second server's own log, so the first server's connection is not included.
    EXPECT_EQ(server->connections(), 0) << server->log();
    screen->setPassword(std::nullopt);
}

TEST_F(SessionWindowPeer, ClosedPortAndUnknownHostGiveReadableSheets) {
    struct Row {
        std::string host;
        uint16_t port;
        const char* name;
    };
    // The first port was just found free, so nothing listens there and the connection is refused.
    // The .invalid domain is reserved and never resolves, so the second row fails at the name
    // lookup.
    for (const Row& row : {Row{"127.0.0.1", freeLoopbackPort(), "closed-port"},
                           Row{"no-such-host.invalid", 5900, "unknown-host"}}) {
        SCOPED_TRACE(row.name);
        auto window = openWindow();
        auto screen = screenFor(row.host, row.port, std::string("E2E-") + row.name);
        // The result is not checked; the alert the user gets is what counts.
        window->controller().connectToScreen(screen, false);
        QMessageBox* alert = nullptr;
        ASSERT_TRUE(waitFor([&] { return (alert = openAlert()) != nullptr; }));
        expectReadable(alert);
        screenshot(std::string("6-") + row.name);
        for (QAbstractButton* button : alert->buttons())
            if (button->text() == QString::fromStdString(L("STR_CANCEL"))) button->click();
        // The window must be gone before the next row, whose search would otherwise find this
        // row's alert.
        ASSERT_TRUE(waitFor([&] { return !window->isVisible(); }));
    }
}

}  // namespace
