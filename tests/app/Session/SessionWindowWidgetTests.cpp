// The session window's widgets offscreen: titles and placeholder texts, the credentials
// sheet and alerts through the presenter, and closing.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "TVOFakePresenter.h"
#include "app/Localization/TVOLocalizedString.h"
#include "app/Models/TVOScreen.h"
#include "app/Session/TVOAuthenticationWindow.h"
#include "app/Session/TVOConnectionWindow.h"
#include "app/Session/TVODesktopNotifications.h"
#include "app/Session/TVOPlaceholderScreenshotView.h"

namespace {

// Tests the window without a server or a real dialog: a fake presenter takes the sheets and alerts
// the window opens, and the test answers them by code. The presenter is never passed to the
// window, but is created before it and therefore destroyed after it. The delegate here counts
// close notifications and must outlive its window in the same way.
struct ClosingDelegate : TVOConnectionWindowControllerDelegate {
    int closes = 0;
    void windowWillClose(TVOConnectionWindowController&) override { ++closes; }
};

TEST(SessionWindowWidget, StatusGoesToTitleAndPlaceholder) {
    TVOFakePresenter presenter;
    TVOConnectionWindow window;
    platform::Dictionary settings = TVOScreen::defaultSettings();
    // Markup in a name has to come through as plain characters, in the title and in the
    // placeholder alike.
    settings["name"] = "Lab <b>1</b>";
    auto screen = TVOScreen::initWithDictionary(settings);
    window.controller().updateStatusMessageForVncState(1, screen);
    const QString title = window.windowTitle();
    EXPECT_TRUE(title.contains("Lab <b>1</b>")) << title.toStdString();
    EXPECT_EQ(window.placeholderScreenshot()->statusText()->text(), title);
    // The window is never shown, so isVisible() would be false; isVisibleTo asks whether the
    // placeholder would appear along with it.
    EXPECT_TRUE(window.placeholderScreenshot()->isVisibleTo(&window));
}

TEST(SessionWindowWidget, CredentialsSheetGoesThroughThePresenter) {
    TVOFakePresenter presenter;
    TVOConnectionWindow window;
    window.show();
    // Stays empty until the callback runs, which tells a missing answer from an empty one.
    std::optional<TVOCredentialsAnswer> answer;
    window.showCredentialsSheet({"Enter the VNC password of this computer.", false, true},
                                [&](const TVOCredentialsAnswer& a) { answer = a; });
    ASSERT_EQ(presenter.openSheets().size(), 1u);
    TVOAuthenticationWindow* sheet = window.authenticationWindow();
    EXPECT_EQ(presenter.openSheets()[0].dialog, sheet);
    EXPECT_TRUE(window.hasAttachedSheet());
    // Sent straight to the field, so no keyboard focus is needed. The space checks that the
    // password is not trimmed.
    QTest::keyClicks(sheet->password(), "pw 1");
    sheet->saveCredentialsButton()->click();
    ASSERT_TRUE(presenter.answerSheet(TVOAuthenticationWindow::kContinueCode));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->returnCode, SheetCode::Ok);
    EXPECT_EQ(answer->password, "pw 1");
    EXPECT_TRUE(answer->saveCredentials);
    EXPECT_FALSE(window.hasAttachedSheet());
}

TEST(SessionWindowWidget, AlertsHoldTheWindowUntilAnswered) {
    TVOFakePresenter presenter;
    TVOConnectionWindow window;
    int code = 0;
    TVOAlertSpec alertSpec;
    alertSpec.messageText = "Cannot connect";
    alertSpec.buttons = {"Retry", "Cancel"};
    // The code reaches the callback unchanged; 0 would mean it was never called.
    window.showAlert(alertSpec, "troubleshooting#vnc-refused", [&](int c) { code = c; });
    EXPECT_TRUE(window.hasAttachedSheet());
    ASSERT_TRUE(presenter.answerAlert(1001));
    EXPECT_EQ(code, 1001);
    EXPECT_FALSE(window.hasAttachedSheet());
}

TEST(SessionWindowWidget, ClosingWithoutSessionTellsTheLibraryOnce) {
    TVOFakePresenter presenter;
    ClosingDelegate delegate;
    TVOConnectionWindow window;
    window.controller().setDelegate(&delegate);
    window.show();
    EXPECT_TRUE(window.close());
    // A second close through the other route must not notify the delegate again.
    window.closeWindow();
    EXPECT_EQ(delegate.closes, 1);
}

}  // namespace

namespace {

TEST(SessionWindowWidget, NotificationWithoutServerIsLoggedOnly) {
    // No bus at this address: nobody owns the notification service.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tevalo-test-bus");
    // Failure is reported by the return value. The changed bus address stays in force for the rest
    // of the process.
    EXPECT_FALSE(TVODeliverDesktopNotification("Connected", "You are connected to Lab."));
}

}  // namespace
