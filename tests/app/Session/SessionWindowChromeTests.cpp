// The session window's chrome through its controller, with a recording window, a connection
// manager on fake sessions and a virtual clock: toolbar enabling and looks, menu titles per
// mode, sizing and keep-on-screen, the displays menu and its icons, the screenshot file,
// remote shortcuts and the on-disconnect actions with their delays. Last, the displays
// menu against the scripted Apple server, with the real session: the bytes that select a
// display.
#include <gtest/gtest.h>

#include <QImageReader>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "app/Cloud/TQTevaloConnectService.h"
#include "app/Localization/TVOLocalizedString.h"
#include "app/Models/TVOScreen.h"
#include "app/Session/TVOConnectionWindowController.h"
#include "app/Shell/TVOVirtualScheduler.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/Connection/ConnectionTestSupport.h"
#include "tests/app/Session/RecordingWindowView.h"
#include "tests/support/ApplePasteboardServer.h"
#include "tests/velmora/updates/UpdatesTestSupport.h"
#include "velmora/render/VncHeadlessRendererHost.h"
#include "velmora/render/VncQuartzTiledLayerRenderer.h"

namespace session_window_chrome_tests {

using namespace connectiontest;
using namespace std::chrono_literals;
using platform::Dictionary;
using Controller = TVOConnectionWindowController;

namespace {

// Expected texts in the tables below are written as keys and go through this, so the comparisons
// hold in whatever language the texts are loaded.
std::string L(const std::string& key) {
    return TVOLocalizedString(key);
}

// Joins the elements with "+", putting the separator in front of an element once something has
// been written: {"mod_ctrl", "XK_Up"} gives "mod_ctrl+XK_Up", and an empty sequence gives an empty
// string.
std::string text(const platform::Array& sequence) {
    std::string out;
    for (const auto& key : sequence) out += (out.empty() ? "" : "+") + key.asString();
    return out;
}

// Stands in for the real window on both sides: a test sets the public fields that the controller
// reads back through the getters, and the setters store or note what the controller did. A getter
// and setter pair shares one field, so the controller sees its own last change, just as it would
// with a real window.
class ChromeWindow : public sessiontest::RecordingWindowView {
  public:
    // Starts in observe mode, so a test that later finds control mode on knows that the controller
    // switched it.
    ChromeWindow() { controlMode = false; }
    bool scaling = false;
    bool cursor = false;
    bool fullScreen = false;
    // Decides where a screenshot goes: the sharing picker while this is true, straight to the save
    // panel when it is false.
    bool toolbarVisible = true;
    bool libraryVisible = false;
    int validations = 0;
    // Keeps the last look per item; an earlier one is overwritten. An item that was never given a
    // look is absent, and at() on it throws and fails the test.
    std::map<TVOToolbarItemKind, TVOToolbarItemLook> looks;
    // Empty both before the controller sets a menu and after it takes the menu away, which is the
    // expected state with a single display.
    std::optional<std::vector<TVODisplayMenuItem>> displaysMenu;
    // Empty means the window may be resized freely; a value ties its proportions to the remote
    // picture.
    std::optional<QSizeF> aspect;
    QSizeF maxSize;
    QRectF frame{100, 100, 900, 700};
    QRectF available{0, 0, 1280, 800};
    QSizeF screenView{800, 600};
    // What the window adds around its content: nothing in width, 60 in height. A picture of 760 ×
    // 570 therefore needs a window of 760 × 630.
    QSizeF around{0, 60};
    std::vector<std::string> calls;  // what reached the remote screen, in order
    // Maps a menu tag to its key code and modifier flags. A tag is present only if the controller
    // set it, so comparing the whole map also proves which items were left alone.
    std::map<int, std::pair<int, uint64_t>> keyEquivalents;
    std::optional<QImage> screenImage;
    std::vector<QImage> pickers;
    // Suggested file name and answer callback of each save panel, in order of opening. The test
    // plays the user by calling the callback later, with a path or with nullopt for a cancelled
    // panel.
    std::vector<std::pair<std::string, std::function<void(const std::optional<std::string>&)>>>
        savePanels;
    std::vector<std::string> opened;
    // When set, each call is noted with the virtual time since `since`.
    TVOVirtualScheduler* clock = nullptr;
    // Must be set together with the clock: times are counted from here, and a start left at its
    // default would give meaningless numbers.
    TVOScheduler::Clock::time_point since;

    // Without a clock the plain text is kept, as in "key enter"; with one, the whole milliseconds
    // since the start go in front, as in "700ms key enter". One list holds both what was called
    // and in which order.
    void record(const std::string& call) {
        if (!clock) return calls.push_back(call);
        const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - since);
        calls.push_back(std::to_string(at.count()) + "ms " + call);
    }

    std::optional<QImage> connectionViewScreenImage() const override { return screenImage; }
    void closeWindow() override { record("window closed"); }
    void setToolbarItemLook(TVOToolbarItemKind item, const TVOToolbarItemLook& look) override {
        looks[item] = look;
    }
    void validateToolbar() override { ++validations; }
    bool isToolbarVisible() const override { return toolbarVisible; }
    bool connectionViewScalingEnabled() const override { return scaling; }
    void setConnectionViewScalingEnabled(bool enabled) override { scaling = enabled; }
    bool connectionViewShowsLocalCursor() const override { return cursor; }
    void setConnectionViewShowsLocalCursor(bool show) override { cursor = show; }
    void setDisplaysMenu(const std::optional<std::vector<TVODisplayMenuItem>>& menu) override {
        displaysMenu = menu;
    }
    void setContentAspectRatio(const std::optional<QSizeF>& ratio) override { aspect = ratio; }
    void setContentMaxSize(const QSizeF& size) override { maxSize = size; }
    QRectF windowFrame() const override { return frame; }
    void setWindowFrame(const QRectF& f) override { frame = f; }
    QRectF screenAvailableGeometry() const override { return available; }
    QSizeF screenViewFrameSize() const override { return screenView; }
    QSizeF nonContentSize() const override { return around; }
    // The slash is there on purpose: a screenshot name built from this title has to replace it, or
    // the name would point into a folder "Lab".
    std::string currentWindowTitle() const override { return "Lab/01"; }
    bool isInFullScreenMode() const override { return fullScreen; }
    void setFullScreen(bool on) override { fullScreen = on; }
    void showScreenshotSharingPicker(const QImage& image) override { pickers.push_back(image); }
    void runSavePanel(const std::string& name,
                      std::function<void(const std::optional<std::string>&)> done) override {
        // The callback is stored, not run, so the controller returns from opening the panel before
        // there is an answer, as with a panel that does not block.
        savePanels.emplace_back(name, std::move(done));
    }
    bool isLibraryWindowVisible() const override { return libraryVisible; }
    void openURL(const std::string& url) override { opened.push_back(url); }
    void resetModifierKeys() override { record("reset modifiers"); }
    void performKeySequence(const platform::Array& sequence) override {
        record("keys " + text(sequence));
    }
    // The identifier follows a "#", so a right key sequence sent with a wrong identifier still
    // fails the comparison.
    void sendShortcut(const platform::Array& sequence, int identifier) override {
        record("shortcut " + text(sequence) + " #" + std::to_string(identifier));
    }
    void performShortcutCtrlAltDel() override { record("ctrl-alt-del"); }
    void performShortcutLogOut() override { record("log out"); }
    void sendBackslash() override { record("backslash"); }
    void performScreenEdgeGestureAtCorner(unsigned corner) override {
        record("corner " + std::to_string(corner));
    }
    void sendKey(const std::string& key) override { record("key " + key); }
    void setShortcutKeyEquivalent(int tag, int keyCode, uint64_t flags) override {
        keyEquivalents[tag] = {keyCode, flags};
    }
};

// Builds a display of the newer list, with bounds. Both scales are 1.0 and the point and pixel
// bounds are equal, so sizes in the tests can be read in either unit.
velmora::VncDisplay display(uint32_t id, int16_t left, int16_t top, int16_t width, int16_t height) {
    velmora::VncAppleDisplayInfo2 info;
    info.display_id = id;
    info.px_per_pt = 1.0;
    info.viewer_scale = 1.0;
    info.pt_left = info.px_left = left;
    info.pt_top = info.px_top = top;
    // Right and bottom are edges just past the display: left 1440 and width 1920 give 3360. The
    // sum is computed as int and cast back, so it has to stay within 32767.
    info.pt_right = info.px_right = static_cast<int16_t>(left + width);
    info.pt_bottom = info.px_bottom = static_cast<int16_t>(top + height);
    return velmora::VncDisplay(info);
}

// A display of the older list (1101): a size, no bounds.
velmora::VncDisplay sizedDisplay(uint32_t id, int16_t width, int16_t height) {
    velmora::VncAppleDisplayInfo info;
    info.display_id = id;
    info.px_width = width;
    info.px_height = height;
    return velmora::VncDisplay(info);
}

// A controller wired to the recording window, fake sessions and a virtual clock. The controller is
// declared last because it is handed the clock and the window; members are destroyed in reverse
// order, so it goes before them.
struct Harness {
    TVOVirtualScheduler clock;
    std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
    ChromeWindow window;
    std::unique_ptr<Controller> controller;

    Harness() {
        // The main queue is shared by the tests of the process. Running what an earlier test left
        // on it now keeps that work from landing in the middle of this one.
        tevalo::test::mainQueue()->runPending();
        Controller::Environment environment;
        environment.scheduler = &clock;
        environment.connectionFactory = factory;
        // Saving does nothing, so remembered displays and other changed settings stay within the
        // test.
        environment.saveSavedConnections = [] {};
        // A fixed identity, so that results do not depend on the account or machine running the
        // tests.
        environment.localIdentity = [] {
            return Controller::LocalIdentity{"ann", "box", std::nullopt, std::nullopt};
        };
        controller = std::make_unique<Controller>(window, nullptr, false, environment);
        // No real window gets loaded here, so the call a window would bring is made by hand,
        // before connecting.
        controller->windowDidLoad();
    }
    // The controller goes first and the queue is emptied after it, so work posted while it shuts
    // down still runs with the window and clock alive.
    ~Harness() {
        controller.reset();
        tevalo::test::mainQueue()->runPending();
    }
    // The tests use this after start() or connectLive(), since the session comes from the factory
    // once the controller connects.
    FakeVncConnection& session() { return *factory->session(); }
    // Starts connecting and stops there: the screen is not yet marked connected, which is the
    // state the "connecting" row and the tests of initial settings need.
    std::shared_ptr<TVOScreen> start(Dictionary settings = {}) {
        Dictionary all = TVOScreen::defaultSettings();
        all["name"] = "Lab";
        all["hostname"] = "lab.example";
        all["captureScreenshot"] = false;
        all["serverType"] = int64_t{3};
        // The caller's settings are applied last and win over the defaults and the values above:
        // passing serverType 1 turns the usual 3 into a Mac.
        for (auto& [key, value] : settings) all[key] = value;
        auto screen = TVOScreen::initWithDictionary(all);
        EXPECT_TRUE(controller->connectToScreen(screen, false));
        // The returned delegate is dropped; the call is made for what happens on the way.
        // ToolbarSettingsAtViewCreation looks at the window's scaling, mode and cursor right after
        // it.
        controller->vncRenderingDelegate();
        return screen;
    }
    // Takes the session through to connected. The displays, the state and the screen's flag are
    // set before connectionCompleted(), so the controller finds them in place when it handles the
    // completion.
    std::shared_ptr<TVOScreen> connectLive(Dictionary settings = {},
                                           std::vector<velmora::VncDisplay> displays = {}) {
        auto screen = start(std::move(settings));
        session().displays = std::move(displays);
        session().fakeState = 7;
        screen->setConnected(true);
        controller->connectionCompleted(screen);
        return screen;
    }
};

class SessionWindowChromeTest : public ::testing::Test {
  protected:
    // The standard defaults outlive a test, and validating menus while connected writes the modes
    // to them. Clearing before each test, not after, also covers values left by a test that
    // stopped halfway.
    void SetUp() override {
        auto& defaults = platform::UserDefaults::standard();
        for (const char* key : {Controller::kScalingEnabledKey, Controller::kInControlModeKey})
            defaults.removeObject(key);
        for (const char* key : Controller::shortcutDefaultsKeys()) defaults.removeObject(key);
    }
};

// Toolbar and menus ----------------------------------------------------------------------------

TEST_F(SessionWindowChromeTest, ToolbarEnablingBeforeAndAfterConnecting) {
    const std::vector<std::string> items = {"disconnect", "displays",   "scaling",  "cursor",
                                            "control",    "screenshot", "clipboard"};
    struct Row {
        const char* moment;
        // SIZE_MAX - 1 is a second marker: connected first, then closed by the server. Other
        // values are the number of displays to connect with.
        size_t displays;  // SIZE_MAX: not connected yet
        // An item that is not named here must be disabled, since the loop checks the whole item
        // list against this set.
        std::set<std::string> enabled;
    };
    const std::vector<Row> rows = {
        {"connecting", SIZE_MAX, {"disconnect"}},
        {"closed by the server", SIZE_MAX - 1, {"disconnect"}},
        {"one display",
         1,
         {"disconnect", "scaling", "cursor", "control", "screenshot", "clipboard"}},
        {"two displays",
         2,
         {"disconnect", "displays", "scaling", "cursor", "control", "screenshot", "clipboard"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.moment);
        // A new harness per row, so that nothing of one connection's state reaches the next.
        Harness h;
        if (row.displays == SIZE_MAX) {
            h.start();
        } else if (row.displays == SIZE_MAX - 1) {
            auto screen = h.connectLive();
            // Counted after connecting, so the validations that connecting itself brought do not
            // satisfy the check below.
            const int before = h.window.validations;
            h.controller->connectionClosed(*h.controller->connectionManager(), screen, true);
            EXPECT_GT(h.window.validations, before) << "the toolbar was told";
        } else {
            std::vector<velmora::VncDisplay> displays;
            // Displays of 100 × 80 placed edge to edge at x = 0, 100 and so on, with ids counted
            // from 1.
            for (size_t i = 0; i < row.displays; ++i)
                displays.push_back(display(uint32_t(i + 1), int16_t(i * 100), 0, 100, 80));
            h.connectLive({}, displays);
        }
        for (const std::string& item : items)
            EXPECT_EQ(h.controller->validateToolbarItem(item), row.enabled.count(item) > 0) << item;
    }
}

// Menu titles name what a click would do, not the present state: with scaling on, the title is the
// one for turning it off.
TEST_F(SessionWindowChromeTest, MenuTitlesAndToolbarLooksPerMode) {
    struct Row {
        bool scaling, control, cursor;
        const char *scalingTitle, *controlTitle, *cursorTitle;
        int controlState;
        const char *controlLabel, *controlTip;
        int cursorState;
        const char *cursorLabel, *cursorTip, *scalingTip;
    };
    // The first two rows have the three modes equal, so alone they could not show two modes being
    // mixed up. The third sets control apart from scaling and cursor.
    const std::vector<Row> rows = {
        {true, true, true, "TURN_SCALING_OFF", "SWITCH_TO_OBSERVE_MODE", "HIDE_LOCAL_CURSOR", 0,
         "OBSERVE", "SET_OBSERVE_MODE", 0, "HIDE", "HIDE_LOCAL_CURSOR", "TURN_SCALING_OFF"},
        {false, false, false, "TURN_SCALING_ON", "SWITCH_TO_CONTROL_MODE", "SHOW_LOCAL_CURSOR", 1,
         "CONTROL", "SET_CONTROL_MODE", 1, "SHOW", "SHOW_LOCAL_CURSOR", "TURN_SCALING_ON"},
        {true, false, true, "TURN_SCALING_OFF", "SWITCH_TO_CONTROL_MODE", "HIDE_LOCAL_CURSOR", 1,
         "CONTROL", "SET_CONTROL_MODE", 0, "HIDE", "HIDE_LOCAL_CURSOR", "TURN_SCALING_OFF"},
    };
    Harness h;
    h.connectLive();
    for (const Row& row : rows) {
        // The modes are put into the window directly, without a toggle, so the titles, looks and
        // saved values below can come from validation alone.
        h.window.scaling = row.scaling;
        h.window.controlMode = row.control;
        h.window.cursor = row.cursor;
        EXPECT_EQ(h.controller->validateMenuItem(Controller::kScalingTag).title,
                  L(row.scalingTitle));
        EXPECT_EQ(h.controller->validateMenuItem(Controller::kControlModeTag).title,
                  L(row.controlTitle));
        const TVOMenuItemValidation cursor =
            h.controller->validateMenuItem(Controller::kLocalCursorTag);
        EXPECT_EQ(cursor.title, L(row.cursorTitle));
        EXPECT_TRUE(cursor.enabled);
        // Validating a mode item brings the toolbar in step.
        const auto& looks = h.window.looks;
        EXPECT_EQ(looks.at(TVOToolbarItemKind::Control).state, row.controlState);
        EXPECT_EQ(looks.at(TVOToolbarItemKind::Control).label, L(row.controlLabel));
        EXPECT_EQ(looks.at(TVOToolbarItemKind::Control).toolTip, L(row.controlTip));
        EXPECT_EQ(looks.at(TVOToolbarItemKind::Cursor).state, row.cursorState);
        EXPECT_EQ(looks.at(TVOToolbarItemKind::Cursor).label, L(row.cursorLabel));
        EXPECT_EQ(looks.at(TVOToolbarItemKind::Cursor).toolTip, L(row.cursorTip));
        // Scaling counts the other way from the two items above: its state is 1 while scaling is
        // on, whereas control and cursor have state 0 while their mode is on.
        EXPECT_EQ(looks.at(TVOToolbarItemKind::Scaling).state, row.scaling ? 1 : 0);
        EXPECT_EQ(looks.at(TVOToolbarItemKind::Scaling).toolTip, L(row.scalingTip));
        // Connected: the modes are saved.
        auto& defaults = platform::UserDefaults::standard();
        // No toggle ran in this loop, so validating the menu items is what wrote these. The rows
        // change both values between them, so a value left over from the row before would show.
        EXPECT_EQ(defaults.boolean(Controller::kScalingEnabledKey), row.scaling);
        EXPECT_EQ(defaults.boolean(Controller::kInControlModeKey), row.control);
    }
    // Guards the table above: if the lookup merely returned its key, titles and expectations would
    // match without a single text being loaded.
    EXPECT_NE(L("TURN_SCALING_OFF"), "TURN_SCALING_OFF") << "the texts are translated";

    // The library items hide while the library window shows.
    for (bool visible : {false, true}) {
        h.window.libraryVisible = visible;
        for (int tag : {Controller::kShowLibraryTag, Controller::kShowLibraryWindowTag}) {
            const TVOMenuItemValidation answer = h.controller->validateMenuItem(tag);
            EXPECT_EQ(answer.hidden, visible);
            EXPECT_EQ(answer.enabled, !visible);
        }
    }
}

// Scaling comes from the stored defaults, while the mode and the cursor come from the screen's own
// settings.
TEST_F(SessionWindowChromeTest, ToolbarSettingsAtViewCreation) {
    struct Row {
        std::optional<bool> storedScaling;
        bool startInObserve, showLocalCursor;
    };
    for (const Row& row :
         {Row{std::nullopt, false, true}, Row{false, true, false}, Row{true, false, false}}) {
        auto& defaults = platform::UserDefaults::standard();
        // A missing value is a case of its own, not the same as false, so the key is removed for
        // it; that also keeps the rows independent of their order.
        if (row.storedScaling)
            defaults.setObject(Controller::kScalingEnabledKey, *row.storedScaling);
        else
            defaults.removeObject(Controller::kScalingEnabledKey);
        Harness h;
        h.start(
            {{"startInObserveMode", row.startInObserve}, {"showLocalCursor", row.showLocalCursor}});
        // With nothing stored, scaling starts on. The window's own fields begin as false, so a
        // true found here was set by the controller.
        EXPECT_EQ(h.window.scaling, row.storedScaling.value_or(true));
        // The setting is phrased the other way round: starting in observe mode means control mode
        // is off.
        EXPECT_EQ(h.window.controlMode, !row.startInObserve);
        EXPECT_EQ(h.window.cursor, row.showLocalCursor);
        // Not connected yet: nothing is written.
        EXPECT_EQ(defaults.object(Controller::kInControlModeKey).isNull(), true);
    }
}

// The same action opens one of two pages, chosen at the moment of the call: the creation page
// while signed out, the management page once signed in. No connection is needed for it.
TEST_F(SessionWindowChromeTest, TheAccountPageDependsOnTheSignIn) {
    Harness h;
    h.factory->isSignedIn = false;
    h.controller->createTevaloConnectAccount();
    h.factory->isSignedIn = true;
    h.controller->createTevaloConnectAccount();
    const std::string site = TQTevaloConnectService::accountSiteURL();
    EXPECT_EQ(h.window.opened,
              (std::vector<std::string>{site + "/en/create.html", site + "/en/manage.html"}));
}

// Sizing ---------------------------------------------------------------------------------------

TEST_F(SessionWindowChromeTest, KeepOnScreenClampsToTheAvailableGeometry) {
    struct Row {
        const char* name;
        QRectF frame, available, expected;
    };
    // This area begins at y = 30, as below a panel, and ends at 1280 and 800. So a frame at y 600
    // with height 300 would reach 900 and has to move up to 500.
    const QRectF first(0, 30, 1280, 770);
    const QRectF second(1280, 0, 1920, 1050);  // a monitor right of the first
    // A frame larger than the area cannot satisfy both sides. For 1400 × 900 the right edge wins
    // across, 1280 - 1400 = -120, while the top wins down: fitting the bottom would give 800 - 900
    // = -100, which is then raised to 30.
    const std::vector<Row> rows = {
        {"inside stays", {100, 100, 400, 300}, first, {100, 100, 400, 300}},
        {"above the panel moves down", {100, 0, 400, 300}, first, {100, 30, 400, 300}},
        {"past the right edge", {1100, 100, 400, 300}, first, {880, 100, 400, 300}},
        {"past the bottom", {100, 600, 400, 300}, first, {100, 500, 400, 300}},
        {"too large keeps right and top", {50, 50, 1400, 900}, first, {-120, 30, 1400, 900}},
        {"second monitor keeps its origin", {1300, 20, 800, 600}, second, {1300, 20, 800, 600}},
        {"left of the second monitor", {1000, 20, 800, 600}, second, {1280, 20, 800, 600}},
        {"past the second monitor's right", {3000, 20, 800, 600}, second, {2400, 20, 800, 600}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Controller::keepFrameOnScreen(row.frame, row.available), row.expected)
            << row.name;
}

TEST_F(SessionWindowChromeTest, ScalingFitsTheWindowToThePictureOnItsScreen) {
    Harness h;
    // The second monitor runs from x = 1280 to 3200 and down to 1080. The window starts beyond its
    // right and bottom edges, so the fit has to move it as well as size it.
    h.window.available = QRectF(1280, 0, 1920, 1080);
    h.window.frame = QRectF(2900, 500, 900, 700);
    h.connectLive();
    // Connecting turned scaling on, because nothing is stored; it is set off here so that the
    // toggle below turns it on.
    h.window.scaling = false;
    // Differs from the remote 800 × 600 on purpose: the window must take its size from the view,
    // but its proportions from the remote picture.
    h.window.screenView = QSizeF(760, 570);
    h.controller->toggleScaling();
    EXPECT_TRUE(h.window.scaling);
    // The ratio is that of the remote screen, not of the 760 × 570 view, although the two happen
    // to be proportional.
    EXPECT_EQ(h.window.aspect, QSizeF(800, 600));
    // 760 × (570 + 60), kept on the second monitor.
    EXPECT_EQ(h.window.frame, QRectF(2440, 450, 760, 630));
    // Turning scaling off releases the proportions and sets the maximum content size to the remote
    // screen, as there is nothing to show beyond it.
    h.controller->toggleScaling();
    EXPECT_EQ(h.window.aspect, std::nullopt);
    EXPECT_EQ(h.window.frame, QRectF(2440, 450, 760, 630)) << "turning scaling off keeps the size";
    EXPECT_EQ(h.window.maxSize, QSizeF(800, 600));

    // Nothing moves in full screen.
    h.window.fullScreen = true;
    // A view this small would shrink the window to 100 × 160, so an unchanged frame proves that
    // the resize was refused.
    h.window.screenView = QSizeF(100, 100);
    h.controller->resizeWindowToFitContent(true);
    EXPECT_EQ(h.window.frame, QRectF(2440, 450, 760, 630));
}

TEST_F(SessionWindowChromeTest, ZoomWithScalingOffNeverExceedsTheRemoteScreen) {
    Harness h;
    h.connectLive();
    h.window.scaling = false;
    // An origin away from zero, so the next check shows that the zoomed window keeps its place and
    // changes its size alone.
    h.window.frame = QRectF(10, 40, 300, 200);
    // A large screen: the remote 800 × 600 plus the window's 60 points of bars.
    EXPECT_EQ(h.controller->windowWillUseStandardFrame(QRectF(0, 0, 2560, 1400)),
              QRectF(10, 40, 800, 660));
    // A small one: its own size, kept on it.
    h.window.available = QRectF(0, 0, 700, 500);
    // The wanted 800 × 660 fits neither way, so the size is cut to 700 × 500. From 10, 40 that
    // would pass the right and bottom edges, which moves the window to 0, 0.
    EXPECT_EQ(h.controller->windowWillUseStandardFrame(QRectF(0, 0, 700, 500)),
              QRectF(0, 0, 700, 500));
    // With scaling on the picture grows with the window, so the limit does not apply and the
    // offered frame is taken as it is.
    h.window.scaling = true;
    h.window.available = QRectF(0, 0, 2560, 1400);
    EXPECT_EQ(h.controller->windowWillUseStandardFrame(QRectF(0, 0, 2560, 1400)),
              QRectF(0, 0, 2560, 1400));
}

// Displays -------------------------------------------------------------------------------------

TEST_F(SessionWindowChromeTest, DisplaysMenuForOneTwoAndThreeDisplays) {
    // The ids differ from the indexes, so using one for the other shows up. The third display
    // starts left of and below the origin, which makes the union depend on negative and offset
    // bounds.
    const std::vector<velmora::VncDisplay> all = {display(11, 0, 0, 1440, 900),
                                                  display(22, 1440, 0, 1920, 1080),
                                                  display(33, -1280, 100, 1280, 1024)};
    for (size_t count = 1; count <= 3; ++count) {
        SCOPED_TRACE(count);
        const std::vector<velmora::VncDisplay> displays(all.begin(), all.begin() + count);
        Harness h;
        h.connectLive({}, displays);
        // Reported with no selected display, which stands for showing them together; that is why
        // the entry for that is the checked one below.
        h.controller->displaysConfigurationChanged(displays, std::nullopt, nullptr);
        const TVOMenuItemValidation item = h.controller->validateMenuItem(Controller::kDisplaysTag);
        if (count == 1) {
            EXPECT_TRUE(item.hidden);
            EXPECT_FALSE(h.window.displaysMenu) << "one display: the pop-up has no menu";
            continue;
        }
        ASSERT_TRUE(h.window.displaysMenu);
        ASSERT_TRUE(item.submenu);
        const auto& menu = *item.submenu;
        // A title and the entry for the displays together come first, so display i sits at index i
        // + 2, while its tag is plain i.
        ASSERT_EQ(menu.size(), count + 2);
        EXPECT_EQ(menu[0].tag, Controller::kDisplaysTitleTag);
        EXPECT_EQ(menu[1].tag, Controller::kAllDisplaysTag);
        EXPECT_TRUE(menu[1].checked);
        // Two displays span 0 to 3360 and are at most 1080 high. The third stretches this from
        // -1280 to 3360, which is 4640, and reaches down to 100 + 1024 = 1124.
        const std::string union2 = Controller::format(L("BOTH_DISP_FORMAT"), {"3360", "1080"});
        const std::string union3 = Controller::format(L("ALL_DISP_FORMAT"), {"4640", "1124"});
        EXPECT_EQ(menu[1].title, count == 2 ? union2 : union3);
        for (size_t i = 0; i < count; ++i) {
            EXPECT_EQ(menu[i + 2].tag, int(i));
            EXPECT_EQ(menu[i + 2].displayId, displays[i].displayId());
            EXPECT_FALSE(menu[i + 2].checked);
            EXPECT_FALSE(menu[i + 2].icon.isNull());
        }
        // Index 3 is the second display. Its text counts from 1, so tag 1 is shown as "2".
        EXPECT_EQ(menu[3].title,
                  Controller::format(L("DISPLAY_ITEM_FORMAT"), {"2", "1920", "1080"}));

        // Choosing the second display, then all of them.
        h.controller->displaySelectionChanged(1, 22);
        // Tag and id are passed together, 1 and 22, and the session is asked by id.
        EXPECT_EQ(h.session().calls.back(), "display 22");
        EXPECT_EQ(h.controller->screen()->settings()["lastDisplayID"].integerValue(), 22);
        // The window's own menu must have been renewed by the choice; the copy in "menu" was taken
        // before it.
        EXPECT_TRUE(h.window.displaysMenu->at(3).checked);
        EXPECT_EQ(h.window.maxSize, QSizeF(1920, 1080)) << "the window follows the display";
        h.controller->displaySelectionChanged(Controller::kAllDisplaysTag, 0);
        EXPECT_EQ(h.session().calls.back(), "display all");
        // Showing the displays together is remembered as 0, which also replaces the 22 stored by
        // the choice before.
        EXPECT_EQ(h.controller->screen()->settings()["lastDisplayID"].integerValue(), 0);
    }
}

TEST_F(SessionWindowChromeTest, AChoiceFromAnOlderDisplaysMenuIsIgnored) {
    Harness h;
    const auto a = display(1, 0, 0, 100, 80), b = display(2, 100, 0, 100, 80),
               c = display(3, 200, 0, 100, 80);
    h.connectLive({}, {a, b, c});
    // The menu as it stood when the user opened it, with a, b and c at positions 2, 3 and 4 and
    // tags 0, 1 and 2.
    const auto menu = Controller::menuForAttachedDisplays({a, b, c}, std::nullopt);
    // The server's list changes while the old menu is open.
    h.session().displays = {c, a};
    const size_t before = h.session().calls.size();
    // Tag 2 lies past the end of the new list of two, so it must be refused without reading the
    // list there.
    h.controller->displaySelectionChanged(menu[4].tag, menu[4].displayId);  // c at index 2
    // Tag 0 is still in range but now means c, while the id is that of a. Following the index
    // alone would choose the wrong display, so tag and id have to agree with the current list.
    h.controller->displaySelectionChanged(menu[2].tag, menu[2].displayId);  // a at index 0
    EXPECT_EQ(h.session().calls.size(), before) << "nothing chosen";
    // An item of the current list is followed.
    h.controller->displaySelectionChanged(1, 1);
    EXPECT_EQ(h.session().calls.back(), "display 1");
}

// A remembered id is used only if the setting asks for it and the server still has that display.
// Id 9 is not in the list of 1 and 2, so no choice is sent and the session stays as it is.
TEST_F(SessionWindowChromeTest, TheRememberedDisplayIsChosenWhenTheSessionCompletes) {
    struct Row {
        bool remember;
        int64_t last;
        std::string expected;
    };
    for (const Row& row : {Row{true, 2, "display 2"}, Row{true, 9, ""}, Row{false, 2, ""}}) {
        Harness h;
        // The steps of connectLive() are spelled out here, because the remembered id has to be on
        // the screen object before the session completes.
        auto screen = h.start({{"rememberSelectedDisplay", row.remember}});
        screen->settings()["lastDisplayID"] = row.last;
        h.session().displays = {display(1, 0, 0, 100, 80), display(2, 100, 0, 100, 80)};
        h.session().fakeState = 7;
        screen->setConnected(true);
        h.controller->connectionCompleted(screen);
        EXPECT_EQ(h.session().first("display"), row.expected) << row.last;
    }
}

TEST_F(SessionWindowChromeTest, DisplayIconsHaveAFiniteWidth) {
    struct Row {
        const char* name;
        std::vector<velmora::VncDisplay> displays;
        double width;
    };
    // The icon is 14 high and as wide as the displays' proportions ask: 200 × 50 gives 200 × 14 /
    // 50 = 56. Displays with sizes but no bounds are taken as standing side by side. Where the
    // height is zero that division has no usable result, so the width falls back to 28.
    const std::vector<Row> rows = {
        {"side by side", {display(1, 0, 0, 100, 50), display(2, 100, 0, 100, 50)}, 56},
        {"sizes only", {sizedDisplay(1, 100, 50), sizedDisplay(2, 100, 50)}, 56},
        {"no height", {sizedDisplay(1, 100, 0), sizedDisplay(2, 50, 0)}, 28},
        {"nothing at all", {sizedDisplay(1, 0, 0)}, 28},
        {"no displays", {}, 28},
    };
    for (const Row& row : rows) {
        const QImage icon = Controller::iconImageForDisplays(row.displays, std::nullopt);
        // The image may hold several pixels per point, so its width is divided by the pixel ratio
        // before it is compared.
        const double width = icon.width() / icon.devicePixelRatio();
        EXPECT_TRUE(std::isfinite(width)) << row.name;
        EXPECT_DOUBLE_EQ(width, row.width) << row.name;
        EXPECT_DOUBLE_EQ(icon.height() / icon.devicePixelRatio(), 14) << row.name;
    }
    // The highlighted display is grey, the others white; the first display is left.
    const auto displays = rows[0].displays;
    const QImage icon = Controller::iconImageForDisplays(displays, displays[1]);
    // A quarter and three quarters of the width fall in the middle of the left and the right
    // display, away from their borders.
    const QColor left = icon.pixelColor(icon.width() / 4, icon.height() / 2);
    const QColor right = icon.pixelColor(icon.width() * 3 / 4, icon.height() / 2);
    EXPECT_EQ(left, QColor(Qt::white));
    EXPECT_NEAR(right.redF(), 0.635, 0.01);
    // A display below the others is drawn at the bottom of the icon.
    const QImage stacked = Controller::iconImageForDisplays(
        {display(1, 0, 0, 100, 50), display(2, 0, 50, 100, 50)}, display(1, 0, 0, 100, 50));
    // The top display is the highlighted one, so grey at a quarter of the height and white at
    // three quarters shows that the icon is not upside down.
    EXPECT_EQ(stacked.pixelColor(stacked.width() / 2, stacked.height() / 4).redF() < 0.9, true);
    EXPECT_EQ(stacked.pixelColor(stacked.width() / 2, stacked.height() * 3 / 4), QColor(Qt::white));
}

// Screenshot -----------------------------------------------------------------------------------

TEST_F(SessionWindowChromeTest, ScreenshotGoesToTheShareMenuOrStraightToTheSavePanel) {
    QImage picture(64, 48, QImage::Format_RGB32);
    // Three different channel values, so a file with red and blue swapped would not compare equal.
    picture.fill(QColor(10, 200, 30));
    Harness h;
    h.connectLive();
    h.window.screenImage = picture;
    h.controller->takeScreenshot();
    ASSERT_EQ(h.window.pickers.size(), 1u);
    // The mode stays at 2 while the picker is open and goes back to 0 once the picker reports a
    // choice.
    EXPECT_EQ(h.controller->shareMode(), 2);
    EXPECT_EQ(h.window.calls.front(), "reset modifiers");
    h.controller->sharingServicePickerDidChoose();
    EXPECT_EQ(h.controller->shareMode(), 0);

    // From here on each screenshot opens a save panel, so the indexes of savePanels below follow
    // the order of the takeScreenshot() calls.
    h.window.toolbarVisible = false;
    h.controller->takeScreenshot();
    ASSERT_EQ(h.window.savePanels.size(), 1u);
    const std::string name = h.window.savePanels[0].first;
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    // Searching backwards from position 0 can match at the start alone, so this tests the prefix:
    // the title "Lab/01" became "Lab-01", followed by a space and the date.
    EXPECT_EQ(name.rfind("Lab-01 ", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".png");

    // The process id in the name keeps test runs going on at the same time out of each other's
    // folder.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("tevalo-shot-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "shot.png").string();
    // Answers the panel as the user would. The file is read back right after, so it has to be
    // complete when the callback returns.
    h.window.savePanels[0].second(path);
    QImageReader reader(QString::fromStdString(path));
    EXPECT_EQ(reader.format(), "png");
    // The reader may deliver another pixel format, and Qt does not treat images of different
    // formats as equal, so the picture is converted back first.
    EXPECT_EQ(reader.read().convertToFormat(QImage::Format_RGB32), picture);
    EXPECT_TRUE(h.window.alerts.empty());

    // A path that cannot be written: the user is told, nothing half-written stays.
    h.controller->takeScreenshot();
    // The folder "missing" was not created, so opening the file for writing fails.
    const std::string bad = (folder / "missing" / "shot.png").string();
    h.window.savePanels[1].second(bad);
    ASSERT_EQ(h.window.alerts.size(), 1u);
    EXPECT_TRUE(h.window.alerts[0].alertSpec.informativeText.contains("missing"));
    EXPECT_FALSE(std::filesystem::exists(bad));
    // Cancelled: nothing.
    h.controller->takeScreenshot();
    // The alert count stays at 1 because cancelling is not an error.
    h.window.savePanels[2].second(std::nullopt);
    EXPECT_EQ(h.window.alerts.size(), 1u);
    std::filesystem::remove_all(folder);

    // No picture yet: nothing opens.
    h.window.screenImage.reset();
    h.controller->takeScreenshot();
    EXPECT_EQ(h.window.savePanels.size(), 3u);
}

// Slashes become dashes, in the title and in the date. "../../etc/x" would then be "..-..-etc-x",
// and its leading dots are dropped too, which leaves "-..-etc-x". A NUL character is removed and
// nothing put in its place.
TEST_F(SessionWindowChromeTest, ScreenshotFileNamesAreSafe) {
    struct Row {
        std::string title, date;
        std::string expected;
    };
    // The length has to be given, since without it the string would end at the NUL and hold just
    // "a".
    const std::string nul("a\0b", 3);
    for (const Row& row :
         {Row{"Lab", "2026-01-02 at 10.00.00", "Lab 2026-01-02 at 10.00.00.png"},
          Row{"../../etc/x", "d", "-..-etc-x d.png"}, Row{nul, "d/e", "ab d-e.png"}}) {
        const std::string name = Controller::screenshotFileName(row.title, row.date);
        EXPECT_EQ(name, row.expected);
        EXPECT_EQ(name.find('\0'), std::string::npos);
    }
}

// Shortcuts ------------------------------------------------------------------------------------

TEST_F(SessionWindowChromeTest, ShortcutActionsAndKeyEquivalents) {
    Harness h;
    auto screen = h.connectLive();
    // The tags cover the kinds of action in turn: 1 to 4 are shortcuts with an identifier, 5 is a
    // plain key sequence, and 6 to 8 are calls of their own.
    for (int tag = 1; tag <= 8; ++tag) h.controller->performShortcutWithTag(tag);
    // The list has not been cleared since the window was made, so this also proves that connecting
    // sent nothing to the remote screen.
    EXPECT_EQ(h.window.calls,
              (std::vector<std::string>{
                  "shortcut mod_ctrl+XK_Up #32", "shortcut mod_ctrl+XK_Down #33",
                  "shortcut mod_ctrl+XK_Left #79", "shortcut mod_ctrl+XK_Right #81",
                  "keys mod_super+XK_space", "ctrl-alt-del", "log out", "backslash"}));
    // The screen's own Spotlight sequence wins, even when its last element is 0.
    screen->settings()["hotKeys"] = std::string(R"({"64": ["mod_alt", "XK_F1", 0]})");
    h.window.calls.clear();
    h.controller->sendSpotlight();
    ASSERT_EQ(h.window.calls.size(), 1u);
    // Compared by its beginning, so the text that the final 0 turns into is left open.
    EXPECT_EQ(h.window.calls[0].rfind("keys mod_alt+XK_F1", 0), 0u) << h.window.calls[0];

    // Key equivalents: only the items whose key holds a stored shortcut.
    auto& defaults = platform::UserDefaults::standard();
    defaults.setObject("ShortcutCtrlAltDel",
                       Dictionary{{"keyCode", int64_t{117}}, {"modifierFlags", int64_t{786432}}});
    // A value of the wrong type under a shortcut's key must be skipped; its item gets no entry in
    // the map below, and the one for tag 6 is still set.
    defaults.setObject("ShortcutSpotlight", std::string("not a shortcut"));
    h.controller->updateShortcutsMenu();
    EXPECT_EQ(h.window.keyEquivalents,
              (std::map<int, std::pair<int, uint64_t>>{{6, {117, 786432}}}));
}

// A newline is sent as "enter", and both a tab and four spaces as "tab". Three spaces are not
// taken for a tab and go out unchanged, which is why that entry shows four: one after "key" and
// the three sent.
TEST_F(SessionWindowChromeTest, SendKeyNamesNewlinesAndTabs) {
    Harness h;
    h.connectLive();
    for (const char* key : {"\n", "\t", "    ", "   ", "a", "enter"}) h.controller->sendKey(key);
    EXPECT_EQ(h.window.calls, (std::vector<std::string>{"key enter", "key tab", "key tab",
                                                        "key    ", "key a", "key enter"}));
}

TEST_F(SessionWindowChromeTest, OnDisconnectActionTable) {
    struct Row {
        int64_t action;
        bool mac;
        std::vector<std::string> calls;  // with the virtual time they happened at
        int64_t closeAtMs;
    };
    // Actions -1 and 0 close at once; the others leave a second for the remote side, even 7 and 9,
    // which send nothing. Action 5 depends on the server: a Mac is logged out, others get
    // ctrl-alt-del and, 700 ms later, enter.
    const std::vector<Row> rows = {
        {-1, false, {}, 0},
        {0, false, {}, 0},
        {1, false, {"0ms corner 1"}, 1000},
        {2, false, {"0ms corner 2"}, 1000},
        {3, false, {"0ms corner 4"}, 1000},
        {4, false, {"0ms corner 8"}, 1000},
        {5, false, {"0ms ctrl-alt-del", "700ms key enter"}, 1000},
        {5, true, {"0ms log out"}, 1000},
        {6, false, {"0ms ctrl-alt-del"}, 1000},
        {7, false, {}, 1000},
        {9, false, {}, 1000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.action) + (row.mac ? " mac" : ""));
        Harness h;
        h.connectLive(
            {{"onDisconnectAction", row.action}, {"serverType", int64_t{row.mac ? 1 : 3}}});
        h.window.calls.clear();
        // The clock is attached after connecting and the list cleared before it, so the noted
        // times start at 0 with closeConnection().
        h.window.clock = &h.clock;
        h.window.since = h.clock.now();
        h.controller->closeConnection();
        // Step through the second in 100 ms steps, noting when the session is closed.
        int64_t closedAt = -1;
        // At 0 only what is already due runs, which tells an immediate close from a delayed one.
        // The loop goes on past the expected second so that a late close shows its real time; if
        // the session is not closed by 1500 ms, the result stays -1.
        for (int64_t ms = 0; ms <= 1500 && closedAt < 0; ms += 100) {
            if (ms > 0)
                h.clock.advance(100ms);
            else
                h.clock.runDue();
            if (h.session().called("close")) closedAt = ms;
        }
        EXPECT_EQ(closedAt, row.closeAtMs);
        std::vector<std::string> remote;
        // The closing of the window is left out, because the time of the close is checked through
        // the session above.
        for (const auto& call : h.window.calls)
            if (call.find("window closed") == std::string::npos) remote.push_back(call);
        EXPECT_EQ(remote, row.calls);
    }
}

TEST_F(SessionWindowChromeTest, ClosingTheWindowCancelsTheDelayedEnter) {
    Harness h;
    h.connectLive({{"onDisconnectAction", int64_t{5}}});
    h.controller->closeConnection();
    // The virtual clock has not moved yet, so the enter due after 700 ms must still be waiting.
    EXPECT_TRUE(h.controller->onDisconnectEnterPending());
    h.controller->windowWillClose();
    EXPECT_FALSE(h.controller->onDisconnectEnterPending());
    // Drops the ctrl-alt-del that went out before the window closed, so whatever is found below
    // came later.
    h.window.calls.clear();
    // Far enough to pass both the enter at 700 ms and the close at one second.
    h.clock.advance(2s);
    EXPECT_TRUE(h.window.calls.empty());
}

// Against the scripted Apple server ------------------------------------------------------------

// The window's picture drawn without widgets.
class HeadlessWindow : public ChromeWindow {
  public:
    std::shared_ptr<velmora::VncHeadlessRendererHost> host =
        std::make_shared<velmora::VncHeadlessRendererHost>();
    HeadlessWindow() { renderer = velmora::VncQuartzTiledLayerRenderer::create(host); }
};

// The bits of the double, most significant byte first: 1.0 becomes 3F F0 and six zero bytes. They
// are copied with memcpy because reading a double through an integer pointer is undefined in C++.
testsupport::Bytes be64f(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return testsupport::be64(bits);
}

// Display information 1105 for displays of 40 × 30 side by side.
testsupport::Bytes displaysSideBySide(const std::vector<uint32_t>& ids) {
    using namespace testsupport;
    // The desktop is as wide as the displays together: two give 80, three give 120.
    const uint16_t width = uint16_t(40 * ids.size());
    Bytes block = cat({be16(0), be16(0), be16(0), be16(width), be16(30), be32(0), be32(0),
                       be16(uint16_t(ids.size()))});
    for (size_t i = 0; i < ids.size(); ++i) {
        // Neighbours share an edge, the right of one being the left of the next: 0 to 40, then 40
        // to 80.
        const uint16_t left = uint16_t(40 * i), right = uint16_t(40 * i + 40);
        // The rectangle is written twice with the same numbers, in the order top, left, bottom,
        // right.
        const Bytes entry = cat({be64f(1.0), be64f(1.0), be32(ids[i]), be16(0), be16(left),
                                 be16(30), be16(right), be16(0), be16(left), be16(30), be16(right),
                                 be32(0), testsupport::pixelFormat32()});
        block.insert(block.end(), entry.begin(), entry.end());
    }
    // The length in front counts the block alone, not itself, so it can be written only after the
    // entries have been added.
    return cat({updatestest::rectHeader(0, 0, 0, 0, velmora::kVncPseudoEncodingAppleDisplayInfo2),
                be16(uint16_t(block.size())), block});
}

// Checks the whole way from a menu entry to the wire. The server's script is laid down first, with
// the message expected for each choice, then the controller connects to it and makes the same
// choices in the same order.
TEST_F(SessionWindowChromeTest, AppleDisplaysMenuSelectsTheRightDisplayBytes) {
    using namespace testsupport;
    struct Row {
        std::vector<uint32_t> ids;
        // Menu tags chosen in order, and the message 13 each must bring.
        std::vector<std::pair<int, Bytes>> choices;
    };
    // The second byte is 1 for the displays together, with FF in the four id bytes, and 0 for a
    // single display, whose id follows most significant byte first. Ids such as 0x01020304 have
    // distinct bytes, so a reversed order would show. One display brings no choices, as its menu
    // is hidden.
    const std::vector<Row> rows = {
        {{0x0A0B0C0D}, {}},
        {{5, 0x01020304},
         {{1, {13, 0, 0, 0, 1, 2, 3, 4}}, {-1, {13, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}}}},
        {{7, 8, 0x00FF0009},
         {{2, {13, 0, 0, 0, 0, 0xFF, 0, 9}},
          {0, {13, 0, 0, 0, 0, 0, 0, 7}},
          {-1, {13, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.ids.size()) + " displays");
        ScriptedServer server;
        // A Mac answers 3.889 and describes its displays on its own after the set-up; the
        // size of ServerInit is not the desktop's.
        appleNoneHandshake(server, 1ull << 30, 64, 48);
        server.sendBytes(updatestest::update(1, {displaysSideBySide(row.ids)}));
        // The client must ask for the size the display list gave, 80 × 30 for two displays, and
        // not for the 64 × 48 of the handshake.
        server.step("first request",
                    updatestest::awaitMessage(
                        3, updatestest::updateRequest(false, uint16_t(40 * row.ids.size()), 30)));
        server.sendBytes(updatestest::update(1, {updatestest::rawRect32(0, 0, 40, 30, 0x336699)}));
        for (const auto& [tag, bytes] : row.choices)
            server.step("display " + std::to_string(tag),
                        updatestest::awaitMessage(13, updatestest::exactly(bytes)));
        // Reached after the choice steps above have passed; the test waits for it before it closes
        // the session.
        server.mark("chosen");
        // The session stays until the client ends it.
        server.step("until closed", [](ScriptedConnection& c, std::string&) {
            Bytes message;
            while (updatestest::readClientMessage(c, message, 60s)) {
            }
            return true;
        });
        // The script has to be complete before the server begins to follow it.
        server.start();

        tevalo::test::mainQueue()->runPending();
        // Clock, window and controller are declared in this order so that the controller is
        // destroyed first.
        TVOVirtualScheduler clock;
        HeadlessWindow window;
        Controller::Environment environment;
        environment.scheduler = &clock;
        environment.connectionFactory = std::make_shared<LoopbackFactory>();
        environment.saveSavedConnections = [] {};
        Controller controller(window, nullptr, false, environment);
        controller.windowDidLoad();
        Dictionary settings = TVOScreen::defaultSettings();
        settings["name"] = "Mac";
        settings["hostname"] = "127.0.0.1";
        settings["port"] = int64_t{server.port()};
        settings["serverType"] = int64_t{1};  // a Mac, so the session asks as a Mac client
        settings["authType"] = int64_t{3};
        settings["colorDepth"] = int64_t{2};  // millions of colours, as the rectangles are
        settings["captureScreenshot"] = false;
        auto screen = TVOScreen::initWithDictionary(settings);
        ASSERT_TRUE(controller.connectToScreen(screen, false));
        // The main queue has to be run while waiting, as the connection makes progress through it.
        // The limit is real time and matters only when something fails.
        ASSERT_TRUE(
            tevalo::test::mainQueue()->runUntil([&] { return controller.isConnected(); }, 60s))
            << server.failure();
        // The list arrives with the first update; its report comes through the main queue.
        ASSERT_TRUE(tevalo::test::mainQueue()->runUntil(
            [&] {
                // The condition is checked over and over, so the manager and the connection are
                // tested for null each time.
                const auto& manager = controller.connectionManager();
                return manager && manager->vncConnection() &&
                       manager->vncConnection()->attachedDisplays().size() == row.ids.size();
            },
            60s));
        // The session may hold the list before the controller has been told of it, so the waiting
        // report is delivered before the menu is examined.
        tevalo::test::mainQueue()->runPending();

        const TVOMenuItemValidation item = controller.validateMenuItem(Controller::kDisplaysTag);
        EXPECT_EQ(item.hidden, row.ids.size() < 2);
        EXPECT_EQ(controller.validateToolbarItem("displays"), row.ids.size() > 1);
        for (const auto& [tag, bytes] : row.choices) {
            // The user picks from the menu as it is now.
            const auto menu = controller.validateMenuItem(Controller::kDisplaysTag).submenu;
            ASSERT_TRUE(menu);
            // Searched by tag, because positions are shifted by the two entries at the top of the
            // menu.
            const auto chosen =
                std::find_if(menu->begin(), menu->end(),
                             [&, tag = tag](const auto& entry) { return entry.tag == tag; });
            ASSERT_NE(chosen, menu->end());
            // The id comes from the same entry as the tag, since a pair that does not match the
            // current list is ignored.
            controller.displaySelectionChanged(chosen->tag, chosen->displayId);
            // A tag of 0 or more is an index into the server's ids, so tag 2 in the last row means
            // 0x00FF0009; the negative tag stands for the displays together and is stored as 0.
            EXPECT_EQ(screen->settings()["lastDisplayID"].integerValue(),
                      tag < 0 ? 0 : int64_t{row.ids[size_t(tag)]});
            tevalo::test::mainQueue()->runPending();
        }
        // The server reads on its own pace, so the test waits until it has seen the last choice;
        // closing earlier could cut the messages off.
        EXPECT_TRUE(server.waitMark("chosen", 30s)) << server.failure();
        EXPECT_EQ(server.failure(), "");
        // Ends the session from the client's side, which lets the server's last step, reading
        // until the connection closes, come to its end.
        controller.windowWillClose();
        // Gives work posted by the closing some real time to run while the controller and window
        // still exist.
        tevalo::test::mainQueue()->runFor(100ms);
    }
}

}  // namespace

}  // namespace session_window_chrome_tests
