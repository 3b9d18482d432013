// The library window end to end, on Xvfb with openbox, in a fresh home beside a private
// keyring and a private avahi-daemon: a screen added through the settings sheet and
// double-clicked connects to a loopback Xvnc in one session window, a second double click
// raises that window, and the recent document holds no secret; a Bonjour service and the
// cloud account's computer (from the Tevalo Connect fake) show in the discovered pane and
// connect; search narrows the grid as typed; the grid and the list with 3 and with 200
// saved screens are captured to be looked at (build tree, "screenshots").
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/Cloud/TQTevaloConnectService.h"
#include "app/Discovery/TVOAvailableComputersDataSource.h"
#include "app/Library/TVOCollectionView.h"
#include "app/Library/TVOLibraryWindow.h"
#include "app/Library/TVORecentDocuments.h"
#include "app/Library/TVOSavedVederirView.h"
#include "app/Library/TVOScreenDocuments.h"
#include "app/Localization/TVOLocalizedString.h"
#include "app/Models/TVOScreenTypes.h"
#include "app/Session/TVOAuthenticationWindow.h"
#include "app/Session/TVOConnectionWindow.h"
#include "app/Settings/TVOScreenSettingsWindow.h"
#include "app/Stores/TVOSavedConnectionsController.h"
#include "platform/qt/QtDispatcher.h"
#include "tests/app/TevaloConnectFake.h"
#include "tests/support/DesktopTestMain.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/PointerCommand.h"
#include "ui_TVOScreenSettingsWindow.h"

namespace library_peer_tests {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testsupport::desktop;

namespace {

constexpr char kPassword[] = "lab-pw";

using testsupport::waitFor;

void xdotool(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"/usr/bin/xdotool"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(desktop->runOnDisplay(command), 0);
    QTest::qWait(0);
}

void doubleClickAt(const QPoint& global) {
    EXPECT_EQ(desktop->run(testsupport::movePointerCommand(global.x(), global.y())), 0);
    xdotool({"click", "--repeat", "2", "--delay", "80", "1"});
}

void makeActive(QWidget* window) {
    window->raise();
    window->activateWindow();
    ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == window; }));
}

// Types into `field` as a user would, after clearing it.
void typeInto(QLineEdit* field, const std::string& text) {
    makeActive(field->window());
    field->setFocus(Qt::MouseFocusReason);
    field->selectAll();
    ASSERT_TRUE(waitFor([&] { return field->hasFocus(); }));
    xdotool({"type", "--delay", "30", text});
    ASSERT_TRUE(waitFor([&] { return field->text().toStdString() == text; }))
        << field->text().toStdString();
}

// The desktop as it is, once the windows on it have painted.
void screenshot(const std::string& name) {
    // Windows may go while others are waited for.
    std::vector<QPointer<QWidget>> windows;
    for (QWidget* widget : QApplication::topLevelWidgets()) windows.emplace_back(widget);
    for (const QPointer<QWidget>& widget : windows)
        if (widget && widget->isVisible()) (void)QTest::qWaitForWindowExposed(widget, 5000);
    QTest::qWait(300);
    fs::create_directories(TEVALO_SCREENSHOT_DIR);
    const std::string path = std::string(TEVALO_SCREENSHOT_DIR) + "/library-" + name + ".png";
    EXPECT_TRUE(desktop->screenshot(path)) << path;
}

std::vector<TVOConnectionWindow*> sessionWindows() {
    std::vector<TVOConnectionWindow*> windows;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* window = qobject_cast<TVOConnectionWindow*>(widget);
            window && window->isVisible())
            windows.push_back(window);
    return windows;
}

template <typename T>
T* openTopLevel() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* found = qobject_cast<T*>(widget); found && found->isVisible()) return found;
    return nullptr;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Waits for one session window showing the remote screen, answering a credentials sheet
// as a user would; a picture of the desktop when it fails.
void waitForConnectedWindow(TVOConnectionWindow*& session, const std::string& what) {
    bool answered = false;
    const bool connected = waitFor([&] {
        auto windows = sessionWindows();
        if (windows.size() != 1) return false;
        session = windows[0];
        TVOAuthenticationWindow* sheet = session->authenticationWindow();
        if (!answered && sheet && sheet->isVisible()) {
            answered = true;
            screenshot(what + "-credentials");
            if (sheet->username()->isVisible()) typeInto(sheet->username(), "ann");
            typeInto(sheet->password(), kPassword);
            xdotool({"key", "Return"});
        }
        return session->connectionView() && session->connectionView()->isVisible();
    });
    if (!connected) screenshot(what + "-not-connected");
    ASSERT_TRUE(connected) << (session ? session->windowTitle().toStdString() : "no window");
}

class LibraryPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(desktop && desktop->problem().empty())
            << (desktop ? desktop->problem() : "no desktop");
        store()->setMutableVederir(std::make_shared<TVOScreenList>());
        QTest::qWait(0);
        library_ = TVOLibraryWindowController::createWithWindow();
        window_ = static_cast<TVOLibraryWindow*>(library_->window());
        window_->resize(1000, 640);
        window_->move(20, 20);
        library_->showWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(
            window_, static_cast<int>(testsupport::kPeerReadyLimit.count())));
    }
    void TearDown() override {
        for (TVOConnectionWindow* window : sessionWindows()) window->close();
        QTest::qWait(50);
        library_.reset();
        QTest::qWait(50);
        store()->setMutableVederir(std::make_shared<TVOScreenList>());
    }
    static std::shared_ptr<TVOSavedConnectionsController> store() {
        return TVOSavedConnectionsController::sharedInstance();
    }
    TVOCollectionView* grid() const { return window_->savedVederirView()->collectionView(); }
    QPoint gridItemCenter(int row) const {
        const QRect rect = grid()->visualRect(grid()->model()->index(row, 0));
        return grid()->viewport()->mapToGlobal(rect.center());
    }
    // The discovered list's row for a computer named `name`.
    QTreeWidgetItem* discoveredItem(const QString& name) const {
        QTreeWidget* outline = window_->savedVederirView()->outlineView();
        for (int g = 0; g < outline->topLevelItemCount(); ++g) {
            QTreeWidgetItem* group = outline->topLevelItem(g);
            for (int i = 0; i < group->childCount(); ++i) {
                QWidget* cell = outline->itemWidget(group->child(i), 0);
                if (!cell) continue;
                for (QLabel* label : cell->findChildren<QLabel*>())
                    if (label->text().contains(name)) return group->child(i);
            }
        }
        return nullptr;
    }
    // Double-clicks the discovered computer named `name`. Every change of the available
    // computers (a list fetched, a service gone, the nearby hint shown) rebuilds all rows,
    // so the row is found at the moment of the click, never kept across a wait.
    void doubleClickDiscovered(const QString& name) {
        makeActive(window_);
        QTreeWidgetItem* item = discoveredItem(name);
        ASSERT_TRUE(item) << name.toStdString() << " is no longer listed";
        QTreeWidget* outline = window_->savedVederirView()->outlineView();
        outline->scrollToItem(item);
        doubleClickAt(outline->viewport()->mapToGlobal(outline->visualItemRect(item).center()));
    }
    // Whether the nearby hint shows as the nearby list says it will: no rebuild for it is
    // still due.
    bool nearbyHintSettled() const {
        const TVOSavedVederirViewController& browser = library_->savedVederirViewController();
        return browser.showNoComputersFoundTooltip() == browser.itemsOfGroup(1).empty();
    }
    void addScreens(int count) {
        auto list = std::make_shared<TVOScreenList>();
        const char* systems[] = {"Office", "Lab", "Studio", "Server", "Kiosk"};
        for (int i = 0; i < count; ++i) {
            auto screen = TVOScreen::newScreen();
            screen->settings()["name"] =
                std::string(systems[i % 5]) + (count > 5 ? " " + std::to_string(i + 1) : "");
            screen->settings()["hostname"] = "host" + std::to_string(i) + ".example";
            const int64_t types[] = {kTVOServerTypeMacintosh, kTVOServerTypeLinux,
                                     kTVOServerTypeWindows};
            screen->settings()["serverType"] = types[i % 3];
            screen->settings()["captureScreenshot"] = false;
            list->push_back(screen);
        }
        store()->setMutableVederir(list);
        ASSERT_TRUE(waitFor([&] { return grid()->model()->rowCount() == count; }));
    }

    std::unique_ptr<TVOLibraryWindowController> library_;
    TVOLibraryWindow* window_ = nullptr;
};

TEST_F(LibraryPeer, AddDoubleClickConnectRaiseAndRecents) {
    testsupport::XvncPeer server("VncAuth", kPassword);
    ASSERT_TRUE(server.problem().empty()) << server.problem();

    // New screen through the toolbar and the settings sheet.
    QAbstractButton* newButton = window_->toolbarItem(TVOLibraryWindow::kNewItem)->button();
    ASSERT_TRUE(newButton->isEnabled());
    QTest::mouseClick(newButton, Qt::LeftButton);
    TVOScreenSettingsWindow* sheet = nullptr;
    ASSERT_TRUE(waitFor([&] { return (sheet = openTopLevel<TVOScreenSettingsWindow>()); }));
    auto& ui = sheet->ui();
    ui.operatingSystem->setCurrentIndex(ui.operatingSystem->findData(kTVOServerTypeLinux));
    emit ui.operatingSystem->activated(ui.operatingSystem->currentIndex());
    ASSERT_NO_FATAL_FAILURE(typeInto(ui.name, "Lab"));
    ASSERT_NO_FATAL_FAILURE(typeInto(ui.hostname, "127.0.0.1"));
    ASSERT_NO_FATAL_FAILURE(typeInto(ui.port, std::to_string(server.port())));
    ASSERT_NO_FATAL_FAILURE(typeInto(ui.password, kPassword));
    screenshot("1-new-screen");
    ui.buttonBox->button(QDialogButtonBox::Ok)->click();
    ASSERT_TRUE(waitFor([&] { return grid()->model()->rowCount() == 1; }));
    ASSERT_EQ(store()->vederir().size(), 1u);
    auto saved = store()->vederir()[0];
    screenshot("2-one-screen");

    // A double click connects, in one session window.
    makeActive(window_);
    doubleClickAt(gridItemCenter(0));
    TVOConnectionWindow* session = nullptr;
    ASSERT_TRUE(waitFor([&] {
        auto windows = sessionWindows();
        return windows.size() == 1 && (session = windows[0])->windowTitle() == "Lab";
    })) << (session ? session->windowTitle().toStdString() : "no window");
    ASSERT_TRUE(waitFor(
        [&] { return session->connectionView() && session->connectionView()->isVisible(); }));
    EXPECT_EQ(library_->connections().size(), 1u);
    screenshot("3-connected");

    // Again: the same window comes to the front, and no second one opens.
    makeActive(window_);
    doubleClickAt(gridItemCenter(0));
    ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == session; }));
    // A second window would have been made in the same call that raised this one.
    EXPECT_EQ(sessionWindows().size(), 1u);
    EXPECT_EQ(library_->connections().size(), 1u);

    // The recent document: there, 0600, without a secret.
    const fs::path recent = library_->recentConnectionFilenameForScreen(*saved);
    ASSERT_TRUE(waitFor([&] { return fs::is_regular_file(recent); })) << recent;
    EXPECT_EQ(recent.parent_path(), fs::path(library_->recentConnectionsLocation()));
    EXPECT_EQ(fs::status(recent).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const std::string text = readFile(recent);
    EXPECT_NE(text.find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(text.find(kPassword), std::string::npos);
    EXPECT_EQ(text.find("tempPassword"), std::string::npos);
    ASSERT_FALSE(library_->recentDocuments().recentDocumentPaths().empty());
    EXPECT_EQ(library_->recentDocuments().recentDocumentPaths()[0], recent.string());

    // The server goes; closing the window while it reconnects lets the library forget it.
    server.kill();
    ASSERT_TRUE(waitFor([&] {
        return session->windowTitle().toStdString() == TVOLocalizedString("RECONNECTING");
    })) << session->windowTitle().toStdString();
    session->close();
    ASSERT_TRUE(waitFor([&] { return library_->connections().empty(); }));
    ASSERT_TRUE(waitFor([&] { return sessionWindows().empty(); }));
    saved->setPassword(std::nullopt);
}

TEST_F(LibraryPeer, TheSessionsSettingsButtonOpensTheScreensSettings) {
    testsupport::XvncPeer server("VncAuth", kPassword);
    ASSERT_TRUE(server.problem().empty()) << server.problem();
    auto screen = TVOScreen::newScreen();
    screen->settings()["name"] = std::string("Lab");
    screen->settings()["hostname"] = std::string("127.0.0.1");
    screen->settings()["port"] = int64_t{server.port()};
    screen->settings()["serverType"] = int64_t{kTVOServerTypeLinux};
    screen->settings()["authType"] = int64_t{kTVOAuthTypeVnc};
    screen->settings()["captureScreenshot"] = false;
    screen->setPassword("wrong-pw");
    store()->addScreen(screen);
    ASSERT_TRUE(waitFor([&] { return grid()->model()->rowCount() == 1; }));

    makeActive(window_);
    doubleClickAt(gridItemCenter(0));
    QMessageBox* alert = nullptr;
    ASSERT_TRUE(waitFor([&] { return (alert = openTopLevel<QMessageBox>()) != nullptr; }));
    screenshot("8-wrong-password");
    QAbstractButton* settings = nullptr;
    for (QAbstractButton* button : alert->buttons())
        if (button->text().toStdString() == TVOLocalizedString("STR_SETTINGS")) settings = button;
    ASSERT_TRUE(settings);
    QTest::mouseClick(settings, Qt::LeftButton);

    TVOScreenSettingsWindow* sheet = nullptr;
    ASSERT_TRUE(waitFor([&] { return (sheet = openTopLevel<TVOScreenSettingsWindow>()); }));
    EXPECT_EQ(sheet->ui().name->text(), "Lab");
    EXPECT_EQ(sheet->parentWidget(), window_);
    ASSERT_TRUE(waitFor([&] { return sessionWindows().empty(); }));
    EXPECT_TRUE(library_->connections().empty());
    screenshot("9-settings-from-session");
    sheet->ui().buttonBox->button(QDialogButtonBox::Cancel)->click();
    ASSERT_TRUE(
        waitFor([&] { return library_->savedVederirViewController().userInteractionsEnabled(); }));
    screen->setPassword(std::nullopt);
}

TEST_F(LibraryPeer, BonjourServiceShowsAndConnects) {
    testsupport::XvncPeer server("VncAuth", kPassword);
    ASSERT_TRUE(server.problem().empty()) << server.problem();
    // avahi-publish reports on its standard error.
    testsupport::PeerProcess publisher({"/bin/sh", "-c",
                                        "exec /usr/bin/avahi-publish -s 'Bonjour Lab' _rfb._tcp " +
                                            std::to_string(server.port()) +
                                            " platform=windows 2>&1"});
    ASSERT_FALSE(publisher.waitForLine("Established", testsupport::kPeerReadyLimit).empty());

    ASSERT_TRUE(waitFor([&] { return discoveredItem("Bonjour Lab") && nearbyHintSettled(); }));
    screenshot("4-bonjour");
    ASSERT_NO_FATAL_FAILURE(doubleClickDiscovered("Bonjour Lab"));
    TVOConnectionWindow* session = nullptr;
    ASSERT_NO_FATAL_FAILURE(waitForConnectedWindow(session, "bonjour"));
    EXPECT_TRUE(store()->vederir().empty()) << "a found computer is not saved";
    screenshot("5-bonjour-connected");
    session->close();
    ASSERT_TRUE(waitFor([&] { return library_->connections().empty(); }));
}

TEST_F(LibraryPeer, CloudComputersShowAndConnect) {
    testsupport::XvncPeer server("VncAuth", kPassword);
    ASSERT_TRUE(server.problem().empty()) << server.problem();
    testsupport::TemporaryFolder folder;
    tevalo::test::TevaloConnectFake fake(folder.path());
    ASSERT_TRUE(fake.running());
    fake.setControl(
        QJsonObject{{"accounts", QJsonObject{{"ann@example.com", "pw"}}},
                    {"computers", QJsonArray{QJsonObject{{"name", "Cloud Lab"},
                                                         {"hostname", "127.0.0.1"},
                                                         {"port", server.port()},
                                                         {"serverType", kTVOServerTypeLinux},
                                                         {"authType", 2},
                                                         {"UUID", "CLOUD-LAB"}}}}});
    tevalo::test::useFake(fake);
    auto service = TQTevaloConnectService::sharedService();
    // Signed out and pointed back at the real service also when the test fails half-way:
    // the tests after it in this process start signed out.
    struct SignOutAtEnd {
        std::shared_ptr<TQTevaloConnectService> service;
        ~SignOutAtEnd() {
            service->signOut();
            platform::UserDefaults::standard().removeObject(TQTevaloConnectService::kBaseURLKey);
            platform::UserDefaults::standard().removeObject(TQTevaloConnectService::kCAFileKey);
        }
    } signOutAtEnd{service};
    service->signIn("ann@example.com", "pw");
    // Listed once the fetch that follows the sign-in has been answered: the cached list of
    // an earlier sign-in may show first and be rebuilt when the answer comes.
    ASSERT_TRUE(waitFor([&] {
        return service->requestsInFlight() == 0 && discoveredItem("Cloud Lab") &&
               nearbyHintSettled();
    }))
        << "signed in: " << service->signedIn() << ", cloud computers: "
        << TVOAvailableComputersDataSource::sharedInstance()->tevaloConnectItems().size()
        << ", stored: "
        << platform::UserDefaults::standard()
               .array(TQTevaloConnectService::kAvailableRemoteConnectionsKey)
               .size()
        << ", requests: " << fake.requests().size();
    screenshot("6-cloud");
    ASSERT_NO_FATAL_FAILURE(doubleClickDiscovered("Cloud Lab"));
    TVOConnectionWindow* session = nullptr;
    ASSERT_NO_FATAL_FAILURE(waitForConnectedWindow(session, "cloud"));
    EXPECT_EQ(session->windowTitle(), "Cloud Lab");
    screenshot("6-cloud-connected");
    session->close();
    ASSERT_TRUE(waitFor([&] { return library_->connections().empty(); }));
}

TEST_F(LibraryPeer, SearchNarrowsAsTyped) {
    ASSERT_NO_FATAL_FAILURE(addScreens(3));
    QLineEdit* search = window_->globalSearchField();
    makeActive(window_);
    search->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(waitFor([&] { return search->hasFocus(); }));
    xdotool({"type", "--delay", "60", "o"});
    ASSERT_TRUE(waitFor([&] { return grid()->model()->rowCount() == 2; }));  // Office, Studio
    xdotool({"type", "--delay", "60", "f"});
    ASSERT_TRUE(waitFor([&] { return grid()->model()->rowCount() == 1; }));  // Office
    screenshot("7-search");
    xdotool({"key", "BackSpace", "BackSpace"});
    ASSERT_TRUE(waitFor([&] { return grid()->model()->rowCount() == 3; }));
}

TEST_F(LibraryPeer, GridAndListWith3And200Screens) {
    for (int count : {3, 200}) {
        ASSERT_NO_FATAL_FAILURE(addScreens(count));
        screenshot("grid-" + std::to_string(count));
        // Scrolling to the end reaches the last item.
        grid()->scrollToBottom();
        const QModelIndex last = grid()->model()->index(count - 1, 0);
        EXPECT_TRUE(grid()->viewport()->rect().intersects(grid()->visualRect(last)));
        screenshot("grid-" + std::to_string(count) + "-end");
    }
    window_->resize(560, 640);
    screenshot("grid-200-narrow");
}

}  // namespace

}  // namespace library_peer_tests
