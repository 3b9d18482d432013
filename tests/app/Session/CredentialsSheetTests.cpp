// The credentials sheet offscreen: its rows and height per request, the Continue rule as
// the user types, and the codes it ends with.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <vector>

#include "app/Session/TVOAuthenticationWindow.h"
#include "tests/app/Session/WidgetTestSupport.h"

namespace tevalo::test {
namespace {

class CredentialsSheetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        parent_.resize(800, 600);
        parent_.show();
        sheet_ = new TVOAuthenticationWindow(&parent_);
    }

    // The session window's order: reset, rows, details, then the sheet.
    void request(bool username, bool password) {
        sheet_->reset();
        sheet_->setRequiresUsername(username);
        sheet_->setRequiresPassword(password);
        sheet_->setDetailsString("Enter the password of the screen “Office”.");
        sheet_->beginSheet([this](int code) { codes_.push_back(code); });
        ASSERT_TRUE(sheet_->isVisible());
    }

    QMainWindow parent_;
    TVOAuthenticationWindow* sheet_ = nullptr;  // owned by parent_
    std::vector<int> codes_;
};

TEST_F(CredentialsSheetTest, OpensWindowModalWithoutBlocking) {
    request(false, true);
    EXPECT_EQ(sheet_->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet_->parentWidget(), &parent_);
    EXPECT_TRUE(codes_.empty());
}

TEST_F(CredentialsSheetTest, PasswordOnlyShowsTheBareFieldInTheShortSheet) {
    request(false, true);
    EXPECT_FALSE(sheet_->username()->isVisible());
    EXPECT_FALSE(sheet_->usernameLabel()->isVisible());
    EXPECT_FALSE(sheet_->passwordLabel()->isVisible());
    EXPECT_TRUE(sheet_->password()->isVisible());
    EXPECT_EQ(sheet_->height(), 186);
    EXPECT_TRUE(sheet_->continueButton()->isEnabled());
    EXPECT_EQ(sheet_->password()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(sheet_->password()->placeholderText(), "Ask if required");
    grabWidget(*sheet_, "credentials-password-only");
}

TEST_F(CredentialsSheetTest, UserNameRequestShowsBothRowsAndWaitsForAName) {
    request(true, false);  // still asks for the password
    EXPECT_TRUE(sheet_->username()->isVisible());
    EXPECT_TRUE(sheet_->usernameLabel()->isVisible());
    EXPECT_TRUE(sheet_->passwordLabel()->isVisible());
    EXPECT_TRUE(sheet_->password()->isVisible());
    EXPECT_EQ(sheet_->height(), static_cast<int>(sheet_->normalHeight()));
    EXPECT_GT(sheet_->normalHeight(), 186);
    EXPECT_FALSE(sheet_->continueButton()->isEnabled());

    sheet_->resize(sheet_->width(), 300);  // the user's size survives typing
    QTest::keyClicks(sheet_->username(), "a");
    EXPECT_TRUE(sheet_->continueButton()->isEnabled());
    EXPECT_EQ(sheet_->height(), 300);
    QTest::keyClick(sheet_->username(), Qt::Key_Backspace);
    EXPECT_FALSE(sheet_->continueButton()->isEnabled());
    grabWidget(*sheet_, "credentials-user-and-password");
}

TEST_F(CredentialsSheetTest, ContinueEndsWithTheTypedValues) {
    request(true, true);
    QTest::keyClicks(sheet_->username(), "ann");
    QTest::keyClicks(sheet_->password(), "s3cret ");
    sheet_->password()->insert("ü");  // typed through an input method
    sheet_->saveCredentialsButton()->setChecked(true);
    QSignalSpy finished(sheet_, &QDialog::finished);  // what a sheet presenter listens to
    QTest::mouseClick(sheet_->continueButton(), Qt::LeftButton);
    EXPECT_EQ(codes_, std::vector<int>{-1002});
    ASSERT_EQ(finished.size(), 1);
    EXPECT_EQ(finished[0][0].toInt(), -1002);
    EXPECT_FALSE(sheet_->isVisible());
    EXPECT_EQ(sheet_->result(), -1002);
    EXPECT_EQ(sheet_->authUsername(), "ann");
    EXPECT_EQ(sheet_->authPassword(), "s3cret ü");
    EXPECT_TRUE(sheet_->shouldSaveCredentials());
}

TEST_F(CredentialsSheetTest, ReturnWithoutTheRequiredNameDoesNotEndTheSheet) {
    request(true, true);
    QTest::keyClick(sheet_->password(), Qt::Key_Return);
    sheet_->authenticate();
    EXPECT_TRUE(codes_.empty());
    EXPECT_TRUE(sheet_->isVisible());
    QTest::keyClicks(sheet_->username(), "b");
    QTest::keyClick(sheet_->password(), Qt::Key_Return);
    EXPECT_EQ(codes_, std::vector<int>{-1002});
}

TEST_F(CredentialsSheetTest, EveryWayOutButContinueCancels) {
    const std::vector<std::function<void(TVOAuthenticationWindow&)>> ways = {
        [](TVOAuthenticationWindow& s) { QTest::mouseClick(s.cancelButton(), Qt::LeftButton); },
        [](TVOAuthenticationWindow& s) { QTest::keyClick(&s, Qt::Key_Escape); },
        [](TVOAuthenticationWindow& s) { s.close(); },
    };
    for (size_t i = 0; i < ways.size(); ++i) {
        codes_.clear();
        request(false, true);
        QSignalSpy finished(sheet_, &QDialog::finished);
        ways[i](*sheet_);
        EXPECT_EQ(codes_, std::vector<int>{-1001}) << "way " << i;
        ASSERT_EQ(finished.size(), 1) << "way " << i;
        EXPECT_EQ(finished[0][0].toInt(), -1001) << "way " << i;
        EXPECT_FALSE(sheet_->isVisible()) << "way " << i;
    }
    // Ended once: a second cancel reports nothing.
    sheet_->cancel();
    EXPECT_EQ(codes_, std::vector<int>{-1001});
}

TEST_F(CredentialsSheetTest, ResetClearsWhatTheLastRequestLeft) {
    request(true, true);
    QTest::keyClicks(sheet_->username(), "ann");
    QTest::keyClicks(sheet_->password(), "x");
    sheet_->saveCredentialsButton()->setChecked(true);
    sheet_->cancel();

    request(false, true);
    EXPECT_FALSE(sheet_->saveCredentialsButton()->isChecked());
    EXPECT_FALSE(sheet_->shouldSaveCredentials());
    EXPECT_TRUE(sheet_->username()->text().isEmpty());
    EXPECT_TRUE(sheet_->password()->text().isEmpty());
    EXPECT_EQ(sheet_->authPassword(), "");
    EXPECT_EQ(sheet_->height(), 186);
}

TEST_F(CredentialsSheetTest, RemoteTextsShowAsTheyAre) {
    const QString remote = "<b>Desk</b> &amp; <img src=x> 100%";
    sheet_->setDetailsString(remote);
    sheet_->setMessageString(remote);
    EXPECT_EQ(sheet_->details()->text(), remote);
    EXPECT_EQ(sheet_->details()->textFormat(), Qt::PlainText);
    EXPECT_EQ(sheet_->message()->textFormat(), Qt::PlainText);
}

}  // namespace
}  // namespace tevalo::test
