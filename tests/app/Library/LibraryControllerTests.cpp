// The library window's controller without widgets: a recording window, session windows
// whose controllers run on fake sessions, a real saved-vederir store, and the Tevalo Connect
// fake for the account items. Connecting, raising, the refusal to connect to oneself, the
// failure sheet, recents, links, the menu and toolbar validation, search and the account.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <filesystem>
#include <fstream>

#include "app/Cloud/TQTevaloConnectService.h"
#include "app/Cloud/TVOUrlConnection.h"
#include "app/Keychain/TVOKeychainStore.h"
#include "app/Library/TVOLibraryWindowController.h"
#include "app/Library/TVORecentDocuments.h"
#include "app/Library/TVOScreenDocuments.h"
#include "app/Localization/TVOLocalizedString.h"
#include "app/Shell/TVOVirtualScheduler.h"
#include "app/Stores/TVOSavedConnectionsController.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/Connection/ConnectionTestSupport.h"
#include "tests/app/Session/RecordingWindowView.h"
#include "tests/app/TevaloConnectFake.h"

namespace library_controller_tests {

using namespace connectiontest;
using platform::Dictionary;
using platform::Value;
using tevalo::test::TemporaryFolder;
namespace fs = std::filesystem;

namespace {

// The whole suite runs on the Qt main queue, as the cloud service needs it.
void pump() {
    tevalo::test::useQtMainQueue();
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

std::string L(const std::string& key) {
    return TVOLocalizedString(key);
}

std::string F(const std::string& key, const std::string& argument) {
    return TVOConnectionWindowController::format(L(key), {argument});
}

// The parts of a session window its controller talks to.
class SessionView : public sessiontest::RecordingWindowView {
  public:
    std::function<void()> onClose;
    std::string identifier;
    bool closed = false;
    void setWindowIdentifier(const std::string& id) override { identifier = id; }
    void closeWindow() override {
        if (closed) return;
        closed = true;
        if (onClose) onClose();
    }
};

class FakeSessionWindow : public TVOLibrarySessionWindow {
  public:
    FakeSessionWindow(std::shared_ptr<FakeFactory> factory, TVOScheduler& clock,
                      std::shared_ptr<TVOScreen> restore) {
        TVOConnectionWindowController::Environment environment;
        environment.scheduler = &clock;
        environment.connectionFactory = std::move(factory);
        environment.saveSavedConnections = [] {};
        environment.localIdentity = [] {
            return TVOLocalIdentity{"ann", "box", std::nullopt, std::nullopt};
        };
        controller_ = std::make_unique<TVOConnectionWindowController>(view, std::move(restore),
                                                                      false, environment);
        view.onClose = [this] { controller_->windowWillClose(); };
        controller_->windowDidLoad();
    }
    TVOConnectionWindowController& controller() override { return *controller_; }
    void makeKeyAndOrderFront() override { ++raised; }
    // The user closes the window.
    void close() {
        if (controller_->windowShouldClose()) view.closeWindow();
    }
    SessionView view;
    int raised = 0;

  private:
    std::unique_ptr<TVOConnectionWindowController> controller_;
};

class RecordingLibraryView : public TVOLibraryWindowView {
  public:
    struct Alert {
        TVOAlertSpec alertSpec;
        std::function<void(int)> done;
    };
    std::vector<Alert> alerts;
    std::function<void(int, const std::optional<std::string>&)> openLinkDone;
    std::function<void(int)> signInDone;
    std::vector<std::string> urls;
    std::optional<bool> toggleOn;
    int menuMain = 0;
    int searchFocus = 0;
    int toggles = 0;

    void showAlert(const TVOAlertSpec& alertSpec, std::function<void(int)> done) override {
        alerts.push_back({alertSpec, std::move(done)});
    }
    void beginOpenLinkSheet(
        std::function<void(int, const std::optional<std::string>&)> done) override {
        openLinkDone = std::move(done);
    }
    void beginSignInSheet(std::function<void(int)> done) override { signInDone = std::move(done); }
    void beginExportPanel(const std::string& proposedName,
                          std::function<void(const std::optional<std::string>&)> done) override {
        exportName = proposedName;
        exportDone = std::move(done);
    }
    std::string exportName;
    std::function<void(const std::optional<std::string>&)> exportDone;
    void setDiscoveredToggleOn(bool on) override { toggleOn = on; }
    void toggleDiscoveredView() override { ++toggles; }
    void focusSearchField() override { ++searchFocus; }
    void makeLibraryMenuMain() override { ++menuMain; }
    void openURL(const std::string& url) override { urls.push_back(url); }
    void showAndMakeKey() override {}
    void orderOut() override {}
    bool isFullScreen() const override { return false; }
};

class LibraryControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pump();
        TVOUrlConnection::reset();
        fs::remove(TVOSavedConnectionsController::localStoragePath());
        defaults_ = std::make_unique<platform::UserDefaults>(folder_.path() / "defaults.plist");
        store_ = TVOSavedConnectionsController::create(*defaults_);
        pump();
        recents_ = folder_.path() / "Recents";
        makeController();
    }
    void TearDown() override {
        library_.reset();
        windows_.clear();
        store_.reset();
        pump();
    }

    void makeController() {
        TVOLibraryWindowController::Environment environment;
        environment.store = store_;
        environment.scheduler = &clock_;
        environment.recentsFolder = recents_.string();
        environment.oldDocumentsFolder = (folder_.path() / "old").string();
        environment.recentDocuments =
            std::make_shared<TVORecentDocuments>((folder_.path() / "recent.plist").string());
        environment.screenAvailableLocally = [](const TVOScreen&) { return false; };
        environment.localIdentity = [this] { return local_; };
        environment.updater = &updater_;
        environment.discovery.tevaloConnectItems = [] {
            return TVOSavedVederirViewController::Items{};
        };
        environment.discovery.nearbyComputersItems = environment.discovery.tevaloConnectItems;
        environment.makeSessionWindow = [this](const std::shared_ptr<TVOScreen>& restore, bool) {
            auto window = std::make_shared<FakeSessionWindow>(factory_, clock_, restore);
            windows_.push_back(window);
            return window;
        };
        library_ = std::make_unique<TVOLibraryWindowController>(view_, std::move(environment));
    }

    std::shared_ptr<TVOScreen> add(const std::string& name, Dictionary settings = {}) {
        auto screen = TVOScreen::newScreen();
        screen->settings()["name"] = name;
        screen->settings()["hostname"] = name + ".example";
        screen->settings()["captureScreenshot"] = false;
        for (auto& [key, value] : settings) screen->settings()[key] = value;
        store_->addScreen(screen);
        pump();
        return store_->vederir().back();
    }
    TVOSavedVederirViewController& browser() { return library_->savedVederirViewController(); }
    void select(size_t index) { browser().setSelectionIndexes({index}); }
    // The session reaches the connected state.
    void complete(FakeSessionWindow& window) {
        auto& controller = window.controller();
        controller.vncRenderingDelegate();
        factory_->session()->fakeState = 7;
        controller.screen()->setConnected(true);
        controller.connectionCompleted(controller.screen());
    }

    TemporaryFolder folder_;
    fs::path recents_;
    std::unique_ptr<platform::UserDefaults> defaults_;
    std::shared_ptr<TVOSavedConnectionsController> store_;
    TVOVirtualScheduler clock_;
    std::shared_ptr<FakeFactory> factory_ = std::make_shared<FakeFactory>();
    std::vector<std::shared_ptr<FakeSessionWindow>> windows_;
    RecordingLibraryView view_;
    TVOUpdater updater_;
    TVOLocalIdentity local_{"ann", "ann-box", std::array<uint8_t, 6>{1, 2, 3, 4, 5, 6},
                            std::array<uint8_t, 6>{9, 9, 9, 9, 9, 9}};
    std::unique_ptr<TVOLibraryWindowController> library_;
};

// Connecting ---------------------------------------------------------------------------------

TEST_F(LibraryControllerTest, ConnectingAgainRaisesTheSameWindow) {
    auto office = add("Office");
    ASSERT_TRUE(library_->connectToScreen(office, false));
    ASSERT_EQ(windows_.size(), 1u);
    EXPECT_EQ(windows_[0]->raised, 1);
    EXPECT_TRUE(library_->hasConnectionForScreen(*office));

    // Again, as a guest too, and through the browser's double click: no second window.
    EXPECT_TRUE(library_->connectToScreen(office, true));
    select(0);
    browser().doubleClick();
    EXPECT_EQ(windows_.size(), 1u);
    EXPECT_EQ(windows_[0]->raised, 3);
    EXPECT_EQ(factory_->sessions.size(), 1u);
    EXPECT_TRUE(browser().userInteractionsEnabled());
}

TEST_F(LibraryControllerTest, OneWindowPerScreenAndUserName) {
    auto office = add("Office");
    auto twin = add("Office");  // the same computer saved twice
    ASSERT_TRUE(library_->connectToScreen(office, false));
    ASSERT_TRUE(library_->connectToScreen(twin, false));
    auto asBob = office->copy();
    asBob->settings()["username"] = "bob";
    ASSERT_TRUE(library_->connectToScreen(asBob, false));
    EXPECT_EQ(windows_.size(), 3u);
    EXPECT_EQ(library_->connections().size(), 3u);
    EXPECT_EQ(library_->connections().count("bob@" + *office->uniqueIdentifier()), 1u);
}

TEST_F(LibraryControllerTest, ClosingTheWindowForgetsItAndConnectingOpensANewOne) {
    auto office = add("Office");
    ASSERT_TRUE(library_->connectToScreen(office, false));
    const int menuBefore = view_.menuMain;
    windows_[0]->close();
    EXPECT_TRUE(library_->connections().empty());
    EXPECT_EQ(view_.menuMain, menuBefore + 1) << "the library menu is main again";
    clock_.advance(std::chrono::milliseconds(1));

    ASSERT_TRUE(library_->connectToScreen(office, false));
    EXPECT_EQ(windows_.size(), 2u);
    EXPECT_EQ(library_->connections().size(), 1u);
}

TEST_F(LibraryControllerTest, AWindowThatCannotStartShowsTheFailureSheetAndIsNotKept) {
    factory_->prepare = [](FakeVncConnection& session) { session.connectStatus = -1; };
    auto office = add("Office");
    add("Linux");

    // Nothing selected: only Cancel.
    EXPECT_FALSE(library_->connectToScreen(office, false));
    EXPECT_TRUE(library_->connections().empty());
    ASSERT_EQ(view_.alerts.size(), 1u);
    EXPECT_EQ(view_.alerts[0].alertSpec.messageText.toStdString(), L("VNC_ERROR"));
    EXPECT_EQ(view_.alerts[0].alertSpec.informativeText.toStdString(),
              F("CONN_UNAVAILABLE_FORMAT", "Office"));
    EXPECT_EQ(view_.alerts[0].alertSpec.buttons,
              QStringList{QString::fromStdString(L("STR_CANCEL"))});
    EXPECT_TRUE(browser().userInteractionsEnabled());

    // With a selection the sheet offers the settings, of the screen selected when it opened.
    std::shared_ptr<TVOScreen> edited;
    browser().onEditScreen = [&](const std::shared_ptr<TVOScreen>& s) { edited = s; };
    select(0);
    EXPECT_FALSE(library_->connectToScreen(office, false));
    ASSERT_EQ(view_.alerts.size(), 2u);
    EXPECT_EQ(view_.alerts[1].alertSpec.buttons.size(), 2);
    EXPECT_EQ(view_.alerts[1].alertSpec.buttons[1].toStdString(), L("STR_SETTINGS"));
    select(1);
    view_.alerts[1].done(kAlertFirstButtonReturn + 1);
    ASSERT_TRUE(edited);
    EXPECT_EQ(edited->name(), "Office");
}

TEST_F(LibraryControllerTest, ConnectToSelfTable) {
    const Value en0(platform::Data{1, 2, 3, 4, 5, 6});
    const Value en1(platform::Data{9, 9, 9, 9, 9, 9});
    const Value other(platform::Data{7, 7, 7, 7, 7, 7});
    struct Row {
        const char* what;
        std::optional<Value> mac;
        std::string user;
        std::string host;
        std::string localHost;
        bool self;
    };
    const std::vector<Row> rows = {
        {"en0 and same user", en0, "Ann", "elsewhere", "ann-box", true},
        {"en1 and same user", en1, "ann", "elsewhere", "ann-box", true},
        {"en0, other user", en0, "bob", "elsewhere", "ann-box", false},
        {"other MAC, other host", other, "ann", "elsewhere", "ann-box", false},
        {"local name", std::nullopt, "ann", "Ann-Box", "ann-box", true},
        {"trailing dot", std::nullopt, "ann", "ann-box.", "ann-box", true},
        {".local. and .local alike", std::nullopt, "ann", "ann-box.local.", "ann-box.local", true},
        {"local name, other user", std::nullopt, "bob", "ann-box", "ann-box", false},
        {"localhost is never self", std::nullopt, "ann", "localhost", "localhost", false},
        {"loopback address", std::nullopt, "ann", "127.0.0.1", "ann-box", false},
    };
    for (const Row& row : rows) {
        local_.hostName = row.localHost;
        auto screen = TVOScreen::newScreen();
        screen->settings()["username"] = row.user;
        screen->settings()["hostname"] = row.host;
        if (row.mac) screen->settings()["lastMacAddress"] = *row.mac;
        EXPECT_EQ(library_->isConnectingToSelf(*screen), row.self) << row.what;
    }
}

TEST_F(LibraryControllerTest, ConnectingToSelfShowsTheSheetAndOpensNoWindow) {
    auto me = add("Me", {{"hostname", std::string("ann-box")}, {"username", std::string("ann")}});
    EXPECT_FALSE(library_->connectToScreen(me, false));
    EXPECT_TRUE(windows_.empty());
    ASSERT_EQ(view_.alerts.size(), 1u);
    EXPECT_EQ(view_.alerts[0].alertSpec.messageText.toStdString(), L("IM_SORRY_DAVE"));
    EXPECT_FALSE(browser().userInteractionsEnabled()) << "until the sheet is answered";
    view_.alerts[0].done(kAlertFirstButtonReturn);
    EXPECT_TRUE(browser().userInteractionsEnabled());
}

// Recents ------------------------------------------------------------------------------------

TEST_F(LibraryControllerTest, AConnectedSessionWritesItsRecentDocumentWithoutSecrets) {
    auto screen = TVOScreen::screenFromURL("vnc://ann:s3cret@desk.example:5901");
    ASSERT_TRUE(screen);
    screen->settings()["name"] = "Desk";
    ASSERT_TRUE(library_->connectToScreen(screen, false));
    const fs::path document = recents_ / "Desk.screen";
    EXPECT_FALSE(fs::exists(document)) << "only once connected";
    complete(*windows_[0]);
    ASSERT_TRUE(fs::is_regular_file(document));
    EXPECT_EQ(fs::status(document).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    std::ifstream in(document);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(text.find("tempPassword"), std::string::npos);
    EXPECT_NE(text.find("desk.example"), std::string::npos);
    ASSERT_EQ(library_->recentDocuments().recentDocumentPaths().size(), 1u);
    EXPECT_EQ(library_->recentDocuments().recentDocumentPaths()[0], document.string());
    auto read = TVOScreenDocuments::readScreenDocument(document.string());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->name(), "Desk");

    // Deleting the screen from the library removes its recent document.
    library_->screenWillBeDeleted(screen);
    EXPECT_FALSE(fs::exists(document));
    library_->screenWillBeDeleted(nullptr);
}

TEST_F(LibraryControllerTest, OldScreenDocumentsMoveIntoRecents) {
    library_.reset();
    const fs::path old = folder_.path() / "old";
    fs::create_directories(old / "sub");
    std::ofstream(old / "sub" / "A.screen") << "<plist/>";
    std::ofstream(old / "notes.txt") << "x";
    makeController();
    EXPECT_TRUE(fs::exists(recents_ / "sub" / "A.screen"));
    EXPECT_FALSE(fs::exists(old / "sub" / "A.screen"));
    EXPECT_TRUE(fs::exists(old / "notes.txt"));
}

TEST_F(LibraryControllerTest, ExportWritesTheSelectedScreenWithoutSecrets) {
    library_->exportScreenAs();
    EXPECT_FALSE(view_.exportDone) << "nothing selected, no panel";
    add("Office", {{"tempPassword", std::string("s3cret")}});
    select(0);
    library_->exportScreenAs();
    ASSERT_TRUE(view_.exportDone);
    EXPECT_EQ(view_.exportName, "Office.screen");
    const fs::path chosen = folder_.path() / "Exported.screen";
    // The user picks the file; the selection changing meanwhile changes nothing.
    browser().setSelectionIndexes({});
    view_.exportDone(chosen.string());
    ASSERT_TRUE(fs::is_regular_file(chosen));
    std::ifstream in(chosen);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("Office.example"), std::string::npos);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    view_.exportDone(std::nullopt);  // cancelled: nothing happens
}

TEST_F(LibraryControllerTest, RestoringASessionKeepsItsWindowUnderTheScreensIdentifier) {
    auto office = add("Office");
    ASSERT_TRUE(library_->restoreConnectionForScreen(office));
    ASSERT_EQ(windows_.size(), 1u);
    EXPECT_TRUE(windows_[0]->controller().restorePending());
    EXPECT_TRUE(library_->hasConnectionForScreen(*office));
    // A connect afterwards raises the restored window.
    EXPECT_TRUE(library_->connectToScreen(office, false));
    EXPECT_EQ(windows_.size(), 1u);
    EXPECT_EQ(windows_[0]->raised, 2);
    EXPECT_FALSE(library_->restoreConnectionForScreen(nullptr));
}

// Links and found computers ------------------------------------------------------------------

TEST_F(LibraryControllerTest, TevaloLinksFindSavedScreensByNameOrHost) {
    add("Office Mac");
    add("Lab", {{"hostname", std::string("lab.example.")}});
    library_->openLink("tevalo://office%20MAC");
    ASSERT_EQ(windows_.size(), 1u);
    EXPECT_EQ(windows_[0]->controller().screen()->name(), "Office Mac");
    EXPECT_TRUE(library_->connectToScreenNamed("LAB.example"));
    EXPECT_EQ(windows_.size(), 2u);
    EXPECT_TRUE(view_.alerts.empty());

    EXPECT_FALSE(library_->connectToScreenNamed("Nowhere%20Else"));
    ASSERT_EQ(view_.alerts.size(), 1u);
    EXPECT_EQ(view_.alerts[0].alertSpec.messageText.toStdString(), L("URL_ERROR"));
    EXPECT_EQ(view_.alerts[0].alertSpec.informativeText.toStdString(),
              F("URL_ERROR_SCREEN_NOT_FOUND_FORMAT", "Nowhere%20Else"));
}

TEST_F(LibraryControllerTest, TheOpenLinkSheetConnectsOnlyWhenOpened) {
    library_->showOpenLinkSheet();
    ASSERT_TRUE(view_.openLinkDone);
    view_.openLinkDone(SheetCode::Cancel, std::string("vnc://desk.example"));
    EXPECT_TRUE(windows_.empty());

    TVOUrlConnection::setUsername("kim", "vnc://desk.example");
    TVOUrlConnection::setPassword("stored", "vnc://desk.example", "kim");
    library_->showOpenLinkSheet();
    view_.openLinkDone(SheetCode::Ok, std::string("vnc://desk.example"));
    ASSERT_EQ(windows_.size(), 1u);
    auto screen = windows_[0]->controller().screen();
    EXPECT_EQ(screen->settings()["username"].stringValue(), "kim");
    EXPECT_EQ(screen->settings()["tempPassword"].stringValue(), "stored");

    // A URL's own password wins over the stored one.
    library_->openLink("vnc://kim:given@other.example");
    ASSERT_EQ(windows_.size(), 2u);
    EXPECT_EQ(windows_[1]->controller().screen()->settings()["tempPassword"].stringValue(),
              "given");

    library_->openLink("not a link");
    library_->openLink("gopher:/");
    EXPECT_EQ(windows_.size(), 2u);
}

TEST_F(LibraryControllerTest, ACloudComputerConnectsWithoutBeingSaved) {
    Dictionary info{{"name", std::string("Cloud Mac")},
                    {"hostname", std::string("cloud.example")},
                    {"serverType", int64_t{1}}};
    auto computer = TVOFoundComputer::initWithTevaloConnectInfo(info);
    ASSERT_TRUE(library_->quickConnectWithComputerInfo(computer, false));
    ASSERT_EQ(windows_.size(), 1u);
    EXPECT_EQ(windows_[0]->controller().screen()->name(), "Cloud Mac");
    EXPECT_TRUE(store_->vederir().empty());
    EXPECT_FALSE(library_->connectToFoundComputer(nullptr, false));
}

TEST_F(LibraryControllerTest, SharedLinksConnectAsGuestOrSayTheCodeIsNotValid) {
    TemporaryFolder fakeFolder;
    tevalo::test::TevaloConnectFake fake(fakeFolder.path());
    ASSERT_TRUE(fake.running());
    fake.setControl(
        QJsonObject{{"links", QJsonObject{{"K7Q2", QJsonObject{{"name", "Shared Mac"},
                                                               {"hostname", "shared.example"},
                                                               {"port", 5905},
                                                               {"serverType", 1},
                                                               {"enableSSHWhenLocal", true}}}}}});
    tevalo::test::useFake(fake);

    library_->openLink("quendal://K7Q2");
    ASSERT_TRUE(tevalo::test::runUntil([&] { return !windows_.empty(); }));
    auto& session = windows_[0]->controller();
    EXPECT_TRUE(session.connectingAsGuest());
    EXPECT_EQ(session.screen()->name(), "Shared Mac");
    EXPECT_EQ(session.screen()->settings()["createdFromURLSchemeKey"].stringValue(),
              "quendal://K7Q2");
    EXPECT_FALSE(session.screen()->settings()["enableSSHWhenLocal"].boolValue());

    library_->openLink("QUENDAL://nope");
    ASSERT_TRUE(tevalo::test::runUntil([&] { return !view_.alerts.empty(); }));
    EXPECT_EQ(view_.alerts[0].alertSpec.messageText.toStdString(), L("Screen Sharing Error"));
    EXPECT_EQ(view_.alerts[0].alertSpec.informativeText.toStdString(),
              F("%@ is not a valid Screen Sharing code.", "nope"));
    EXPECT_EQ(windows_.size(), 1u);
    platform::UserDefaults::standard().removeObject(TQTevaloConnectService::kBaseURLKey);
    platform::UserDefaults::standard().removeObject(TQTevaloConnectService::kCAFileKey);
}

// Commands and validation ----------------------------------------------------------------------

TEST_F(LibraryControllerTest, MenuValidationByTag) {
    add("Office", {{"serverType", int64_t{1}}});
    add("Linux", {{"serverType", int64_t{3}}});
    using Tag = TVOLibraryMenuTag;
    struct Row {
        std::optional<size_t> selected;
        int tag;
        bool enabled;
        bool hidden;
        std::optional<std::string> title;
    };
    const std::vector<Row> rows = {
        {std::nullopt, Tag::Connect, false, false, L("CONNECT")},
        {0, Tag::Connect, true, false, F("CONNECT_TO_FORMAT", "Office")},
        {std::nullopt, Tag::Delete, false, false, std::nullopt},
        {0, Tag::Delete, true, false, std::nullopt},
        {std::nullopt, Tag::Edit, false, false, std::nullopt},
        {1, Tag::Duplicate, true, false, std::nullopt},
        {0, Tag::AskToShare, true, false, std::nullopt},
        {1, Tag::AskToShare, false, false, std::nullopt},
        {std::nullopt, Tag::ShowLibrary, true, true, std::nullopt},
        {std::nullopt, Tag::ShowLibraryHidden, false, true, std::nullopt},
        {std::nullopt, 7777, true, false, std::nullopt},
    };
    for (const Row& row : rows) {
        if (row.selected)
            select(*row.selected);
        else
            browser().setSelectionIndexes({});
        const auto state = library_->validateMenuItem(row.tag);
        EXPECT_EQ(state.enabled, row.enabled) << "tag " << row.tag;
        EXPECT_EQ(state.hidden, row.hidden) << "tag " << row.tag;
        EXPECT_EQ(state.title, row.title) << "tag " << row.tag;
    }
}

TEST_F(LibraryControllerTest, ToolbarValidationAndCommandsFollowTheSelection) {
    add("Office");
    EXPECT_TRUE(library_->validateToolbarItem("discovered"));
    for (const char* item : {"new", "edit", "delete", "connect"})
        EXPECT_FALSE(library_->validateToolbarItem(item)) << item;
    select(0);
    for (const char* item : {"discovered", "edit", "delete", "connect"})
        EXPECT_TRUE(library_->validateToolbarItem(item)) << item;

    // The discovered toggle follows the pane; find focuses the search field.
    library_->discoveredViewHasCollapsed(true);
    EXPECT_EQ(view_.toggleOn, false);
    library_->discoveredViewHasCollapsed(false);
    EXPECT_EQ(view_.toggleOn, true);
    library_->toggleDiscoveredView();
    library_->find();
    EXPECT_EQ(view_.toggles, 1);
    EXPECT_EQ(view_.searchFocus, 1);

    // Connect toggles: a connected screen's session closes.
    library_->connect();
    ASSERT_EQ(windows_.size(), 1u);
    EXPECT_FALSE(windows_[0]->controller().closePending());
    complete(*windows_[0]);
    library_->connect();
    EXPECT_EQ(windows_.size(), 1u);
    EXPECT_TRUE(windows_[0]->controller().closePending());
}

TEST_F(LibraryControllerTest, SearchNarrowsTheBrowser) {
    for (const char* name : {"Office", "Lab", "Café Mac", "Home"}) add(name);
    const auto names = [this] {
        std::vector<std::string> out;
        for (const auto& s : browser().arrangedObjects()) out.push_back(s->name().value_or(""));
        return out;
    };
    library_->searchTextChanged("c");
    EXPECT_EQ(names(), (std::vector<std::string>{"Office", "Café Mac"}));
    library_->searchTextChanged("cafe");
    EXPECT_EQ(names(), (std::vector<std::string>{"Café Mac"}));
    library_->searchTextChanged("");
    EXPECT_EQ(names().size(), 4u);
}

// The account, against the Tevalo Connect fake -------------------------------------------------

TEST_F(LibraryControllerTest, AccountItemsFollowSignInAndOut) {
    const std::string account = "ann@example.com", password = "pw";
    auto& defaults = platform::UserDefaults::standard();
    defaults.removeObject(TQTevaloConnectService::kTevaloConnectAccountKey);
    TVOKeychainStore::removeAllItemsForService(
        std::string(TQTevaloConnectService::kKeychainService));
    TemporaryFolder fakeFolder;
    tevalo::test::TevaloConnectFake fake(fakeFolder.path());
    ASSERT_TRUE(fake.running());
    fake.setControl(QJsonObject{{"accounts", QJsonObject{{QString::fromStdString(account),
                                                          QString::fromStdString(password)}}},
                                {"computers", QJsonArray{}}});
    tevalo::test::useFake(fake);
    auto service = TQTevaloConnectService::sharedService();
    if (service->signedIn()) service->signOut();

    using Tag = TVOLibraryMenuTag;
    EXPECT_EQ(library_->validateMenuItem(Tag::SignInOrOut).title, L("SIGN_IN"));
    EXPECT_EQ(library_->validateMenuItem(Tag::Account).title, L("CREATE_TQ_ACCOUNT"));
    library_->createTevaloConnectAccount();
    ASSERT_EQ(view_.urls.size(), 1u);
    EXPECT_EQ(view_.urls.back(), TQTevaloConnectService::accountSiteURL() + "/en/create.html");

    // Signed out, the item begins the sign-in sheet; the browser waits for it.
    library_->signInOrOut();
    ASSERT_TRUE(view_.signInDone);
    EXPECT_FALSE(browser().userInteractionsEnabled());
    service->signIn(account, password);
    ASSERT_TRUE(tevalo::test::runUntil([&] { return service->signedIn(); }));
    view_.signInDone(-1002);
    EXPECT_TRUE(browser().userInteractionsEnabled());

    EXPECT_EQ(library_->validateMenuItem(Tag::SignInOrOut).title, L("SIGN_OUT"));
    EXPECT_EQ(library_->validateMenuItem(Tag::Account).title, F("SIGNED_IN_FORMAT", account));
    library_->createTevaloConnectAccount();
    EXPECT_EQ(view_.urls.back(), TQTevaloConnectService::accountSiteURL() + "/en/manage.html");

    // Signed in, the same item signs out without asking.
    view_.signInDone = nullptr;
    library_->signInOrOut();
    EXPECT_FALSE(view_.signInDone);
    EXPECT_FALSE(service->signedIn());
    EXPECT_EQ(library_->validateMenuItem(Tag::SignInOrOut).title, L("SIGN_IN"));
    defaults.removeObject(TQTevaloConnectService::kBaseURLKey);
    defaults.removeObject(TQTevaloConnectService::kCAFileKey);
}

}  // namespace

}  // namespace library_controller_tests
