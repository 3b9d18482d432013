// The rules of the credentials sheet and of the connecting placeholder, without widgets.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include "app/Session/TVOAuthenticationWindowController.h"
#include "app/Session/TVOPlaceholderScreenshotController.h"

namespace {

// The height given to every sheet and expected back as its full height. The short sheet for a
// password alone is 186, which is 54 less, so the literal 186.0 values below must move with this
// constant.
constexpr double kNormalHeight = 240.0;

// ---- Credentials sheet ----

struct RowsCase {
    // The first two fields are the request passed to the setters; the rest are the expected
    // results. The last one is the state of Continue before anything has been typed.
    bool requiresUsername;
    bool requiresPassword;
    bool usernameRow;
    bool passwordLabel;
    bool passwordField;
    double height;
    bool continueWhileEmpty;
};

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of RowsCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const RowsCase& c, std::ostream* os) {
    *os << "username " << c.requiresUsername << ", password " << c.requiresPassword;
}

class CredentialsRows : public ::testing::TestWithParam<RowsCase> {};

TEST_P(CredentialsRows, ShowTheAskedRowsAtTheirHeight) {
    const RowsCase& c = GetParam();
    TVOAuthenticationWindowController sheet(kNormalHeight);
    sheet.reset();
    sheet.setRequiresUsername(c.requiresUsername);
    // The password setter runs after the user-name setter, so the case {true, false} shows that a
    // false here does not take away the password field that the user name brings with it.
    sheet.setRequiresPassword(c.requiresPassword);
    EXPECT_EQ(sheet.usernameRowVisible(), c.usernameRow);
    EXPECT_EQ(sheet.passwordLabelVisible(), c.passwordLabel);
    EXPECT_EQ(sheet.passwordFieldVisible(), c.passwordField);
    // Exact comparison of doubles works here because 240 and 186 are whole numbers, represented
    // without rounding.
    EXPECT_EQ(sheet.contentHeight(), c.height);
    EXPECT_EQ(sheet.continueEnabled(), c.continueWhileEmpty);
}

// The values are positional, in the field order of RowsCase. GoogleTest numbers the cases from 0
// in this order, so a new case put at the end leaves the existing test names alone.
INSTANTIATE_TEST_SUITE_P(
    Requests, CredentialsRows,
    ::testing::Values(
        // A password alone: no label, the short sheet, Continue with an empty password.
        RowsCase{false, true, false, false, true, 186.0, true},
        // Both rows at the full height; Continue waits for a user name.
        RowsCase{true, true, true, true, true, kNormalHeight, false},
        // A user name always comes with a password.
        RowsCase{true, false, true, true, true, kNormalHeight, false},
        // Nothing asked: no rows, the full height.
        RowsCase{false, false, false, false, false, kNormalHeight, true}));

TEST(CredentialsSheet, ContinueNeedsOneCharacterOfUserName) {
    TVOAuthenticationWindowController sheet(kNormalHeight);
    sheet.setRequiresUsername(true);
    sheet.setRequiresPassword(true);
    EXPECT_FALSE(sheet.continueEnabled());
    sheet.setUsername("a");
    EXPECT_TRUE(sheet.continueEnabled());
    // Clearing the name has to disable Continue again: the state follows the current text, not the
    // fact that something was once typed.
    sheet.setUsername("");
    EXPECT_FALSE(sheet.continueEnabled());
}

TEST(CredentialsSheet, ResetForgetsTheLastRequest) {
    TVOAuthenticationWindowController sheet(kNormalHeight);
    sheet.setRequiresUsername(true);
    // Each entry gets a value other than its empty or false state first, otherwise the checks
    // after reset() could pass without reset() doing anything.
    sheet.setUsername("ann");
    sheet.setPassword("secret");
    sheet.setShouldSaveCredentials(true);
    sheet.reset();
    EXPECT_EQ(sheet.authUsername(), "");
    EXPECT_EQ(sheet.authPassword(), "");
    EXPECT_FALSE(sheet.shouldSaveCredentials());
    EXPECT_FALSE(sheet.continueEnabled());  // the user-name rule still holds
}

// The requirements outlive reset(), so it is setRequiresUsername(false) that removes the row. The
// height drops from 240 to 186, and Continue is enabled although no name was typed.
TEST(CredentialsSheet, ARequestWithoutUserNameAfterOneWithItShrinks) {
    TVOAuthenticationWindowController sheet(kNormalHeight);
    sheet.setRequiresUsername(true);
    sheet.setRequiresPassword(true);
    sheet.reset();
    sheet.setRequiresUsername(false);
    sheet.setRequiresPassword(true);
    EXPECT_FALSE(sheet.usernameRowVisible());
    EXPECT_FALSE(sheet.passwordLabelVisible());
    EXPECT_EQ(sheet.contentHeight(), 186.0);
    EXPECT_TRUE(sheet.continueEnabled());
}

// ---- Connecting placeholder ----

using Placeholder = TVOPlaceholderScreenshotController;

TEST(PlaceholderState, ANewAttemptInAWindowShowsTheSmallIndicator) {
    Placeholder placeholder;
    // Progress is made determinate first, so the indeterminate state checked below has to come
    // from setScreenshot() and not from a new object.
    placeholder.setProgressValue(3, 10, false);
    placeholder.setScreenshot(true, 1, false);
    EXPECT_FALSE(placeholder.screenshotHidden());
    EXPECT_TRUE(placeholder.screenshotScales());
    EXPECT_EQ(placeholder.osType(), 1u);
    EXPECT_TRUE(placeholder.progress().indeterminate);
    EXPECT_TRUE(placeholder.progress().animating);
    EXPECT_FALSE(placeholder.progress().hidden);
    EXPECT_TRUE(placeholder.spinnerHidden());
    EXPECT_FALSE(placeholder.spinnerAnimating());
    EXPECT_TRUE(placeholder.statusTextHidden());
}

TEST(PlaceholderState, InFullScreenTheSpinnerAndStatusReplaceTheIndicator) {
    Placeholder placeholder;
    // The last argument says whether the window is in full screen. It hides the screenshot and the
    // indicator and shows the spinner and the status text; in the window test above the same call
    // with false gives the opposite.
    placeholder.setScreenshot(false, 4, true);
    EXPECT_TRUE(placeholder.screenshotHidden());
    EXPECT_FALSE(placeholder.screenshotScales());
    EXPECT_TRUE(placeholder.progress().hidden);
    EXPECT_FALSE(placeholder.spinnerHidden());
    EXPECT_TRUE(placeholder.spinnerAnimating());
    EXPECT_FALSE(placeholder.statusTextHidden());
    // Progress keeps them so while still in full screen.
    placeholder.setProgressValue(2, 5, true);
    EXPECT_FALSE(placeholder.spinnerHidden());
    EXPECT_FALSE(placeholder.statusTextHidden());
    EXPECT_TRUE(placeholder.progress().hidden);
}

TEST(PlaceholderState, ProgressBecomesDeterminateFromOneToTheFirstMaximum) {
    Placeholder placeholder;
    placeholder.setScreenshot(false, 1, false);
    // Leaving the indeterminate state sets the whole range: minimum 1, maximum 10, value 3. The
    // later call with 5 of 20 finds it determinate and keeps 10 as the maximum.
    placeholder.setProgressValue(3, 10, false);
    EXPECT_FALSE(placeholder.progress().indeterminate);
    EXPECT_EQ(placeholder.progress().minimum, 1.0);
    EXPECT_EQ(placeholder.progress().maximum, 10.0);
    EXPECT_EQ(placeholder.progress().value, 3.0);
    // Already determinate: only the value moves.
    placeholder.setProgressValue(5, 20, false);
    EXPECT_EQ(placeholder.progress().maximum, 10.0);
    EXPECT_EQ(placeholder.progress().value, 5.0);
}

TEST(PlaceholderState, MinusOneInEitherPlaceMakesProgressIndeterminate) {
    // The first element names std::pair so that the bare braces after it can convert to the same
    // type. A -1 as value, as maximum or as both must give the same result.
    for (const auto& [value, max] : {std::pair{-1.0, -1.0}, {-1.0, 10.0}, {4.0, -1.0}}) {
        Placeholder placeholder;
        placeholder.setProgressValue(3, 10, false);
        placeholder.setAlphaValue(0.0);  // stops the animation first
        placeholder.setProgressValue(value, max, false);
        EXPECT_TRUE(placeholder.progress().indeterminate) << value << ", " << max;
        // Alpha 0 had stopped the animation, so this shows that setProgressValue() starts it
        // again.
        EXPECT_TRUE(placeholder.progress().animating) << value << ", " << max;
    }
}

TEST(PlaceholderState, HalfFadedChangesNothingFullyFadedStopsEverything) {
    Placeholder placeholder;
    // Starting in full screen means the spinner runs and the status text is visible, which gives
    // the full fade something to stop.
    placeholder.setScreenshot(false, 3, true);
    // A copy by value, so it keeps the state from before the fade while the original changes.
    const Placeholder before = placeholder;
    placeholder.setAlphaValue(0.5);
    EXPECT_EQ(placeholder.spinnerHidden(), before.spinnerHidden());
    EXPECT_EQ(placeholder.spinnerAnimating(), before.spinnerAnimating());
    EXPECT_EQ(placeholder.statusTextHidden(), before.statusTextHidden());
    EXPECT_EQ(placeholder.progress().animating, before.progress().animating);

    placeholder.setAlphaValue(0.0);
    EXPECT_FALSE(placeholder.progress().animating);
    EXPECT_FALSE(placeholder.spinnerAnimating());
    EXPECT_TRUE(placeholder.spinnerHidden());
    EXPECT_TRUE(placeholder.statusTextHidden());
}

TEST(PlaceholderLayout, SpinnerCentredStatusThirtyPointsBelowIt) {
    // The spinner is 240 on a side: (800 - 240) / 2 = 280 and (600 - 240) / 2 = 180. In a view
    // smaller than that the position goes negative and is not clamped: (200 - 240) / 2 = -20 and
    // (100 - 240) / 2 = -70.
    EXPECT_EQ(Placeholder::spinnerPosition(QSizeF(800, 600)), QPointF(280, 180));
    EXPECT_EQ(Placeholder::statusTextTop(QSizeF(800, 600)), 180 + 240 + 30);
    EXPECT_EQ(Placeholder::spinnerPosition(QSizeF(200, 100)), QPointF(-20, -70));
}

struct FitCase {
    QSizeF picture;
    QRectF bounds;
    QRectF fitted;
};

class PlaceholderFit : public ::testing::TestWithParam<FitCase> {};

TEST_P(PlaceholderFit, LargestCentredIntegralRectOfThePicturesRatio) {
    EXPECT_EQ(Placeholder::fittedRect(GetParam().picture, GetParam().bounds), GetParam().fitted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlaceholderFit,
    ::testing::Values(
        // Wider than the bounds: full width, centred vertically, grown to whole pixels.
        FitCase{{500, 312}, {0, 0, 400, 400}, {0, 75, 400, 250}},
        // Taller: full height, centred horizontally.
        FitCase{{100, 200}, {0, 0, 400, 400}, {100, 0, 200, 400}},
        // The same ratio fills the bounds.
        FitCase{{640, 400}, {0, 0, 640, 400}, {0, 0, 640, 400}},
        FitCase{{320, 200}, {10, 20, 640, 400}, {10, 20, 640, 400}},
        // Nothing to fit into, or nothing to fit.
        FitCase{{500, 312}, {0, 0, 0, 300}, {}}, FitCase{{0, 312}, {0, 0, 400, 300}, {}}));

QColor pixel(const QImage& image, int x, int y) {
    return image.pixelColor(x, y);
}

// Colour channels may differ by the tolerance, to absorb rounding in the painted gradient; alpha
// must match exactly.
bool near(const QColor& a, const QColor& b, int tolerance = 2) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance && a.alpha() == b.alpha();
}

// In 8-bit channels the gradient runs from about (77, 193, 255) to (65, 174, 252). Green changes
// most, by 19 levels, which over 200 rows is about 0.1 a row, so the first and last rows lie well
// within the tolerance of near().
const QColor kGradientTop = QColor::fromRgbF(0.302f, 0.757f, 1.0f);
const QColor kGradientBottom = QColor::fromRgbF(0.255f, 0.682f, 0.988f);

TEST(PlaceholderPicture, EmptySizeGivesNoPicture) {
    // One empty dimension is enough to give a null image, and negative sizes are treated the same
    // way.
    EXPECT_TRUE(Placeholder::defaultScreenshotForOSType(1, QSize(0, 10)).isNull());
    EXPECT_TRUE(Placeholder::defaultScreenshotForOSType(1, QSize(-5, -5)).isNull());
}

TEST(PlaceholderPicture, AnUnknownSystemGetsTheGradientAlone) {
    const QImage picture = Placeholder::defaultScreenshotForOSType(2, QSize(300, 200));
    ASSERT_EQ(picture.size(), QSize(300, 200));
    for (int x : {0, 150, 299}) {
        EXPECT_TRUE(near(pixel(picture, x, 0), kGradientTop)) << x;
        EXPECT_TRUE(near(pixel(picture, x, 199), kGradientBottom)) << x;
    }
    // Each row is one colour.
    for (int y = 0; y < 200; y += 7) EXPECT_EQ(pixel(picture, 0, y), pixel(picture, 299, y)) << y;
}

TEST(PlaceholderPicture, TheSystemsImageStaysInTheCentredSquare) {
    for (uint32_t type : {1u, 3u, 4u}) {
        for (QSize size : {QSize(500, 312), QSize(300, 400)}) {
            const QImage picture = Placeholder::defaultScreenshotForOSType(type, size);
            // Type 0 serves as the gradient without an image. Both pictures have the same size, so
            // any pixel that differs belongs to the system's image.
            const QImage gradient = Placeholder::defaultScreenshotForOSType(0, size);
            ASSERT_EQ(picture.size(), size);
            // The side follows the height alone: a 500 by 312 picture gives 187.2, with the square
            // starting at (156.4, 62.4); 300 by 400 gives 240, starting at (30, 80).
            const double side = 0.6 * size.height();
            const QRectF square((size.width() - side) / 2, (size.height() - side) / 2, side, side);
            int inside = 0;
            for (int y = 0; y < size.height(); ++y)
                for (int x = 0; x < size.width(); ++x) {
                    if (picture.pixel(x, y) == gradient.pixel(x, y)) continue;
                    // One pixel of slack on each side allows for edges that fall between whole
                    // pixels.
                    EXPECT_TRUE(square.adjusted(-1, -1, 1, 1).contains(QPointF(x, y)))
                        << "type " << type << " at " << x << "," << y;
                    ++inside;
                }
            // Without a lower bound a picture with no image at all would pass the loop above. At
            // least a tenth of the square must differ, about 3504 pixels for 500 by 312.
            EXPECT_GT(inside, side * side / 10) << "type " << type;
        }
    }
}

}  // namespace
