// The clipboard end to end: Xvfb with openbox for the local desktop, a real Xvnc for the
// remote one, the real connection manager and session window. A copy made with xclip on the
// remote display reaches the local clipboard; a local copy is typed into an xterm on the
// remote display that writes what it gets to a file; with sharing off, the toolbar's
// clipboard menu sends and fetches the clipboard.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/Controls/TVOToolbarItem.h"
#include "app/Localization/TVOLocalizedString.h"
#include "app/Models/TVOScreen.h"
#include "app/Session/TVOConnectionView.h"
#include "app/Session/TVOConnectionWindow.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/qt/QtDispatcher.h"
#include "tests/support/DesktopTestMain.h"
#include "tests/support/PeerProcess.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class SessionClipboardPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(desktop && desktop->problem().empty())
            << (desktop ? desktop->problem() : "no desktop");
        ASSERT_TRUE(xvnc_.problem().empty()) << xvnc_.problem();
        platform::UserDefaults::standard().setObject("useSharedClipboardMac", true);
    }
    void TearDown() override {
        if (window_) {
            window_->close();
            (void)waitFor([&] { return !window_->isVisible(); });
            window_.reset();
        }
        platform::UserDefaults::standard().removeObject("useSharedClipboardMac");
    }
    // A session window connected to the Xvnc, in control of it.
    void connect() {
        platform::Dictionary settings = TVOScreen::defaultSettings();
        settings["name"] = "Lab";
        settings["hostname"] = "127.0.0.1";
        settings["port"] = int64_t{xvnc_.port()};
        settings["uniqueID"] = "E2E-CLIPBOARD";
        settings["captureScreenshot"] = false;
        settings["authType"] = int64_t{2};
        auto screen = TVOScreen::initWithDictionary(settings);
        screen->setPassword("clip-pw");
        window_ = std::make_unique<TVOConnectionWindow>();
        window_->resize(900, 700);
        window_->show();
        ASSERT_TRUE(window_->controller().connectToScreen(screen, false));
        ASSERT_TRUE(waitFor([&] { return window_->controller().isConnected(); }));
        ASSERT_TRUE(waitFor([&] { return window_->connectionView() != nullptr; }));
        window_->connectionView()->setInControlMode(true);
    }
    // Puts `text` on the remote display's clipboard, as a program there would.
    void copyOnRemote(const std::string& text) {
        const std::string file = folder_.path() + "/remote-copy.txt";
        std::ofstream(file, std::ios::binary) << text;
        // xclip stays behind to serve the selection (it ends with the display): its output
        // goes nowhere, so nothing waits for it.
        ASSERT_EQ(xvnc_.runOnDisplay(
                      {"/bin/sh", "-c",
                       "xclip -selection clipboard -i '" + file + "' </dev/null >/dev/null 2>&1"}),
                  0);
    }
    // The local clipboard as another program reads it. Our own window answers the request,
    // so the event loop keeps running meanwhile.
    std::string localClipboard() const {
        PeerProcess xclip({"/bin/sh", "-c", "xclip -selection clipboard -o 2>/dev/null"},
                          {{"DISPLAY", desktop->name()}});
        if (!waitFor([&] { return xclip.waitForOutputEnd(0ms); })) return "(no answer)";
        std::string text;
        for (const std::string& line : xclip.lines()) text += line + "\n";
        return text;
    }

    // Chooses the item with `tag` of the toolbar's clipboard pop-up, as the user would once
    // the menu is open.
    void chooseClipboardMenuItem(int tag) {
        auto* item = static_cast<TVOPopUpToolbarItem*>(window_->toolbarItem("clipboard"));
        ASSERT_TRUE(item && item->view()->isVisible());
        ASSERT_TRUE(waitFor([&] { return item->view()->isEnabled(); }));
        QMenu* menu = item->menu();
        ASSERT_TRUE(menu);
        emit menu->aboutToShow();
        for (QAction* action : menu->actions()) {
            if (action->property("tvoTag").toInt() != tag) continue;
            ASSERT_TRUE(action->isEnabled());
            action->trigger();
            return;
        }
        FAIL() << "no clipboard menu item " << tag;
    }
    // The sharing picker of received content, when the window offers one.
    QMenu* clipboardPicker() const {
        for (QMenu* menu : window_->findChildren<QMenu*>())
            if (menu->isVisible() && menu->actions().size() == 1 &&
                menu->actions()[0]->text().toStdString() == TVOLocalizedString("Copy to Clipboard"))
                return menu;
        return nullptr;
    }

    TemporaryFolder folder_;
    XvncPeer xvnc_{"VncAuth", "clip-pw"};
    std::unique_ptr<TVOConnectionWindow> window_;
};

TEST_F(SessionClipboardPeer, RemoteCopyReachesTheLocalClipboardWithinTwoSeconds) {
    connect();
    copyOnRemote("remote copy");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor([] { return QGuiApplication::clipboard()->text() == "remote copy"; }, 5s))
        << QGuiApplication::clipboard()->text().toStdString();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(localClipboard(), "remote copy\n") << "other programs read it too";

    // Plain cut text travels as ISO Latin-1: these letters arrive intact.
    copyOnRemote("caf\xC3\xA9 \xC3\xBC \xC3\x9F");
    ASSERT_TRUE(waitFor(
        [] { return QGuiApplication::clipboard()->text() == QString::fromUtf8("café ü ß"); }, 5s))
        << QGuiApplication::clipboard()->text().toStdString();
    QTest::qWait(1500);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromUtf8("café ü ß"))
        << "a received copy is not sent back and changed";
}

TEST_F(SessionClipboardPeer, LocalCopyIsTypedIntoARemoteProgram) {
    const std::string file = folder_.path() + "/typed.txt";
    // An xterm over the whole remote screen, under the pointer, so it has the keyboard.
    PeerProcess xterm({"/usr/bin/xterm", "-geometry", "132x50+0+0", "-e", "/bin/sh", "-c",
                       "stty -icanon; exec cat > '" + file + "'"},
                      {{"DISPLAY", ":" + std::to_string(xvnc_.display())},
                       {"LC_ALL", "C.UTF-8"},
                       {"HOME", folder_.path()}});
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(file); }));
    connect();
    QGuiApplication::clipboard()->setText(QString::fromUtf8("hello typed é ü €\r\nsecond line\n"));
    ASSERT_TRUE(waitUntil(
        [&] {
            QCoreApplication::processEvents();
            return readFile(file) == "hello typed \xC3\xA9 \xC3\xBC \xE2\x82\xAC\nsecond line\n";
        },
        30s))
        << "file holds: " << readFile(file);
}

TEST_F(SessionClipboardPeer, WithSharingOffTheClipboardMenuSendsAndReceives) {
    platform::UserDefaults::standard().setObject("useSharedClipboardMac", false);
    const std::string file = folder_.path() + "/by-hand.txt";
    PeerProcess xterm({"/usr/bin/xterm", "-geometry", "132x50+0+0", "-e", "/bin/sh", "-c",
                       "stty -icanon; exec cat > '" + file + "'"},
                      {{"DISPLAY", ":" + std::to_string(xvnc_.display())},
                       {"LC_ALL", "C.UTF-8"},
                       {"HOME", folder_.path()}});
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(file); }));
    connect();
    ASSERT_FALSE(window_->controller().useSharedPasteboard());

    QGuiApplication::clipboard()->setText("sent by hand\n");
    chooseClipboardMenuItem(TVOConnectionWindowController::kSendPasteboardTag);
    ASSERT_TRUE(waitUntil(
        [&] {
            QCoreApplication::processEvents();
            return readFile(file) == "sent by hand\n";
        },
        30s))
        << "file holds: " << readFile(file);

    // A remote copy waits until asked for; then it goes to the picker below the clipboard
    // item when the window is key, else straight to the local clipboard.
    copyOnRemote("fetched by hand");
    ASSERT_TRUE(
        waitFor([&] { return window_->controller().pcPasteboardBuffer() == "fetched by hand"; }));
    EXPECT_NE(QGuiApplication::clipboard()->text(), "fetched by hand");
    chooseClipboardMenuItem(TVOConnectionWindowController::kReceivePasteboardTag);
    if (QMenu* picker = clipboardPicker()) picker->actions()[0]->trigger();
    ASSERT_TRUE(waitFor([] { return QGuiApplication::clipboard()->text() == "fetched by hand"; }))
        << QGuiApplication::clipboard()->text().toStdString();
}

}  // namespace
