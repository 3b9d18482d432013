// The settings windows' rules without widgets: the form's validation order, the SSH copy
// rule, the sheet's heights, the shortcut conflict and function-key rules, the menu-bar
// rule, the desktop's default handler and login item (checked with xdg-mime), the welcome
// guide's pages, and sheet edits read back by the next connection.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/Connection/TVOConnectionSettings.h"
#include "app/Settings/TVODesktopIntegration.h"
#include "app/Settings/TVOPreferencesWindowController.h"
#include "app/Settings/TVOScreenSettingsWindowController.h"
#include "app/Settings/TVOShortcutPreferences.h"
#include "app/Settings/TVOWelcomeToTevaloWindowController.h"
#include "app/Shell/TVOVirtualScheduler.h"
#include "app/Stores/TVOSavedConnectionsController.h"
#include "tests/app/AppTestSupport.h"

using tevalo::test::TemporaryFolder;
using Controller = TVOScreenSettingsWindowController;

namespace {

// Services that reach nothing outside the test.
Controller::Services quietServices(std::vector<platform::Dictionary> cloud = {}) {
    Controller::Services services;
    services.tevaloConnectInfos = [cloud] { return cloud; };
    services.screenIsAvailableLocally = [](const TVOScreen&) { return false; };
    services.remoteInfoForScreen = [](const TVOScreen&) {
        return std::optional<platform::Dictionary>();
    };
    services.makeConnectionManager = [](TVOConnectionManagerDelegate*) {
        return std::shared_ptr<TVOConnectionManager>();
    };
    return services;
}

class SettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tevalo::test::mainQueue()->runPending();
        tevalo::test::useHomeFolder(folder_.path());
        // No system-wide handler lists either: the test's folders are the whole desktop.
        ::setenv("XDG_DATA_DIRS", (folder_.path() / "system-data").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (folder_.path() / "system-config").c_str(), 1);
        ::unsetenv("XDG_CURRENT_DESKTOP");
        defaults_ = std::make_unique<platform::UserDefaults>(folder_ / "config/defaults.plist");
    }
    std::shared_ptr<TVOScreen> savedScreen(const std::string& name) {
        auto screen = TVOScreen::newScreen();
        screen->settings()["name"] = name;
        screen->settings()["hostname"] = name + ".example";
        return screen;
    }
    // xdg-mime's answer for a scheme, in this test's private XDG folders.
    std::string xdgMimeDefault(const std::string& scheme) {
        std::string output;
        tevalo::test::runProcess({"xdg-mime", "query", "default", "x-scheme-handler/" + scheme}, "",
                                 &output, {"XDG_CURRENT_DESKTOP=", "DE=generic"});
        while (!output.empty() && (output.back() == '\n' || output.back() == ' '))
            output.pop_back();
        return output;
    }

    TemporaryFolder folder_;
    std::unique_ptr<platform::UserDefaults> defaults_;
};

}  // namespace

TEST(ScreenSettingsValidation, FirstFailingRuleWinsInOrder) {
    struct Case {
        const char* name;
        const char* address;
        const char* username;
        const char* password;
        int64_t authType;
        Controller::Field field;
        const char* key;
    };
    using F = Controller::Field;
    const Case cases[] = {
        {"", "", "", "pw", 1, F::Name, "STR_NAME_CANNOT_BE_EMPTY"},
        {"Desk", "", "", "pw", 1, F::Address, "STR_HOSTNAME_CANNOT_BE_EMPTY"},
        {"Desk", "me@example.com", "", "pw", 1, F::Address, "STR_HOSTNAME_CANNOT_BE_EMAIL"},
        {"Desk", "a@b.cd", "", "", 2, F::Address, "STR_HOSTNAME_CANNOT_BE_EMAIL"},
        // No dot after the at sign, or one character after the only dot: an address.
        {"Desk", "user@host", "", "", 2, F::None, ""},
        {"Desk", "user@host.c", "", "", 2, F::None, ""},
        {"Desk", "@host.com", "", "", 2, F::None, ""},
        {"Desk", "mac.local", "", "pw", 1, F::Username, "STR_USERNAME_CANNOT_BE_NIL_IF_PWD"},
        // A password without a user name is refused only for the Mac-user login.
        {"Desk", "mac.local", "", "pw", 2, F::None, ""},
        {"Desk", "mac.local", "", "pw", 4, F::None, ""},
        {"Desk", "mac.local", "", "", 1, F::None, ""},
        {"Desk", "mac.local", "ann", "pw", 1, F::None, ""},
    };
    for (const auto& c : cases) {
        const auto result =
            Controller::validate(c.name, c.address, c.username, c.password, c.authType);
        EXPECT_EQ(result.field, c.field) << c.name << " " << c.address;
        EXPECT_EQ(result.messageKey, c.key) << c.name << " " << c.address;
    }
}

TEST_F(SettingsTest, NewScreenGetsTheLocalisedNameAndEditableAddress) {
    Controller controller(*TVOScreen::newScreen(), quietServices());
    EXPECT_TRUE(controller.isNewScreen());
    EXPECT_TRUE(controller.canEditComputerInfo());
    EXPECT_EQ(controller.text("name"), "New Computer");
    EXPECT_EQ(controller.validate().messageKey, "STR_HOSTNAME_CANNOT_BE_EMPTY");
}

TEST_F(SettingsTest, CloudComputerIsRefreshedAndTheSheetIsShorter) {
    auto screen = savedScreen("Office");
    screen->settings()["UUID"] = "ABC";
    platform::Dictionary other{{"UUID", "XYZ"}, {"hostname", "other.example"}};
    platform::Dictionary entry{{"UUID", "ABC"}, {"hostname", "office.cloud"}, {"port", 5901}};
    Controller controller(*screen, quietServices({other, entry}));
    EXPECT_FALSE(controller.canEditComputerInfo());
    EXPECT_EQ(controller.text("hostname"), "office.cloud");
    controller.setInteger("authType", 2);
    EXPECT_DOUBLE_EQ(controller.contentHeight("Computer", 500), 344.0 - 72.0);
    // The other tabs keep their height.
    EXPECT_DOUBLE_EQ(controller.contentHeight("Security", 500), 360.0);

    Controller byHost(*savedScreen("office"), quietServices({{{"hostname", "office.example"}}}));
    EXPECT_FALSE(byHost.canEditComputerInfo());
    Controller unmatched(*savedScreen("Home"), quietServices({other}));
    EXPECT_TRUE(unmatched.canEditComputerInfo());
}

TEST_F(SettingsTest, SheetHeightsFollowTabAndAuthentication) {
    Controller controller(*savedScreen("Desk"), quietServices());
    struct Case {
        const char* tab;
        int64_t authType;
        double height;
        double spacing;
    };
    const Case cases[] = {{"Computer", 1, 380.0, 20.0},  {"Computer", 2, 344.0, -16.0},
                          {"Computer", 3, 344.0, -16.0}, {"Computer", 4, 123.0, -16.0},
                          {"Security", 1, 360.0, 20.0},  {"Settings", 2, 360.0, -16.0}};
    for (const auto& c : cases) {
        controller.setInteger("serverType", 1);
        controller.screen()->settings()["authType"] = c.authType;
        EXPECT_DOUBLE_EQ(controller.contentHeight(c.tab, 123.0), c.height) << c.tab << c.authType;
        EXPECT_DOUBLE_EQ(controller.bottomAuthenticationSpacing(20.0), c.spacing);
    }
}

TEST_F(SettingsTest, OperatingSystemChangeReplacesAMissingAuthenticationType) {
    Controller controller(*savedScreen("Mac"), quietServices());
    controller.setInteger("serverType", kTVOServerTypeMacintosh);
    controller.setInteger("authType", kTVOAuthTypeMacUser);
    controller.setInteger("serverType", kTVOServerTypeLinux);
    const auto choices = controller.authenticationChoices();
    ASSERT_FALSE(choices.empty());
    EXPECT_EQ(controller.integer("authType"), choices.front()["value"].integerValue());
    EXPECT_NE(controller.integer("authType"), kTVOAuthTypeMacUser);
}

TEST_F(SettingsTest, TurningSSHOnCopiesTheMacLogin) {
    struct Case {
        int64_t authType;
        const char* sshUser;
        const char* sshPassword;
        const char* expectUser;
        const char* expectPassword;
    };
    const Case cases[] = {
        {1, "", "", "ann", "secret"},  // both copied
        {1, "", "own", "ann", "own"},  // the SSH password is kept
        {1, "bob", "", "bob", ""},     // an SSH login of its own: nothing copied
        {2, "", "", "", ""},           // not a Mac-user login: nothing copied
    };
    for (const auto& c : cases) {
        auto screen = savedScreen("Mac");
        screen->settings()["serverType"] = 1;
        screen->settings()["authType"] = c.authType;
        screen->settings()["username"] = "ann";
        screen->settings()["sshUsername"] = c.sshUser;
        Controller controller(*screen, quietServices());
        controller.setTmpPassword("secret");
        controller.setTmpSSHPassword(c.sshPassword);
        controller.setInteger("wantsSSHTunnel", 1);
        EXPECT_EQ(controller.text("sshUsername"), c.expectUser) << c.authType << c.sshUser;
        EXPECT_EQ(controller.tmpSSHPassword(), c.expectPassword) << c.authType << c.sshUser;
    }
}

TEST_F(SettingsTest, TurningSSHOnWithoutAnAddressStartsNoTest) {
    auto screen = TVOScreen::newScreen();
    bool made = false;
    auto services = quietServices();
    services.makeConnectionManager = [&](TVOConnectionManagerDelegate*) {
        made = true;
        return std::shared_ptr<TVOConnectionManager>();
    };
    Controller controller(*screen, services);
    controller.setInteger("wantsSSHTunnel", 1);
    EXPECT_FALSE(controller.canConductConnectionTest());
    EXPECT_FALSE(controller.conductingConnectionTest());
    EXPECT_FALSE(made);
}

TEST_F(SettingsTest, CancelInTheFailureExplanationTurnsSSHOff) {
    auto screen = savedScreen("Desk");
    screen->settings()["wantsSSHTunnel"] = true;
    Controller controller(*screen, quietServices());
    std::string help;
    controller.connectionErrorInformationAnswered(1002, [&](const std::string& a) { help = a; });
    EXPECT_TRUE(controller.sshFieldsEnabled());
    controller.connectionErrorInformationAnswered(1001, nullptr);
    EXPECT_FALSE(controller.sshFieldsEnabled());
}

TEST_F(SettingsTest, SheetEditsAreWhatTheNextConnectionReads) {
    auto store = TVOSavedConnectionsController::create(*defaults_);
    ASSERT_TRUE(tevalo::test::mainQueue()->runUntil([&] { return store->isReady(); },
                                                    std::chrono::seconds(10)));
    auto original = savedScreen("Lab");
    original->settings()["colorDepth"] = kTVOColorDepthMillions;
    store->addScreen(original);

    Controller controller(*store->vederir().front(), quietServices());
    controller.setInteger("colorDepth", kTVOColorDepthThousands);
    controller.setText("sshHost", "gateway.example");
    controller.setInteger("sshPort", 2222);
    controller.setText("sshUsername", "tunnel");
    controller.setInteger("wantsSSHTunnel", 1);
    controller.setTmpSSHPassword("ssh-secret");
    ASSERT_TRUE(controller.save());
    const size_t index = store->indexForScreen(*controller.screen());
    ASSERT_NE(index, TVOSavedConnectionsController::NSNotFound);
    ASSERT_TRUE(store->updateScreenAtIndex(index, controller.screen()));
    tevalo::test::mainQueue()->runPending();
    store.reset();

    // A new store, as after a restart of the application.
    platform::UserDefaults reread(defaults_->path());
    auto restarted = TVOSavedConnectionsController::create(reread);
    ASSERT_TRUE(tevalo::test::mainQueue()->runUntil(
        [&] { return restarted->isReady() && !restarted->vederir().empty(); },
        std::chrono::seconds(10)));
    const auto& screen = *restarted->vederir().front();
    EXPECT_EQ(tvo_connection::settingsInteger(screen, "colorDepth"), kTVOColorDepthThousands);
    EXPECT_TRUE(tvo_connection::settingsBool(screen, "wantsSSHTunnel"));
    EXPECT_EQ(tvo_connection::settingsString(screen, "sshHost"), "gateway.example");
    EXPECT_EQ(tvo_connection::settingsInteger(screen, "sshPort"), 2222);
    EXPECT_EQ(screen.sshPassword().value_or(""), "ssh-secret");
}

TEST_F(SettingsTest, CancelWritesNothing) {
    auto screen = savedScreen("Kept");
    screen->setPassword(std::string("old"));
    {
        Controller controller(*screen, quietServices());
        controller.setText("hostname", "changed.example");
        controller.setTmpPassword("new");
    }
    EXPECT_EQ(screen->password().value_or(""), "old");
    EXPECT_EQ(tvo_connection::settingsString(*screen, "hostname"), "Kept.example");
    screen->setPassword(std::nullopt);
}

TEST_F(SettingsTest, ShortcutConflictRules) {
    TVOShortcutPreferences shortcuts(*defaults_);
    const TVOShortcut commandTab{48, 1u << 19};
    defaults_->setObject("ShortcutCommandTab", commandTab.toValue());
    shortcuts.load();
    const std::string reason = "This shortcut is already used by another action.";
    EXPECT_EQ(shortcuts.takenReason("ShortcutSpotlight", true, commandTab).value_or(""), reason);
    // Not being recorded: no check.
    EXPECT_FALSE(shortcuts.takenReason("ShortcutSpotlight", false, commandTab));
    // The three remote actions are not compared, and a recorder skips its own value.
    EXPECT_FALSE(shortcuts.takenReason("ShortcutCtrlAltDel", true, commandTab));
    EXPECT_FALSE(shortcuts.takenReason("ShortcutCommandTab", true, commandTab));
    // Same key, other modifiers: free.
    EXPECT_FALSE(shortcuts.takenReason("ShortcutSpotlight", true, TVOShortcut{48, 1u << 18}));
    shortcuts.didEndRecording("ShortcutCtrlAltDel", TVOShortcut{117, 3u << 18});
    EXPECT_FALSE(shortcuts.takenReason("ShortcutSpotlight", true, TVOShortcut{117, 3u << 18}));
    shortcuts.menuShortcuts.push_back(TVOShortcut{12, 1u << 20});
    EXPECT_TRUE(shortcuts.takenReason("ShortcutSpotlight", true, TVOShortcut{12, 1u << 20}));
}

TEST_F(SettingsTest, FunctionKeysMayGoWithoutModifiers) {
    const uint64_t all = 0xFu << 17;
    EXPECT_TRUE(TVOShortcutPreferences::shouldUnconditionallyAllow(0, 96, 0, all));  // F5
    EXPECT_TRUE(TVOShortcutPreferences::shouldUnconditionallyAllow(0, 90, 0, all));  // F20
    EXPECT_FALSE(TVOShortcutPreferences::shouldUnconditionallyAllow(0, 0, 0, all));  // A
    EXPECT_FALSE(TVOShortcutPreferences::shouldUnconditionallyAllow(0, 96, 1u << 20, all));
    EXPECT_FALSE(TVOShortcutPreferences::shouldUnconditionallyAllow(1u << 20, 96, 0, 1u << 17));
}

TEST_F(SettingsTest, ShortcutsAreStoredClearedAndReset) {
    TVOShortcutPreferences shortcuts(*defaults_);
    shortcuts.load();
    shortcuts.didEndRecording("ShortcutBackslash", TVOShortcut{42, 1u << 18});
    EXPECT_EQ(TVOShortcut::fromValue(defaults_->object("ShortcutBackslash")),
              (TVOShortcut{42, 1u << 18}));
    shortcuts.didEndRecording("ShortcutBackslash", std::nullopt);
    EXPECT_TRUE(defaults_->object("ShortcutBackslash").isNull());

    const std::string plist = folder_ / "Defaults.plist";
    platform::Value(
        platform::Dictionary{{"ShortcutSpotlight", TVOShortcut{49, 1u << 19}.toValue()}})
        .writePlistFile(plist, platform::PlistFormat::Xml);
    shortcuts.didEndRecording("ShortcutLogOutUser", TVOShortcut{12, 3u << 19});
    ASSERT_TRUE(shortcuts.resetToDefaults(plist));
    EXPECT_EQ(shortcuts.value("ShortcutSpotlight"), (TVOShortcut{49, 1u << 19}));
    // Only listed recorders change.
    EXPECT_EQ(shortcuts.value("ShortcutLogOutUser"), (TVOShortcut{12, 3u << 19}));
    EXPECT_FALSE(shortcuts.resetToDefaults(folder_ / "missing.plist"));
    shortcuts.clearAll();
    for (const auto& recorder : TVOShortcutPreferences::kRecorders)
        EXPECT_TRUE(defaults_->object(recorder.identifier).isNull()) << recorder.identifier;
    // The shipped defaults read.
    ASSERT_TRUE(shortcuts.resetToDefaults(std::string(TEVALO_SOURCE_DIR) +
                                          "/resources/DefaultKeyboardShortcuts.plist"));
    EXPECT_TRUE(shortcuts.value("ShortcutCommandTab"));
}

TEST_F(SettingsTest, MenuBarRuleForcesTheMenuBarItem) {
    std::vector<bool> shown;
    TVOPreferencesWindowController::Application app;
    app.showInMenuBar = [&](bool on) { shown.push_back(on); };
    TVOPreferencesWindowController prefs(*defaults_, TVODesktopIntegration("/bin/true"), app);
    defaults_->setObject("showInMenuBar", false);
    prefs.applyMenuBarRule();
    EXPECT_TRUE(shown.empty());
    prefs.hideDockIconChanged(true);
    EXPECT_TRUE(defaults_->boolean("showInMenuBar"));
    EXPECT_EQ(shown, std::vector<bool>{true});
    defaults_->setObject("showInMenuBar", false);
    prefs.applyMenuBarRule();  // as when the window closes or becomes key again
    EXPECT_TRUE(defaults_->boolean("showInMenuBar"));
}

TEST_F(SettingsTest, PaneHeights) {
    using P = TVOPreferencesWindowController;
    EXPECT_DOUBLE_EQ(P::heightForPane("General", false, 1), 300.0);
    EXPECT_DOUBLE_EQ(P::heightForPane("Storage", false, 1), 300.0);
    EXPECT_DOUBLE_EQ(P::heightForPane("Storage", true, 1), 330.0);
    EXPECT_DOUBLE_EQ(P::heightForPane("Shortcuts", false, 1), 480.0);
    EXPECT_DOUBLE_EQ(P::heightForPane("Connection", false, 1), 380.0);
    EXPECT_DOUBLE_EQ(P::heightForPane("Other", false, 123), 123.0);
}

TEST_F(SettingsTest, DefaultVncHandlerFollowsThePreferenceBothWays) {
    TVOPreferencesWindowController prefs(*defaults_, TVODesktopIntegration("/opt/tevalo/Tevalo"));
    // Another handler first: it is remembered and given back.
    const std::string apps = folder_ / "data/applications";
    std::filesystem::create_directories(apps);
    tevalo::test::writeText(apps + "/other-viewer.desktop",
                            "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %u\n"
                            "MimeType=x-scheme-handler/vnc;\n");
    ASSERT_TRUE(TVODesktopIntegration::setDefaultHandlerForScheme("vnc", "other-viewer.desktop"));
    EXPECT_EQ(xdgMimeDefault("vnc"), "other-viewer.desktop");

    auto on = prefs.makeDefaultVncHandler(true);
    EXPECT_TRUE(on.ok()) << on.error;
    EXPECT_TRUE(on.on);
    EXPECT_EQ(xdgMimeDefault("vnc"), "com.brevant.tevalo.desktop");
    EXPECT_EQ(defaults_->string("previousDefaultVNCHandler"), "other-viewer.desktop");
    EXPECT_NE(tevalo::test::readText(TVODesktopIntegration::desktopFilePath())
                  .find("Exec=/opt/tevalo/Tevalo %U\n"),
              std::string::npos);

    auto off = prefs.makeDefaultVncHandler(false);
    EXPECT_TRUE(off.ok()) << off.error;
    EXPECT_FALSE(off.on);
    EXPECT_EQ(xdgMimeDefault("vnc"), "other-viewer.desktop");
    EXPECT_TRUE(defaults_->object("previousDefaultVNCHandler").isNull());
}

TEST_F(SettingsTest, GivingBackWithoutAPreviousHandlerRemovesOurEntry) {
    TVOPreferencesWindowController prefs(*defaults_, TVODesktopIntegration("/opt/tevalo/Tevalo"));
    tevalo::test::writeText(folder_ / "config/mimeapps.list",
                            "[Default Applications]\ntext/plain=editor.desktop\n");
    EXPECT_EQ(xdgMimeDefault("vnc"), "");
    ASSERT_TRUE(prefs.makeDefaultVncHandler(true).on);
    EXPECT_EQ(xdgMimeDefault("vnc"), "com.brevant.tevalo.desktop");
    // Even a stored previous handler that is ourselves means none.
    defaults_->setObject("previousDefaultVNCHandler", "com.brevant.tevalo.desktop");
    auto off = prefs.makeDefaultVncHandler(false);
    EXPECT_TRUE(off.ok()) << off.error;
    EXPECT_FALSE(off.on);
    const std::string list = tevalo::test::readText(folder_ / "config/mimeapps.list");
    EXPECT_EQ(list.find("x-scheme-handler/vnc"), std::string::npos) << list;
    EXPECT_NE(list.find("text/plain=editor.desktop"), std::string::npos) << list;
    // The desktop falls back to its own choice: nothing, or an application that exists.
    const std::string fallback = xdgMimeDefault("vnc");
    EXPECT_TRUE(fallback.empty() ||
                std::filesystem::exists(folder_ / ("data/applications/" + fallback)))
        << fallback;
}

TEST_F(SettingsTest, AFailedSwitchShowsTheRealStateAndWhy) {
    TVOPreferencesWindowController prefs(*defaults_, TVODesktopIntegration("/opt/tevalo/Tevalo"));
    // The user's config folder cannot be written: a file stands where mimeapps.list's
    // folder should be.
    std::filesystem::remove_all(folder_ / "config");
    tevalo::test::writeText(folder_ / "config", "not a folder");
    auto result = prefs.makeDefaultVncHandler(true);
    EXPECT_FALSE(result.on);
    EXPECT_FALSE(result.ok());
    auto login = prefs.launchAtStartupChanged(true);
    EXPECT_FALSE(login.on);
    EXPECT_FALSE(login.ok());
    EXPECT_FALSE(defaults_->boolean("launchAtStartup"));
}

TEST_F(SettingsTest, TheProgramPathIsQuotedOnlyWhenItMustBe) {
    // xdg-open's own launcher takes the first word as it stands: a plain path stays bare.
    const struct {
        const char* program;
        const char* exec;
    } cases[] = {
        {"/opt/tevalo/Tevalo", "Exec=/opt/tevalo/Tevalo %U\n"},
        {"/opt/my apps/Tevalo", "Exec=\"/opt/my apps/Tevalo\" %U\n"},
        {"/opt/$HOME/100%/Tevalo", "Exec=\"/opt/\\$HOME/100%%/Tevalo\" %U\n"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(TVODesktopIntegration(c.program).installDesktopFile());
        const std::string entry = tevalo::test::readText(TVODesktopIntegration::desktopFilePath());
        EXPECT_NE(entry.find(c.exec), std::string::npos) << entry;
    }
}

TEST_F(SettingsTest, LoginItemIsTheAutostartEntry) {
    TVOPreferencesWindowController prefs(*defaults_, TVODesktopIntegration("/opt/tevalo/Tevalo"));
    auto on = prefs.launchAtStartupChanged(true);
    EXPECT_TRUE(on.ok() && on.on) << on.error;
    const std::string entry = tevalo::test::readText(TVODesktopIntegration::autostartFilePath());
    EXPECT_NE(entry.find("Exec=/opt/tevalo/Tevalo\n"), std::string::npos) << entry;
    EXPECT_TRUE(defaults_->boolean("launchAtStartup"));
    auto off = prefs.launchAtStartupChanged(false);
    EXPECT_TRUE(off.ok() && !off.on);
    EXPECT_FALSE(std::filesystem::exists(TVODesktopIntegration::autostartFilePath()));
}

TEST(WelcomeGuide, PagesAdvanceAndTheLastClickCloses) {
    TVOVirtualScheduler clock;
    bool signedIn = false;
    TVOWelcomeToTevaloWindowController::Services services;
    services.signedIn = [&] { return signedIn; };
    services.username = [] { return std::optional<std::string>("ann@example.com"); };
    services.iCloudIsAvailable = [] { return false; };
    services.scheduler = &clock;
    TVOWelcomeToTevaloWindowController guide(services);
    int closed = 0;
    std::vector<int> pages;
    guide.onClose = [&] { ++closed; };
    guide.onPageChanged = [&](int index) { pages.push_back(index); };
    guide.windowLoaded();
    EXPECT_EQ(guide.storageChoiceCount(), 2);
    EXPECT_EQ(guide.signInLinkText(), "Sign in to Tevalo Connect");

    guide.moveForward();
    guide.moveForward();
    EXPECT_EQ(guide.selectedIndex(), 2);
    // A cancelled sign-in stays on the page.
    guide.signInSheetEnded();
    clock.advance(std::chrono::seconds(2));
    EXPECT_EQ(guide.selectedIndex(), 2);
    // A sign-in moves on after one second.
    signedIn = true;
    guide.signInSheetEnded();
    EXPECT_EQ(guide.signInLinkText(), "Signed in as ann@example.com");
    clock.advance(std::chrono::milliseconds(999));
    EXPECT_EQ(guide.selectedIndex(), 2);
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(guide.selectedIndex(), 3);
    guide.pageDotClicked(1);  // dots left of the current one go back
    EXPECT_EQ(guide.selectedIndex(), 1);
    guide.goToPage(7);  // beyond the pages: ignored
    EXPECT_EQ(guide.selectedIndex(), 1);
    guide.goToPage(4);
    EXPECT_EQ(closed, 0);
    guide.moveForward();
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(pages, (std::vector<int>{1, 2, 3, 1, 4}));
}
