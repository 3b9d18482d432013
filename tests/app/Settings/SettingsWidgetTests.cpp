// The settings windows' widgets, offscreen: the sheet opens on any parent window, shows the
// fields of its authentication type, keeps itself open on a validation failure and ends
// with the codes and grows or shrinks to its heights in an animation once shown; the
// preferences recorder refuses a taken shortcut; the welcome window's pages move on a click
// and close, and their text, links and choices sit in the middle. Screenshots go to the
// build tree to be looked at.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTest>
#include <climits>
#include <optional>
#include <set>

#include "app/Controls/BRVPageControl.h"
#include "app/Settings/TVOPreferencesWindow.h"
#include "app/Settings/TVOScreenSettingsWindow.h"
#include "app/Settings/TVOShortcutRecorderControl.h"
#include "app/Settings/TVOWelcomeToTevaloWindow.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/Shell/TVOFakePresenter.h"
#include "ui_TVOPreferencesWindow.h"
#include "ui_TVOScreenSettingsWindow.h"
#include "ui_TVOWelcomeToTevaloWindow.h"

namespace settings_widget_tests {

namespace {

// Saves a picture of the widget and checks that it isn't blank. The ASSERT returns from this
// helper only, so the calling test goes on after a failure here.
void saveShot(QWidget& widget, const QString& name) {
    QDir().mkpath(TEVALO_SCREENSHOT_DIR);
    const QImage image = widget.grab().toImage();
    ASSERT_FALSE(image.isNull());
    image.save(QString(TEVALO_SCREENSHOT_DIR) + "/" + name + ".png");
    // Something is drawn: more than one colour.
    const QRgb first = image.pixel(image.width() / 2, 5);
    bool varied = false;
    // Looks at every third pixel in both directions and stops at the first that differs from the
    // reference pixel. A 640 by 480 image needs at most 214 times 160 samples.
    for (int y = 0; y < image.height() && !varied; y += 3)
        for (int x = 0; x < image.width() && !varied; x += 3) varied = image.pixel(x, y) != first;
    EXPECT_TRUE(varied) << name.toStdString();
}

// Services that keep the sheet away from the network: no Connect entries, no screen found locally,
// and a factory that returns a null manager. Unlike the standard set, members not assigned here
// keep their defaults.
TVOScreenSettingsWindowController::Services quietServices() {
    TVOScreenSettingsWindowController::Services services;
    services.tevaloConnectInfos = [] { return std::vector<platform::Dictionary>(); };
    services.screenIsAvailableLocally = [](const TVOScreen&) { return false; };
    services.makeConnectionManager = [](TVOConnectionManagerDelegate*) {
        return std::shared_ptr<TVOConnectionManager>();
    };
    return services;
}

class SettingsWidgetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tevalo::test::useHomeFolder(folder_.path());
        defaults_ = std::make_unique<platform::UserDefaults>(folder_ / "config/defaults.plist");
    }
    // Members are destroyed in reverse order, so defaults_ goes before the folder that holds its
    // file.
    tevalo::test::TemporaryFolder folder_;
    std::unique_ptr<platform::UserDefaults> defaults_;
    TVOFakePresenter presenter_;
};

}  // namespace

TEST_F(SettingsWidgetTest, SheetOpensOnAnyWindowAndEndsWithItsCodes) {
    QMainWindow parent;
    parent.resize(640, 480);
    parent.show();
    auto screen = TVOScreen::newScreen();
    screen->settings()["serverType"] = kTVOServerTypeLinux;
    screen->settings()["authType"] = kTVOAuthTypeVnc;
    // Stays 0 until the sheet's callback runs, which is how the failed OK below is told from a
    // finished sheet. The callback writes to these locals by reference, so they must outlive the
    // sheet.
    int code = 0;
    std::shared_ptr<TVOScreen> result;
    auto* sheet = TVOScreenSettingsWindow::beginSheet(
        *screen, &parent, [&](int c, std::shared_ptr<TVOScreen> s) { code = c, result = s; },
        &presenter_);
    ASSERT_EQ(presenter_.openSheets().size(), 1u);
    auto& ui = sheet->ui();
    EXPECT_EQ(ui.name->text(), "New Computer");
    // isVisibleTo asks whether the field would show if the sheet did, so it gives an answer even
    // when the sheet itself is not on screen.
    EXPECT_FALSE(ui.username->isVisibleTo(sheet));  // VNC password: no user name
    EXPECT_TRUE(ui.password->isVisibleTo(sheet));
    EXPECT_EQ(sheet->height(), 344);

    // OK with an e-mail address keeps the sheet open and says why.
    ui.hostname->setText("me@example.com");
    ui.buttonBox->button(QDialogButtonBox::Ok)->click();
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(ui.errorPopover->isVisibleTo(sheet));
    EXPECT_TRUE(ui.addressError->isVisibleTo(sheet));
    EXPECT_EQ(
        ui.errorPopoverDescription->text().toStdString(),
        "This looks like an e-mail address. Please enter the computer's address or host name.");
    saveShot(*sheet, "screen-settings-error");

    ui.hostname->setText("desk.example");
    ui.tabView->setCurrentIndex(2);
    // Read straight after the tab change with no wait. A sheet that has been shown gets there in
    // steps instead, as the last test checks.
    EXPECT_EQ(sheet->height(), 360);
    ui.colorDepth->setCurrentIndex(ui.colorDepth->findData(kTVOColorDepthThousands));
    // setCurrentIndex does not emit activated, which Qt keeps for a choice made by the user, so
    // the test emits it to act as one.
    emit ui.colorDepth->activated(ui.colorDepth->currentIndex());
    ui.tabView->setCurrentIndex(1);
    // The gateway field can be edited only while SSH is switched on.
    EXPECT_FALSE(ui.sshHost->isEnabled());
    ui.enableSSH->setChecked(true);
    EXPECT_TRUE(ui.sshHost->isEnabled());
    ui.sshHost->setText("gate.example");
    saveShot(*sheet, "screen-settings-ssh");
    ui.buttonBox->button(QDialogButtonBox::Ok)->click();
    // Lets the event loop run briefly, so that events posted by the click are handled before the
    // callback's values are read.
    QTest::qWait(10);
    EXPECT_EQ(code, SheetCode::Ok);
    ASSERT_TRUE(result);
    // These values were entered on different tabs, so the result must gather the edits of the
    // whole sheet and not just of the tab in front.
    EXPECT_EQ(result->settings().at("hostname").stringValue(), "desk.example");
    EXPECT_EQ(result->settings().at("sshHost").stringValue(), "gate.example");
    EXPECT_EQ(result->settings().at("colorDepth").integerValue(), kTVOColorDepthThousands);
    EXPECT_TRUE(result->settings().at("wantsSSHTunnel").boolValue());
}

TEST_F(SettingsWidgetTest, MacLoginShowsItsRowsAndCancelEndsTheSheet) {
    auto screen = TVOScreen::newScreen();
    screen->settings()["name"] = "Mac";
    screen->settings()["serverType"] = kTVOServerTypeMacintosh;
    screen->settings()["authType"] = kTVOAuthTypeMacUser;
    TVOScreenSettingsWindow sheet(
        std::make_unique<TVOScreenSettingsWindowController>(*screen, quietServices()));
    sheet.show();
    // This sheet is really shown, without a presenter, so plain isVisible can be used.
    EXPECT_TRUE(sheet.ui().username->isVisible());
    EXPECT_EQ(sheet.height(), 380);
    saveShot(sheet, "screen-settings-mac");
    int result = 0;
    QObject::connect(&sheet, &QDialog::finished, [&](int r) { result = r; });
    sheet.ui().buttonBox->button(QDialogButtonBox::Cancel)->click();
    EXPECT_EQ(result, QDialog::Rejected);
}

TEST_F(SettingsWidgetTest, RecorderRefusesATakenShortcut) {
    // The same value that Alt+Tab records, as the ShortcutCtrlAltDel check below shows. It has to
    // be stored before the window is used, so that the shortcut is already taken.
    defaults_->setObject("ShortcutCommandTab", TVOShortcut{48, 1u << 19}.toValue());
    TVOPreferencesWindow::Options options;
    options.desktop = TVODesktopIntegration("/opt/tevalo/Tevalo");
    options.useStore = false;
    // The presenter collects alerts instead of showing them, so a refusal can be counted and does
    // not block the test.
    options.presenter = &presenter_;
    TVOPreferencesWindow window(*defaults_, options);
    window.show();
    EXPECT_EQ(window.height(), 300);
    EXPECT_EQ(window.windowTitle(), "General");
    saveShot(window, "preferences-general");
    window.showPane(3);
    EXPECT_EQ(window.height(), 480);
    EXPECT_EQ(window.windowTitle(), "Shortcuts");

    auto* spotlight = window.recorder("ShortcutSpotlight");
    ASSERT_TRUE(spotlight);
    // A recorder takes keys only between beginRecording and the end of the recording. The refused
    // shortcut raises one alert and leaves both the control and the defaults without a value.
    spotlight->beginRecording();
    QTest::keyClick(spotlight, Qt::Key_Tab, Qt::AltModifier);
    EXPECT_EQ(presenter_.pendingAlerts().size(), 1u);
    EXPECT_FALSE(spotlight->objectValue());
    spotlight->endRecording();
    EXPECT_TRUE(defaults_->object("ShortcutSpotlight").isNull());

    // The same keys are accepted here, so ShortcutCtrlAltDel may share a shortcut with
    // ShortcutCommandTab while ShortcutSpotlight may not. An accepted shortcut ends the recording
    // by itself and is written to the defaults.
    auto* ctrlAltDel = window.recorder("ShortcutCtrlAltDel");
    ctrlAltDel->beginRecording();
    QTest::keyClick(ctrlAltDel, Qt::Key_Tab, Qt::AltModifier);
    EXPECT_FALSE(ctrlAltDel->isRecording());
    EXPECT_EQ(TVOShortcut::fromValue(defaults_->object("ShortcutCtrlAltDel")),
              (TVOShortcut{48, 1u << 19}));

    // F5 alone is a shortcut; a letter alone is not.
    auto* backslash = window.recorder("ShortcutBackslash");
    backslash->beginRecording();
    // A refused letter leaves the recorder recording, so F5 can follow without a new
    // beginRecording. It is stored with modifiers 0.
    QTest::keyClick(backslash, Qt::Key_A);
    EXPECT_TRUE(backslash->isRecording());
    QTest::keyClick(backslash, Qt::Key_F5);
    EXPECT_EQ(backslash->objectValue(), (TVOShortcut{96, 0}));
    saveShot(window, "preferences-shortcuts");
}

TEST_F(SettingsWidgetTest, WelcomePagesMoveOnAClickAndTheLastOneCloses) {
    TVOWelcomeToTevaloWindowController::Services services;
    services.signedIn = [] { return false; };
    services.iCloudIsAvailable = [] { return false; };
    TVOWelcomeToTevaloWindow window(*defaults_, services);
    window.show();
    // Neither signed in nor with iCloud available, the window does not offer the sync choice.
    EXPECT_FALSE(window.ui().syncICloud->isVisibleTo(&window));
    saveShot(window, "welcome-0");
    // Four clicks lead from page 0 to page 4, and one more on that last page closes the window.
    // The current widget is fetched anew each time because the previous page is hidden after its
    // click.
    for (int page = 1; page < 5; ++page) {
        QTest::mouseClick(window.ui().pageController->currentWidget(), Qt::LeftButton);
        EXPECT_EQ(window.ui().pageController->currentIndex(), page);
        EXPECT_EQ(window.ui().pageControl->selectedIndex(), page);
    }
    saveShot(window, "welcome-4");
    QTest::mouseClick(window.ui().pageController->currentWidget(), Qt::LeftButton);
    EXPECT_FALSE(window.isVisible());
}

namespace {
// The left and right ends of what is drawn (differs from the background) inside `area`.
std::optional<std::pair<int, int>> inkSpan(const QImage& image, const QRect& area) {
    // Takes the pixel near the top left corner as the background, so nothing may be drawn there.
    const QColor background = image.pixelColor(2, 2);
    // Start values that any hit replaces: the first column with ink becomes both left and right.
    // If right is still -1 at the end, the area was empty.
    int left = INT_MAX, right = -1;
    // QRect's bottom and right are inclusive, hence the <=. Clamping to the image keeps pixelColor
    // within its range when a child reaches past the edge.
    for (int y = std::max(area.top(), 0); y <= std::min(area.bottom(), image.height() - 1); ++y)
        for (int x = std::max(area.left(), 0); x <= std::min(area.right(), image.width() - 1);
             ++x) {
            const QColor c = image.pixelColor(x, y);
            // Adds up the differences of the three channels, so that faint smoothing at the edges
            // of letters doesn't count. On white, a grey of 235 gives exactly 60 and is ignored;
            // 234 gives 63 and counts.
            if (std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
                    std::abs(c.blue() - background.blue()) >
                60) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
    if (right < 0) return std::nullopt;
    return std::make_pair(left, right);
}
}  // namespace

TEST_F(SettingsWidgetTest, WelcomePageTextIsCentred) {
    TVOWelcomeToTevaloWindowController::Services services;
    services.signedIn = [] { return false; };
    services.iCloudIsAvailable = [] { return false; };
    TVOWelcomeToTevaloWindow window(*defaults_, services);
    window.resize(560, 400);
    window.show();
    auto& ui = window.ui();
    for (int page = 0; page < 5; ++page) {
        ui.pageController->setCurrentIndex(page);
        QWidget* current = ui.pageController->currentWidget();
        // Lets pending layout and show events take effect, so that the picture and the children's
        // geometry agree.
        QApplication::processEvents();
        const QImage image = current->grab().toImage();
        image.save(QString(TEVALO_SCREENSHOT_DIR) + "/welcome-page-" + QString::number(page) +
                   ".png");
        const double middle = image.width() / 2.0;
        int blocks = 0;
        // Only direct children, because geometry() is relative to the parent: a deeper widget's
        // rectangle would not match the coordinates of this image.
        for (QWidget* child :
             current->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (!child->isVisibleTo(current)) continue;
            // Measures the drawn ink and not the widget's rectangle, since a label as wide as the
            // page would be centred even with its text at the left. In an image 560 wide, ink from
            // 100 to 459 has its middle at 279.5, against 280.
            const auto span = inkSpan(image, child->geometry());
            if (!span) continue;
            ++blocks;
            // Each line of text, link and the block of choices sits in the middle.
            EXPECT_NEAR((span->first + span->second) / 2.0, middle, 5.0)
                << "page " << page << ", " << child->objectName().toStdString();
            // And keeps clear of the window's edges.
            EXPECT_GE(span->first, 40)
                << "page " << page << ", " << child->objectName().toStdString();
        }
        // Without this a page that draws nothing would pass, as the checks above would never run.
        EXPECT_GE(blocks, 2) << "page " << page;
    }
}

TEST_F(SettingsWidgetTest, ShownSheetGrowsAndShrinksToItsHeightsInSteps) {
    auto screen = TVOScreen::newScreen();
    screen->settings()["serverType"] = kTVOServerTypeMacintosh;
    screen->settings()["authType"] = kTVOAuthTypeMacUser;
    TVOScreenSettingsWindow sheet(
        std::make_unique<TVOScreenSettingsWindowController>(*screen, quietServices()));
    sheet.show();
    ASSERT_EQ(sheet.height(), 380);  // shown at once at its first height

    // Pairs of tab index and expected height. From 380 the sheet first shrinks to 360 and then
    // grows back, so both directions are covered.
    const std::vector<std::pair<int, int>> steps = {{2, 360}, {0, 380}};
    for (const auto& [tab, height] : steps) {
        const int from = sheet.height();
        sheet.ui().tabView->setCurrentIndex(tab);
        // The target is set as soon as the tab changes, while the real height still has its old
        // value and follows only as events are processed.
        EXPECT_EQ(sheet.targetHeight(), height);
        EXPECT_TRUE(sheet.isResizing());
        EXPECT_EQ(sheet.height(), from) << "no jump";
        // Collects the distinct heights met on the way. A set of 380, 370 and 360 shows a gradual
        // change; 380 and 360 alone would be a jump and fails the last check.
        std::set<int> seen;
        // qWaitFor processes events between calls of the condition, which lets the animation run.
        // It gives up after 5 s.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                seen.insert(sheet.height());
                return !sheet.isResizing();
            },
            5000));
        EXPECT_EQ(sheet.height(), height);
        // Heights between the two on the way.
        EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                                [&, to = height](int h) { return h != from && h != to; }))
            << "from " << from << " to " << height;
    }
}

}  // namespace settings_widget_tests
