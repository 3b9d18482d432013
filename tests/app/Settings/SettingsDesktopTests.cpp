// The settings windows on a real X server (Xvfb with openbox), driven with the X server's
// pointer and keyboard as a user would: the preferences' default-handler switch moves
// vnc:// links to Tevalo and back (xdg-mime is the independent judge); the welcome
// window's pages advance on clicks and the last one closes it; a screen's settings edited
// in the sheet are stored and read back from disk by a new store. Screenshots stay in the
// build tree's screenshots folder to be looked at.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "app/Controls/BRVPageControl.h"
#include "app/Library/TVOSavedVederirViewController.h"
#include "app/Library/TVOUndoManager.h"
#include "app/Models/TVOScreen.h"
#include "app/Settings/TVODesktopIntegration.h"
#include "app/Settings/TVOPreferencesWindow.h"
#include "app/Settings/TVOScreenSettingsWindow.h"
#include "app/Settings/TVOWelcomeToTevaloWindow.h"
#include "app/Stores/TVOSavedConnectionsController.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/files/StandardPaths.h"
#include "platform/qt/QtDispatcher.h"
#include "tests/support/DesktopActivation.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/PointerCommand.h"
#include "ui_TVOPreferencesWindow.h"
#include "ui_TVOScreenSettingsWindow.h"
#include "ui_TVOWelcomeToTevaloWindow.h"

namespace fs = std::filesystem;

namespace {

testsupport::XvfbPeer* desktop = nullptr;

bool eventually(const std::function<bool()>& done) {
    return QTest::qWaitFor(done, 60000);
}

QPoint nativePoint(QWidget* widget, QPoint local) {
    const QPoint global = widget->mapToGlobal(local);
    const qreal ratio = widget->devicePixelRatioF();
    return QPoint(qRound(global.x() * ratio), qRound(global.y() * ratio));
}

// Clicks with the X server's pointer at a point of `widget` (its middle by default).
void clickOn(QWidget* widget, std::optional<QPoint> local = std::nullopt) {
    const QPoint point = nativePoint(widget, local.value_or(widget->rect().center()));
    ASSERT_EQ(desktop->run(testsupport::clickCommand(point.x(), point.y())), 0);
}

void typeText(const std::string& text) {
    ASSERT_EQ(desktop->run("xdotool type --delay 30 '" + text + "'"), 0);
}

void key(const std::string& keys) {
    ASSERT_EQ(desktop->run("xdotool key " + keys), 0);
}

std::string vncHandler() {
    std::string handler = desktop->output("xdg-mime query default x-scheme-handler/vnc");
    while (!handler.empty() && std::isspace(static_cast<unsigned char>(handler.back())))
        handler.pop_back();
    return handler;
}

// The whole screen, or one window (its own contents: on this X server a modal sheet's
// area of the root window reads back black although the sheet is drawn).
void screenshot(const std::string& name, QWidget* window = nullptr) {
    // Lets the windows repaint what just changed before the photograph (nothing is decided
    // by this wait).
    QTest::qWait(300);
    fs::create_directories(TEVALO_SCREENSHOT_DIR);
    const std::string id = window ? std::to_string(window->winId()) : std::string();
    EXPECT_TRUE(desktop->screenshot(std::string(TEVALO_SCREENSHOT_DIR) + "/" + name + ".png", id))
        << name;
}

bool exposed(QWidget& window) {
    return testsupport::activateOnDesktop(window);
}

}  // namespace

TEST(SettingsDesktop, DefaultHandlerSwitchMovesVncLinksBothWays) {
    // Another program owns vnc:// links before Tevalo asks.
    const std::string applications = platform::dataHome() + "/applications";
    fs::create_directories(applications);
    std::ofstream(applications + "/othervnc.desktop")
        << "[Desktop Entry]\nType=Application\nName=Other VNC\nExec=/bin/true %u\n"
           "MimeType=x-scheme-handler/vnc;\n";
    ASSERT_TRUE(TVODesktopIntegration::setDefaultHandlerForScheme("vnc", "othervnc.desktop"));
    ASSERT_EQ(vncHandler(), "othervnc.desktop");

    platform::UserDefaults defaults(platform::configHome() + "/Tevalo/prefs-e2e.plist");
    TVOPreferencesWindow::Options options;
    options.desktop = TVODesktopIntegration("/opt/tevalo/bin/Tevalo");
    options.useStore = false;
    TVOPreferencesWindow window(defaults, options);
    ASSERT_TRUE(exposed(window));
    QCheckBox* box = window.ui().defaultHandlerButton;
    ASSERT_TRUE(box->isVisible());
    EXPECT_FALSE(box->isChecked());

    clickOn(box, QPoint(8, box->height() / 2));
    ASSERT_TRUE(eventually([&] { return box->isChecked(); }));
    EXPECT_EQ(vncHandler(), TVODesktopIntegration::kDesktopFileName);
    EXPECT_FALSE(window.ui().defaultHandlerError->isVisible());
    screenshot("e2e-preferences-handler-on");

    clickOn(box, QPoint(8, box->height() / 2));
    ASSERT_TRUE(eventually([&] { return !box->isChecked(); }));
    EXPECT_EQ(vncHandler(), "othervnc.desktop");
    screenshot("e2e-preferences-handler-off");
    window.close();
}

TEST(SettingsDesktop, WelcomePagesAdvanceOnClicksAndTheLastCloses) {
    platform::UserDefaults defaults(platform::configHome() + "/Tevalo/welcome-e2e.plist");
    TVOWelcomeToTevaloWindowController::Services services;
    services.signedIn = [] { return false; };
    services.iCloudIsAvailable = [] { return false; };
    TVOWelcomeToTevaloWindow window(defaults, services);
    window.resize(560, 400);
    ASSERT_TRUE(exposed(window));
    auto& ui = window.ui();
    for (int page = 0; page < 5; ++page) {
        ASSERT_EQ(ui.pageController->currentIndex(), page);
        EXPECT_EQ(ui.pageControl->selectedIndex(), page);
        if (page == 0 || page == 3) screenshot("e2e-welcome-" + std::to_string(page));
        // A click on the page, away from its links and choices.
        QWidget* current = ui.pageController->currentWidget();
        clickOn(current, QPoint(current->width() / 2, 12));
        if (page < 4) {
            ASSERT_TRUE(eventually([&] { return ui.pageController->currentIndex() == page + 1; }));
        }
    }
    ASSERT_TRUE(eventually([&] { return !window.isVisible(); }));
    EXPECT_NE(desktop->run("xdotool search --onlyvisible --name '^Welcome to Tevalo$'"), 0);
}

TEST(SettingsDesktop, SheetEditsAreStoredAndReadBackFromDisk) {
    platform::UserDefaults defaults(platform::configHome() + "/Tevalo/store-e2e.plist");
    defaults.setObject(TVOSavedConnectionsController::kConnectionSyncMethodKey,
                       platform::Value(int64_t{kTVOConnectionSyncMethodLocal}));
    auto store = TVOSavedConnectionsController::create(defaults);
    ASSERT_TRUE(eventually([&] { return store->isReady(); }));
    auto screen = TVOScreen::newScreen();
    screen->settings()["name"] = "Desk";
    screen->settings()["hostname"] = "desk.example";
    screen->settings()["serverType"] = int64_t{kTVOServerTypeLinux};
    screen->settings()["authType"] = int64_t{kTVOAuthTypeVnc};
    store->addScreen(screen);

    // The library window's part: the browser opens the sheet and stores what it gives back.
    TVOUndoManager undo;
    TVOSavedVederirViewController browser(store, undo);
    QMainWindow library;
    library.setWindowTitle("Library");
    library.resize(800, 560);
    ASSERT_TRUE(exposed(library));
    QPointer<TVOScreenSettingsWindow> sheet;
    browser.onEditScreen = [&](const std::shared_ptr<TVOScreen>& copy) {
        sheet = TVOScreenSettingsWindow::beginSheet(
            *copy, &library, [&](int code, std::shared_ptr<TVOScreen> edited) {
                browser.settingsSheetEnded(code, edited);
            });
    };
    ASSERT_TRUE(browser.editScreenAtIndex(0));
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet, 60000));
    auto& ui = sheet->ui();

    // The name: select all and type a new one.
    clickOn(ui.name);
    key("ctrl+a");
    typeText("Studio Desk");
    ASSERT_TRUE(eventually([&] { return ui.name->text() == "Studio Desk"; }));
    // The colour depth on the settings tab, the SSH road on its tab.
    clickOn(ui.tabView->tabBar(), ui.tabView->tabBar()->tabRect(2).center());
    ASSERT_TRUE(
        eventually([&] { return ui.tabView->currentIndex() == 2 && !sheet->isResizing(); }));
    const int millions = ui.colorDepth->findData(kTVOColorDepthMillions);
    ASSERT_GE(millions, 0);
    clickOn(ui.colorDepth);
    ASSERT_TRUE(eventually([&] { return ui.colorDepth->view()->isVisible(); }));
    QAbstractItemView* list = ui.colorDepth->view();
    clickOn(list->viewport(),
            list->visualRect(ui.colorDepth->model()->index(millions, 0)).center());
    ASSERT_TRUE(eventually([&] { return ui.colorDepth->currentIndex() == millions; }));
    clickOn(ui.tabView->tabBar(), ui.tabView->tabBar()->tabRect(1).center());
    ASSERT_TRUE(
        eventually([&] { return ui.tabView->currentIndex() == 1 && !sheet->isResizing(); }));
    clickOn(ui.enableSSH, QPoint(8, ui.enableSSH->height() / 2));
    ASSERT_TRUE(eventually([&] { return ui.sshHost->isEnabled(); }));
    // The tab tests the SSH server by itself: a closed port on loopback answers at once.
    const std::string closedPort = std::to_string(testsupport::freeLoopbackPort());
    clickOn(ui.sshHost);
    typeText("127.0.0.1");
    ASSERT_TRUE(eventually([&] { return ui.sshHost->text() == "127.0.0.1"; }));
    clickOn(ui.sshPort);
    key("ctrl+a");
    typeText(closedPort);
    ASSERT_TRUE(eventually([&] { return ui.sshPort->text().toStdString() == closedPort; }));
    // The test of the closed port fails and says so, with its help link.
    ASSERT_TRUE(eventually([&] {
        return sheet->controller().connectionTestFailed() &&
               !sheet->controller().conductingConnectionTest();
    }));
    EXPECT_TRUE(ui.connectionTestErrorButton->isVisible());
    screenshot("e2e-screen-settings-ssh", sheet);

    clickOn(ui.buttonBox->button(QDialogButtonBox::Ok));
    ASSERT_TRUE(eventually([&] { return sheet.isNull() || !sheet->isVisible(); }));
    ASSERT_TRUE(eventually([&] {
        return store->vederir().size() == 1 && store->vederir()[0]->name() == "Studio Desk";
    }));
    screenshot("e2e-screen-settings-closed");

    // A new store, as at the next launch, reads the edits from the file.
    auto reread = TVOSavedConnectionsController::create(defaults);
    ASSERT_TRUE(eventually([&] { return reread->isReady(); }));
    ASSERT_EQ(reread->vederir().size(), 1u);
    const auto& settings = reread->vederir()[0]->settings();
    EXPECT_EQ(settings.at("name").stringValue(), "Studio Desk");
    EXPECT_EQ(settings.at("hostname").stringValue(), "desk.example");
    EXPECT_EQ(settings.at("colorDepth").integerValue(), kTVOColorDepthMillions);
    EXPECT_TRUE(settings.at("wantsSSHTunnel").boolValue());
    EXPECT_EQ(settings.at("sshHost").stringValue(), "127.0.0.1");
    EXPECT_EQ(std::to_string(settings.at("sshPort").integerValue()), closedPort);
}

int main(int argc, char** argv) {
    testsupport::XvfbPeer x;
    if (!x.problem().empty()) {
        std::fprintf(stderr, "%s\n", x.problem().c_str());
        return 1;
    }
    desktop = &x;
    // A private home: the desktop files, mimeapps.list, defaults and the saved list.
    const std::string home = x.folder() + "/home";
    for (const char* sub : {"", "/.config", "/.local/share", "/.local/state", "/.cache", "/run"})
        fs::create_directories(home + sub);
    fs::permissions(home + "/run", fs::perms::owner_all);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home + "/.local/state").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (home + "/etc-xdg").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (home + "/usr-share").c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::setenv("DISPLAY", x.name().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    int result = 1;
    {
        QApplication app(argc, argv);
        platform::installQtMainDispatcher();
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
        platform::installMainDispatcher(nullptr);
    }
    desktop = nullptr;
    return result;
}
