// The application delegate without widgets: a recording window side, a real screen store's
// list, documents in a temporary folder. Links and their routes, launch steps and defaults,
// window restoration, and the menu-bar item's menus.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <filesystem>

#include "app/Application/TVOAppDelegate.h"
#include "app/Cloud/TVOUrlConnection.h"
#include "app/Library/TVOScreenDocuments.h"
#include "app/Localization/TVOLocalizedString.h"
#include "app/Session/TVOConnectionWindowController.h"
#include "tests/app/AppTestSupport.h"

using platform::Dictionary;
using platform::Value;
using tevalo::test::TemporaryFolder;
namespace fs = std::filesystem;

namespace {

class RecordingWindows : public TVOAppDelegateWindows {
  public:
    struct Connection {
        std::shared_ptr<TVOScreen> screen;
        bool asGuest;
    };
    std::vector<Connection> connections;
    std::vector<std::shared_ptr<TVOScreen>> restored;
    std::vector<TVOAlertSpec> alerts;
    std::vector<std::string> open;  // identifiers of open session windows
    int libraryShown = 0, libraryHidden = 0, welcomeShown = 0;
    bool visible = false, trayAvailable = true;
    std::optional<bool> statusItem;

    bool connectToScreen(const std::shared_ptr<TVOScreen>& screen, bool asGuest) override {
        connections.push_back({screen, asGuest});
        return true;
    }
    bool connectToFoundComputer(const std::shared_ptr<TVOFoundComputer>&, bool) override {
        return true;
    }
    bool hasSessionWindow(const std::string& identifier) const override {
        return std::find(open.begin(), open.end(), identifier) != open.end();
    }
    void restoreSessionWindow(const std::shared_ptr<TVOScreen>& screen) override {
        restored.push_back(screen);
    }
    void showLibraryWindow() override { ++libraryShown; }
    void hideLibraryWindow() override { ++libraryHidden; }
    bool hasVisibleWindows() const override { return visible; }
    void showWelcomeGuide() override { ++welcomeShown; }
    void showAlert(const TVOAlertSpec& alertSpec, std::function<void(int)> done) override {
        alerts.push_back(alertSpec);
        if (done) done(kAlertFirstButtonReturn);
    }
    void setStatusItemShown(bool shown) override { statusItem = shown; }
    bool isStatusItemAvailable() const override { return trayAvailable; }
};

std::string setting(const TVOScreen& screen, const char* key) {
    const auto it = screen.settings().find(key);
    return it == screen.settings().end() ? std::string() : it->second.stringValue();
}

std::shared_ptr<TVOScreen> savedScreen(const std::string& name, const std::string& host) {
    auto screen = TVOScreen::newScreen();
    screen->settings()["name"] = name;
    screen->settings()["hostname"] = host;
    return screen;
}

class AppDelegateTest : public ::testing::Test {
  protected:
    AppDelegateTest() : defaults(folder / "defaults.plist") {
        services.savedVederir = [this] { return vederir; };
        services.recentDocumentPaths = [this] { return recents; };
        services.clearRecentDocuments = [this] { recents.clear(); };
        services.systemLog = [this](const std::string& line) { log.push_back(line); };
        services.sharedRemoteConnection = [this](const std::string& code,
                                                 TVOAppDelegate::SharedConnectionCompletion done) {
            codes.push_back(code);
            pendingCode = std::move(done);
        };
        services.makeServiceBrowser = [] { return nullptr; };
        services.setLaunchAtStartup = [this](bool launch) {
            loginItemCalls.push_back(launch);
            return loginItemWorks;
        };
        services.resourceDirectory = folder / "resources";
        services.libraryDirectory = folder / "Library";
        services.screenshotDirectory = folder / "Screenshots";
        services.restorableWindowsPath = folder / "state/RestorableWindows.plist";
        fs::create_directories(folder / "resources");
        TVOUrlConnection::reset();
    }
    TVOAppDelegate& delegate() {
        if (!delegate_) delegate_ = std::make_unique<TVOAppDelegate>(defaults, windows, services);
        return *delegate_;
    }
    std::string writeDocument(const std::shared_ptr<TVOScreen>& screen, const std::string& name) {
        const std::string path = folder / name;
        EXPECT_TRUE(TVOScreenDocuments::writeScreenDocument(*screen, path));
        return path;
    }

    TemporaryFolder folder;
    platform::UserDefaults defaults;
    RecordingWindows windows;
    TVOAppDelegate::Services services;
    TVOScreenList vederir;
    std::vector<std::string> recents, log, codes;
    std::vector<bool> loginItemCalls;
    bool loginItemWorks = true;
    TVOAppDelegate::SharedConnectionCompletion pendingCode;
    std::unique_ptr<TVOAppDelegate> delegate_;
};

// Links.

TEST_F(AppDelegateTest, LinksConnectByTheirRoute) {
    vederir = {savedScreen("Office", "office.example."), savedScreen("My-Mac", "mac.example")};
    struct Case {
        std::string link;
        bool result;
        std::string host;  // empty: no connection
        std::string port;
    } cases[] = {
        {"vnc://127.0.0.1:5901", true, "127.0.0.1", "5901"},
        {"vnc://[::1]:5902", true, "::1", "5902"},
        {"VNC://[fe80::1%25eth0]", true, "fe80::1%25eth0", "5900"},
        {"ssh://ann@gateway.example:2222", true, "gateway.example", "5900"},
        {"tevalo://office.example", true, "office.example.", ""},
        {"tevalo://OFFICE", true, "office.example.", ""},
        {"tevalo://My%20Mac", true, "mac.example", ""},
        {"vnc://two words", false, "", ""},
        {"vnc://a<b", false, "", ""},
        {"no link at all", false, "", ""},
        {"vnc:/missing-slashes", false, "", ""},
        {"vnc://a://b", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        windows.connections.clear();
        EXPECT_EQ(delegate().openURL(c.link), c.result);
        if (c.host.empty()) {
            EXPECT_TRUE(windows.connections.empty());
            continue;
        }
        ASSERT_EQ(windows.connections.size(), 1u);
        EXPECT_EQ(setting(*windows.connections[0].screen, "hostname"), c.host);
        if (!c.port.empty()) {
            EXPECT_EQ(setting(*windows.connections[0].screen, "port"), c.port);
        }
        EXPECT_FALSE(windows.connections[0].asGuest);
    }
}

TEST_F(AppDelegateTest, LinkTextIsKeptAsReceivedAndItsUserNameStays) {
    const std::string link = "vnc://Ann@Host.Example:5901?quality=1";
    EXPECT_TRUE(delegate().openURL(link));
    ASSERT_EQ(windows.connections.size(), 1u);
    const TVOScreen& screen = *windows.connections[0].screen;
    EXPECT_EQ(setting(screen, "createdFromURLSchemeKey"), link);
    EXPECT_EQ(setting(screen, "username"), "Ann");

    // A name the user gave for that link before wins over the link's own.
    TVOUrlConnection::setUsername(std::string("bob"), link);
    windows.connections.clear();
    EXPECT_TRUE(delegate().openURL(link));
    EXPECT_EQ(setting(*windows.connections[0].screen, "username"), "bob");
}

TEST_F(AppDelegateTest, TheLogLineNeverHoldsAPassword) {
    delegate().openURL("vnc://ann:s3cret@host:5901");
    delegate().openURL("vnc://host:5901?password=t0psecret&quality=2");
    delegate().openURL("vnc://ann:p%40ss@host");
    ASSERT_EQ(log.size(), 3u);
    for (const std::string& line : log) {
        EXPECT_EQ(line.rfind("openURL: vnc://", 0), 0u) << line;
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
        EXPECT_EQ(line.find("t0psecret"), std::string::npos) << line;
        EXPECT_EQ(line.find("p@ss"), std::string::npos) << line;
        EXPECT_EQ(line.find("p%40ss"), std::string::npos) << line;
    }
    // The password still reaches the session, once.
    ASSERT_EQ(windows.connections.size(), 3u);
    EXPECT_EQ(setting(*windows.connections[0].screen, "tempPassword"), "s3cret");
    EXPECT_EQ(setting(*windows.connections[1].screen, "tempPassword"), "t0psecret");
}

TEST_F(AppDelegateTest, AnUnknownNameStartsAResolutionAndConnectsNothing) {
    EXPECT_FALSE(delegate().openURL("tevalo://Nobody%20Here.local"));
    EXPECT_TRUE(windows.connections.empty());
    ASSERT_TRUE(delegate().computerToResolve().has_value());
    EXPECT_EQ((*delegate().computerToResolve()).at("computerName").stringValue(), "Nobody%20Here");
    EXPECT_EQ((*delegate().computerToResolve()).at("url").stringValue(),
              "tevalo://Nobody%20Here.local");
}

TEST_F(AppDelegateTest, SharedCodesConnectAsGuestOrSayTheCodeIsUnknown) {
    EXPECT_TRUE(delegate().openURL("quendal://ABC123"));
    ASSERT_EQ(codes, std::vector<std::string>{"ABC123"});
    pendingCode(Dictionary{{"hostname", Value("10.1.2.3")}, {"name", Value("Shared")}},
                std::nullopt);
    ASSERT_EQ(windows.connections.size(), 1u);
    EXPECT_TRUE(windows.connections[0].asGuest);
    EXPECT_EQ(setting(*windows.connections[0].screen, "createdFromURLSchemeKey"),
              "quendal://ABC123");

    EXPECT_TRUE(delegate().openURL("quendal://WRONG"));
    pendingCode(std::nullopt, platform::Error("TQErrorDomain", 404));
    ASSERT_EQ(windows.alerts.size(), 1u);
    EXPECT_EQ(windows.alerts[0].messageText.toStdString(),
              TVOLocalizedString("Screen Sharing Error"));
    EXPECT_NE(windows.alerts[0].informativeText.toStdString().find("WRONG"), std::string::npos);
    EXPECT_EQ(windows.connections.size(), 1u);
}

TEST_F(AppDelegateTest, RequestsOfLaterLaunchesOpenLinksDocumentsAndTheLibrary) {
    auto documented = savedScreen("Lab", "lab.example");
    const std::string document = writeDocument(documented, "Lab.screen");
    const std::string notADocument = folder / "notes.txt";
    tevalo::test::writeText(notADocument, "hello");
    delegate().handleRequests({"vnc://127.0.0.1:5999", document, notADocument, "reopen"});
    ASSERT_EQ(windows.connections.size(), 2u);
    EXPECT_EQ(setting(*windows.connections[1].screen, "hostname"), "lab.example");
    EXPECT_EQ(windows.libraryShown, 1);
    // With a window in sight a relaunch changes nothing.
    windows.visible = true;
    delegate().handleRequests({"reopen"});
    EXPECT_EQ(windows.libraryShown, 1);
    EXPECT_FALSE(delegate().openFile(folder / "missing.screen"));
}

// Restoration.

TEST_F(AppDelegateTest, WindowsAreRestoredFromSavedScreensAndRecentDocuments) {
    auto saved = savedScreen("Saved", "saved.example");
    saved->settings()["username"] = "zoe";
    vederir = {saved};

    auto link = TVOScreen::screenFromURL("vnc://ann@127.0.0.1:5901");
    link->settings()["username"] = "ann";
    auto plain = TVOScreen::screenFromURL("vnc://127.0.0.1:5902");
    auto byIdentifier = savedScreen("Deleted", "gone.example");
    recents = {folder / "unreadable.screen", writeDocument(link, "a.screen"),
               writeDocument(plain, "b.screen"), writeDocument(byIdentifier, "c.screen")};

    struct Case {
        std::string identifier;
        std::string host;  // empty: nothing restored
    } cases[] = {
        {TVOConnectionWindowController::windowIdentifierForScreen(*saved), "saved.example"},
        // The key of a link screen holds "user@host" itself.
        {"ann@vnc://ann@127.0.0.1:5901", "127.0.0.1"},
        {"vnc://127.0.0.1:5902", "127.0.0.1"},
        {*byIdentifier->uniqueIdentifier(), "gone.example"},
        {"someone@" + *byIdentifier->uniqueIdentifier(), "gone.example"},
        {"vnc://127.0.0.1:5903", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identifier);
        windows.restored.clear();
        EXPECT_EQ(delegate().restoreWindowWithIdentifier(c.identifier), !c.host.empty());
        if (c.host.empty()) {
            EXPECT_TRUE(windows.restored.empty());
            continue;
        }
        ASSERT_EQ(windows.restored.size(), 1u);
        EXPECT_EQ(setting(*windows.restored[0], "hostname"), c.host);
    }
    EXPECT_TRUE(delegate().restoreWindowWithIdentifier(TVOAppDelegate::kLibraryWindowIdentifier));
    EXPECT_EQ(windows.libraryShown, 1);
}

TEST_F(AppDelegateTest, TheOpenWindowsOfTheLastRunAreRestoredInOrder) {
    auto one = TVOScreen::screenFromURL("vnc://127.0.0.1:5911");
    auto two = TVOScreen::screenFromURL("vnc://127.0.0.1:5912");
    recents = {writeDocument(one, "one.screen"), writeDocument(two, "two.screen")};
    EXPECT_TRUE(delegate().restorableWindows().empty());
    delegate().saveRestorableWindows({"vnc://127.0.0.1:5912", "vnc://127.0.0.1:5911", "nothing"});
    EXPECT_EQ(delegate().restorableWindows().size(), 3u);
    delegate().restoreWindows();
    ASSERT_EQ(windows.restored.size(), 2u);
    EXPECT_EQ(setting(*windows.restored[0], "port"), "5912");
    EXPECT_EQ(setting(*windows.restored[1], "port"), "5911");
    // A window already open is not opened twice.
    windows.restored.clear();
    windows.open = {"vnc://127.0.0.1:5911"};
    delegate().restoreWindows();
    EXPECT_EQ(windows.restored.size(), 1u);
}

// Launch.

TEST_F(AppDelegateTest, TheFirstLaunchShowsTheWelcomeGuideOnce) {
    delegate().applicationWillFinishLaunching();
    EXPECT_EQ(windows.welcomeShown, 1);
    EXPECT_TRUE(defaults.boolean(TVOAppDelegate::kWelcomeGuideShownKey));
    TVOAppDelegate second(defaults, windows, services);
    second.applicationWillFinishLaunching();
    EXPECT_EQ(windows.welcomeShown, 1);
}

TEST_F(AppDelegateTest, TheDefaultsUpgradeFillsOnlyWhatIsAbsent) {
    platform::Value(Dictionary{{"ShortcutFullScreen", Value(Dictionary{{"keyCode", Value(3)}})},
                               {"ShortcutNew", Value(Dictionary{{"keyCode", Value(45)}})}})
        .writePlistFile(folder / "resources/DefaultKeyboardShortcuts.plist",
                        platform::PlistFormat::Xml);
    defaults.setObject("ShortcutFullScreen", Dictionary{{"keyCode", Value(99)}});
    delegate().updateUserDefaultsIfNeeded();
    EXPECT_TRUE(defaults.boolean(TVOAppDelegate::kShowInMenuBarKey));
    EXPECT_EQ(windows.statusItem, std::optional<bool>(true));
    EXPECT_TRUE(defaults.boolean(TVOAppDelegate::kSuspendWhenMinimizedKey));
    EXPECT_EQ(defaults.dictionary("ShortcutFullScreen").at("keyCode").integerValue(), 99);
    EXPECT_EQ(defaults.dictionary("ShortcutNew").at("keyCode").integerValue(), 45);
    EXPECT_TRUE(defaults.boolean(TVOAppDelegate::kShortcutsDefaultsKey));
    EXPECT_TRUE(loginItemCalls.empty());  // absent: the login item is left alone

    defaults.setObject(TVOAppDelegate::kShowInMenuBarKey, false);
    defaults.setObject(TVOAppDelegate::kLaunchAtStartupKey, true);
    loginItemWorks = false;
    delegate().updateUserDefaultsIfNeeded();
    EXPECT_FALSE(defaults.boolean(TVOAppDelegate::kShowInMenuBarKey));
    EXPECT_EQ(windows.statusItem, std::optional<bool>(false));
    EXPECT_EQ(loginItemCalls, std::vector<bool>{true});
    EXPECT_EQ(log.back(), "Couldn't add Tevalo to login items list.");
}

TEST_F(AppDelegateTest, WithoutATrayTheLibraryIsNeverHiddenNorAnItemAsked) {
    defaults.setObject(TVOAppDelegate::kHideDockIconKey, true);
    windows.trayAvailable = false;
    delegate().applicationWillFinishLaunching();
    delegate().showInMenuBar(true);
    EXPECT_EQ(windows.libraryHidden, 0);
    EXPECT_EQ(windows.statusItem, std::optional<bool>(false));
    windows.trayAvailable = true;
    delegate().hideDockIcon();
    EXPECT_EQ(windows.libraryHidden, 1);
}

TEST_F(AppDelegateTest, OldScreenshotsOfSavedScreensMoveAndTheRestGoes) {
    auto kept = savedScreen("Kept", "kept.example");
    vederir = {kept};
    const fs::path old = folder.path() / "Library" / TVOAppDelegate::kOldScreenshotsFolderName;
    fs::create_directories(old);
    tevalo::test::writeText(old / (*kept->uniqueIdentifier() + ".png"), "png");
    tevalo::test::writeText(old / "0000-unknown.png", "png");
    delegate().migrateOldScreenshots();
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(folder.path() / "Screenshots" / (*kept->uniqueIdentifier() + ".png")));
    EXPECT_FALSE(fs::exists(folder.path() / "Screenshots" / "0000-unknown.png"));
}

// Menus.

TEST_F(AppDelegateTest, TheRecentMenuLeavesOutUnreadableDocumentsAndChecksOpenSessions) {
    auto a = savedScreen("Alpha", "alpha.example");
    auto b = savedScreen("Beta", "beta.example");
    recents = {writeDocument(a, "Alpha.screen"), folder / "gone.screen",
               writeDocument(b, "Beta.screen")};
    windows.open = {TVOConnectionWindowController::windowIdentifierForScreen(*b)};
    const auto entries = delegate().recentMenuEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].title, "Alpha");
    EXPECT_FALSE(entries[0].checked);
    EXPECT_EQ(entries[1].title, "Beta");
    EXPECT_TRUE(entries[1].checked);
    EXPECT_TRUE(delegate().canClearRecentDocuments());
    delegate().clearRecentDocuments();
    EXPECT_FALSE(delegate().canClearRecentDocuments());
    delegate().connectToRecentScreen(entries[0].screen);
    ASSERT_EQ(windows.connections.size(), 1u);
    EXPECT_FALSE(windows.connections[0].asGuest);
}

TEST_F(AppDelegateTest, TheDiscoveredMenuHasHeadersAndASeparatorOnlyBetweenTwoLists) {
    using Kind = TVOAppDelegate::MenuEntry::Kind;
    std::vector<std::shared_ptr<TVOFoundComputer>> cloud, nearby;
    services.discoveredComputers = [&] { return std::make_pair(cloud, nearby); };
    auto kinds = [this] {
        std::string out;
        for (const auto& entry : delegate().discoveredMenuEntries())
            out += entry.kind == Kind::Header ? 'H' : entry.kind == Kind::Separator ? '-' : 'i';
        return out;
    };
    EXPECT_EQ(kinds(), "");
    auto found = [](const char* name) {
        return TVOFoundComputer::initWithTevaloConnectInfo(Dictionary{{"name", Value(name)}});
    };
    nearby = {found("one"), found("two")};
    EXPECT_EQ(kinds(), "Hii");
    cloud = {found("cloud")};
    EXPECT_EQ(kinds(), "Hi-Hii");
    nearby.clear();
    EXPECT_EQ(kinds(), "Hi");
    const auto entries = delegate().discoveredMenuEntries();
    EXPECT_EQ(entries[0].title, TVOLocalizedString("TEVALO_CONNECT"));
    EXPECT_EQ(entries[1].imageName, "tq-normal");
}

}  // namespace
