// The presenter port: the Qt presenter opens window-modal alerts and sheets without a
// nested event loop and answers 1000 + the button's index, -1002 and -1001; the fake
// answers what the test tells it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <optional>

#include "TVOFakePresenter.h"
#include "app/Shell/TVOHelp.h"
#include "app/Shell/TVOQtPresenter.h"
#include "tests/support/PeerReadyLimit.h"

namespace {

// Opens real alerts and sheets over a shown window, finds them again among the application's
// widgets, ends them by code and compares the number the callback received. Because the presenter
// returns while the alert is still showing, each test can look at the box first and answer it
// afterwards. The callbacks write into locals of the test, so an alert has to be answered or gone
// before those locals are. The fake presenter's tests need no window: they reach it through
// TVOPresenter::standard() and answer what it has kept.
QMessageBox* openAlertBox(QWidget* window) {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) return box;
    // Covers a box that hangs below the window without being listed as a top-level widget;
    // invisible boxes are passed over in both searches, so one that was already answered is not
    // found again.
    for (QMessageBox* box : window->findChildren<QMessageBox*>())
        if (box->isVisible()) return box;
    return nullptr;
}

// The text must match exactly, and null comes back when no button has it.
QPushButton* buttonTitled(QMessageBox* box, const QString& title) {
    for (QAbstractButton* button : box->buttons())
        if (button->text() == title) return qobject_cast<QPushButton*>(button);
    return nullptr;
}

}  // namespace

class QtPresenterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        window.resize(400, 300);
        window.show();
        // Alerts and sheets are shown over this window, so it has to be on screen before a test
        // body starts.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(
            &window, static_cast<int>(testsupport::kPeerReadyLimit.count())));
    }
    // Declared before the presenter and therefore destroyed after it.
    QMainWindow window;
    TVOQtPresenter presenter;
};

TEST_F(QtPresenterTest, AlertButtonsAnswerInTheOrderTheyWereAdded) {
    // A fresh alert for every button, as one click ends it: index 0 must answer 1000, index 1
    // gives 1001 and index 2 gives 1002.
    for (int index = 0; index < 3; ++index) {
        std::optional<int> answer;
        TVOAlertSpec alertSpec;
        alertSpec.messageText = "Connection lost";
        alertSpec.buttons = {"Reconnect", "Close", "Settings"};
        presenter.alert(alertSpec, &window, [&](int code, bool) { answer = code; });
        // open(), not exec(): we are back here with the alert showing.
        QMessageBox* box = openAlertBox(&window);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->windowModality(), Qt::WindowModal);
        EXPECT_EQ(box->text(), "Connection lost");
        EXPECT_EQ(box->defaultButton(), buttonTitled(box, "Reconnect"));
        // Still empty here, which shows that alert() returned without waiting for an answer.
        EXPECT_FALSE(answer);
        buttonTitled(box, alertSpec.buttons[index])->click();
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, 1000 + index);
        // Lets posted events run, deferred deletions among them, before the next alert opens.
        QTest::qWait(0);
    }
}

TEST_F(QtPresenterTest, AnAlertWithoutButtonsHasOneOkButtonAndItsSuppressionBoxAnswers) {
    std::optional<int> answer;
    bool suppression = false;
    TVOAlertSpec alertSpec;
    alertSpec.messageText = "Move to your applications folder?";
    alertSpec.suppressionButtonTitle = "Do not ask again";
    presenter.alert(alertSpec, &window, [&](int code, bool on) {
        answer = code;
        suppression = on;
    });
    QMessageBox* box = openAlertBox(&window);
    ASSERT_NE(box, nullptr);
    // The list of buttons was left empty, so the single button is the presenter's own, and it
    // answers like the first button of a list.
    ASSERT_EQ(box->buttons().size(), 1);
    ASSERT_NE(box->checkBox(), nullptr);
    box->checkBox()->setChecked(true);
    box->buttons().front()->click();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, kAlertFirstButtonReturn);
    EXPECT_TRUE(suppression);
}

TEST_F(QtPresenterTest, SheetsAnswerOkCancelOrTheirOwnCodeOnceAfterClosing) {
    struct Case {
        int doneWith;
        int expected;
    };
    // Qt's own results are translated: Accepted, which is 1, becomes Ok, and Rejected, which is 0,
    // becomes Cancel. Other numbers pass unchanged, so a dialog may end with 1002 or with a sheet
    // code directly.
    for (const Case& c :
         {Case{QDialog::Accepted, SheetCode::Ok}, Case{QDialog::Rejected, SheetCode::Cancel},
          Case{1002, 1002}, Case{SheetCode::Ok, SheetCode::Ok}}) {
        auto* dialog = new QDialog;
        int calls = 0;
        int code = 0;
        // Starts as true so that the check below fails if the callback is not run or runs while
        // the dialog is still showing.
        bool visibleInCallback = true;
        // The fixture sets no central widget, so the window itself is passed. Either way the
        // sheet's parent must be the top-level window.
        presenter.beginSheet(dialog, window.centralWidget() ? window.centralWidget() : &window,
                             [&](int returned) {
                                 ++calls;
                                 code = returned;
                                 visibleInCallback = dialog->isVisible();
                             });
        EXPECT_EQ(dialog->parentWidget(), &window);
        EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
        EXPECT_TRUE(dialog->isVisible());
        dialog->done(c.doneWith);
        dialog->done(c.doneWith);  // a second end is not a second answer
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(code, c.expected);
        EXPECT_FALSE(visibleInCallback);
        // The presenter leaves the dialog alive after it has ended, and the test that made it
        // deletes it.
        delete dialog;
    }
}

TEST(FakePresenter, KeepsAlertsAndSheetsUntilTheTestAnswersThem) {
    TVOFakePresenter fake;
    // Constructing the fake is enough to install it as the standard presenter; nothing else has to
    // be called.
    EXPECT_EQ(&TVOPresenter::standard(), &fake);
    std::vector<int> answers;
    TVOAlertSpec first;
    first.messageText = "first";
    TVOAlertSpec second;
    second.messageText = "second";
    TVOPresenter::standard().alert(first, nullptr,
                                   [&](int code, bool) { answers.push_back(code); });
    TVOPresenter::standard().alert(second, nullptr,
                                   [&](int code, bool) { answers.push_back(code); });
    ASSERT_EQ(fake.pendingAlerts().size(), 2u);
    EXPECT_EQ(fake.pendingAlerts().front().alertSpec.messageText, "first");
    EXPECT_TRUE(fake.answerAlert(1001));
    EXPECT_TRUE(fake.answerAlert(1000));
    // Both alerts have been answered by now, so a third answer finds nothing pending and reports
    // false.
    EXPECT_FALSE(fake.answerAlert(1000));
    EXPECT_EQ(answers, (std::vector<int>{1001, 1000}));

    QDialog dialog;
    std::vector<int> sheetAnswers;
    fake.beginSheet(&dialog, nullptr, [&](int code) { sheetAnswers.push_back(code); });
    // The fake records the sheet without showing it, yet the dialog's own accept() below still
    // ends it and reaches the callback.
    EXPECT_FALSE(dialog.isVisible());
    ASSERT_EQ(fake.openSheets().size(), 1u);
    dialog.accept();  // as a click on the sheet's own OK button would
    EXPECT_TRUE(fake.openSheets().empty());
    // The same dialog can be used for a second sheet because the first one has ended.
    fake.beginSheet(&dialog, nullptr, [&](int code) { sheetAnswers.push_back(code); });
    EXPECT_TRUE(fake.answerSheet(SheetCode::Cancel));
    EXPECT_EQ(sheetAnswers, (std::vector<int>{SheetCode::Ok, SheetCode::Cancel}));
    // Counts the sheets begun, not the open ones: both have ended by now.
    EXPECT_EQ(fake.sheetCount(), 2u);

    // A modal alert has to return its answer at once, so the answer is set beforehand instead of
    // being given later through answerAlert.
    fake.modalAnswer = 1001;
    EXPECT_EQ(TVOPresenter::standard().runModalAlert(first), 1001);
    EXPECT_EQ(fake.modalAlerts.size(), 1u);
}

TEST(FakePresenter, RestoresTheQtPresenterWhenItGoes) {
    { TVOFakePresenter fake; }
    // A dynamic_cast of a pointer gives null for another type, so this checks which presenter is
    // installed and not merely that there is one.
    EXPECT_NE(dynamic_cast<TVOQtPresenter*>(&TVOPresenter::standard()), nullptr);
}

TEST_F(QtPresenterTest, HelpButtonOpensTheAlertsPageAndLeavesTheAlertOpen) {
    std::vector<std::pair<std::optional<std::string>, QWidget*>> shown;
    // The handler is shared by the whole program and refers to a local of this test, so it is
    // taken away again at the end.
    TVOSetHelpPageHandler([&](const std::optional<std::string>& page, QWidget* near) {
        shown.emplace_back(page, near);
    });
    std::optional<int> answer;
    TVOAlertSpec alertSpec;
    alertSpec.messageText = "Authentication failed";
    alertSpec.buttons = {"Retry", "Cancel"};
    alertSpec.helpAnchor = "troubleshooting#vnc-auth";
    presenter.alert(alertSpec, &window, [&](int code, bool) { answer = code; });
    QMessageBox* box = openAlertBox(&window);
    ASSERT_NE(box, nullptr);
    QAbstractButton* help = box->button(QMessageBox::Help);
    ASSERT_NE(help, nullptr);
    QTest::mouseClick(help, Qt::LeftButton);
    QApplication::processEvents();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first, "troubleshooting#vnc-auth");
    // The box itself is passed as the nearby widget, not the window the alert belongs to.
    EXPECT_EQ(shown[0].second, box);
    EXPECT_TRUE(box->isVisible());
    EXPECT_FALSE(answer);
    // The alert's own buttons still answer as before.
    QTest::mouseClick(buttonTitled(box, "Cancel"), Qt::LeftButton);
    QApplication::processEvents();
    ASSERT_TRUE(answer.has_value());
    // Cancel is second in the list and answers 1001; the extra help button does not shift the
    // numbering.
    EXPECT_EQ(*answer, kAlertFirstButtonReturn + 1);

    // No anchor, no help button.
    alertSpec.helpAnchor.clear();
    // Builds the box without opening it. The window is its parent, but the unique_ptr deletes it
    // first, and Qt then drops it from the parent's children.
    std::unique_ptr<QMessageBox> plain(TVOQtPresenter::makeAlertBox(alertSpec, &window));
    EXPECT_EQ(plain->button(QMessageBox::Help), nullptr);
    EXPECT_EQ(plain->buttons().size(), 2);
    // Without this the handler would keep a reference to the list that ends with this test.
    TVOSetHelpPageHandler(nullptr);
}
