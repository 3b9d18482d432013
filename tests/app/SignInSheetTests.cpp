// The Tevalo Connect sign-in sheet under QT_QPA_PLATFORM=offscreen, signing in against the
// fake service, and the hyperlink helper it uses.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <optional>

#include "app/Cloud/TQTevaloConnectService.h"
#include "app/Cloud/TVOTevaloConnectWindow.h"
#include "app/Keychain/TVOKeychainStore.h"
#include "app/Utilities/TVOAttributedStringHyperlink.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/app/TevaloConnectFake.h"

namespace tevalo::test {
namespace {

using platform::UserDefaults;

constexpr char kAccount[] = "ann@example.com";
constexpr char kPassword[] = "p&ss=+word ü";
constexpr char kAccountSite[] = "https://account.example.test";

// The one character format over the whole of `document`'s text, or nothing.
std::optional<QTextCharFormat> onlyFormat(const QTextDocument& document, QString* text) {
    // Joins the text of the whole document while checking that each fragment has the format of the
    // one before. An empty document has no fragments, so the result is then nothing too, and
    // callers assert on it before they read the format.
    std::optional<QTextCharFormat> format;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            // Stops at the first fragment that differs, so `text` then holds only what came before
            // it.
            if (format && fragment.charFormat() != *format) return std::nullopt;
            format = fragment.charFormat();
            *text += fragment.text();
        }
    return format;
}

TEST(Hyperlink, LinksTheWholeTextInTheLinkColourWithoutUnderline) {
    const QTextDocumentFragment link =
        hyperlinkFromString("Forgot it?", QUrl("https://example.test/en/forgot page.html?a=b c"));
    QTextDocument document;
    QTextCursor(&document).insertFragment(link);
    QString text;
    const std::optional<QTextCharFormat> format = onlyFormat(document, &text);
    ASSERT_TRUE(format);
    EXPECT_EQ(text, "Forgot it?");
    EXPECT_TRUE(format->isAnchor());
    // The spaces in the path and in the query both come out as %20, so the href is the encoded
    // form of the URL and not the text it was built from.
    EXPECT_EQ(format->anchorHref(), "https://example.test/en/forgot%20page.html?a=b%20c");
    EXPECT_EQ(format->foreground().color(), QColor(163, 53, 206, 255));
    EXPECT_FALSE(format->fontUnderline());
}

class SignInSheetTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // QApplication keeps a reference to argc and uses argv for as long as it lives, so these
        // are static and outlast this function.
        static int argc = 1;
        static char name[] = "sign-in-sheet-tests";
        static char* argv[] = {name, nullptr};
        application_ = new QApplication(argc, argv);
        useQtMainQueue();
        suiteFolder_ = new TemporaryFolder;
        fake_ = new TevaloConnectFake(suiteFolder_->path());
    }
    static void TearDownTestSuite() {
        // The fake was given a path inside the suite folder, so it goes before the folder does.
        delete fake_;
        delete suiteFolder_;
    }

    void SetUp() override {
        // A fatal failure here ends SetUp and skips the test body, but TearDown still runs. It
        // then deletes a null `sheet_`, which does nothing.
        ASSERT_TRUE(fake_->running());
        UserDefaults& defaults = UserDefaults::standard();
        // The standard defaults and the keychain are shared by the tests of this process. An
        // account left by an earlier test would otherwise fill the ID field, which
        // TheButtonNeedsBothFields expects to be empty.
        defaults.removeObject(TQTevaloConnectService::kTevaloConnectAccountKey);
        defaults.setObject(TQTevaloConnectService::kAccountSiteKey, kAccountSite);
        TVOKeychainStore::removeAllItemsForService(
            std::string(TQTevaloConnectService::kKeychainService));
        // The fake knows this one account only, so another password for it is the way to a refused
        // sign-in.
        fake_->setControl(QJsonObject{{"accounts", QJsonObject{{kAccount, kPassword}}}});
        useFake(*fake_);

        parent_ = std::make_unique<QMainWindow>();
        parent_->show();
        sheet_ = new TVOTevaloConnectWindow(parent_.get());
        // Takes the place of opening a browser: the addresses are collected in `opened_`, in the
        // order in which they were asked for.
        sheet_->setUrlOpener([this](const QUrl& url) { opened_.push_back(url.toString()); });
        // The connection ends with the sheet, which TearDown deletes while the fixture that the
        // lambda refers to still exists.
        QObject::connect(sheet_, &QDialog::finished, [this](int code) { returnCode_ = code; });
    }
    void TearDown() override {
        // The parent window owns the sheet as a Qt child. Deleting the sheet first takes it out of
        // the parent's children; the other way round, the parent would delete it and `sheet_`
        // would be deleted a second time.
        delete sheet_;
        parent_.reset();
        // Let the sign-in's list request finish before the next test changes the fake.
        runFor(std::chrono::milliseconds(200));
    }

    // The assertion ends only this helper, not the test that calls it, so a test goes on after a
    // failed showing.
    void present() {
        sheet_->reset();
        sheet_->open();
        ASSERT_TRUE(sheet_->isVisible());
    }

    // Typed key by key, as a user would (QTest knows only ASCII keys).
    static void type(QLineEdit* field, const QString& text) {
        for (const QChar c : text) {
            // QTest::keyClick takes a char, so a character from 0x80 up goes as a hand-made press
            // and release that carry it as their text. In kPassword the ü (0xFC, 252) takes that
            // way and the others go through keyClick.
            if (c.unicode() < 0x80) {
                QTest::keyClick(field, c.toLatin1());
                continue;
            }
            QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
            QApplication::sendEvent(field, &press);
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
            QApplication::sendEvent(field, &release);
        }
    }

    // Made once for the whole suite, since a process can have only one QApplication at a time. The
    // sheet and its parent below are new for each test.
    static inline QApplication* application_ = nullptr;
    static inline TemporaryFolder* suiteFolder_ = nullptr;
    static inline TevaloConnectFake* fake_ = nullptr;
    std::unique_ptr<QMainWindow> parent_;
    TVOTevaloConnectWindow* sheet_ = nullptr;
    std::vector<QString> opened_;
    // Empty until the sheet has finished, so "has not ended" and "ended with some code" can be
    // told apart.
    std::optional<int> returnCode_;
};

TEST_F(SignInSheetTest, IsAWindowModalSheetWithTheForgotLink) {
    EXPECT_EQ(sheet_->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet_->parentWidget(), parent_.get());
    QString text;
    const std::optional<QTextCharFormat> format = onlyFormat(*sheet_->forgot()->document(), &text);
    ASSERT_TRUE(format);
    EXPECT_EQ(text, "Forgot your password?");
    EXPECT_EQ(format->anchorHref(), QString(kAccountSite) + "/en/forgot.html");
    // The alignment value may hold vertical flags as well, so only the right-align bit is
    // compared.
    EXPECT_EQ(sheet_->forgot()->document()->begin().blockFormat().alignment() & Qt::AlignRight,
              Qt::AlignRight);
    EXPECT_FALSE(sheet_->forgot()->textCursor().hasSelection());
}

TEST_F(SignInSheetTest, TheButtonNeedsBothFields) {
    present();
    EXPECT_EQ(sheet_->tevaloID()->text(), "");
    EXPECT_FALSE(sheet_->signInButton()->isEnabled());
    EXPECT_FALSE(sheet_->errorMessage()->isVisible());
    // Typing goes through real key events, so the button must follow the field's own change
    // signals.
    type(sheet_->tevaloID(), kAccount);
    EXPECT_FALSE(sheet_->signInButton()->isEnabled());
    type(sheet_->password(), "x");
    EXPECT_TRUE(sheet_->signInButton()->isEnabled());
    // Select all and one backspace empty the ID while the password is still "x", which shows that
    // the button goes back to disabled and is not merely enabled once.
    sheet_->tevaloID()->selectAll();
    QTest::keyClick(sheet_->tevaloID(), Qt::Key_Backspace);
    EXPECT_FALSE(sheet_->signInButton()->isEnabled());

    // The stored ID comes back at the next showing; the password does not.
    UserDefaults::standard().setObject(TQTevaloConnectService::kTevaloConnectAccountKey,
                                       "stored@example.com");
    // Called without open(): reset() alone must fill the ID from the defaults and clear the "x"
    // typed above. With one field empty again, the button is disabled.
    sheet_->reset();
    EXPECT_EQ(sheet_->tevaloID()->text(), "stored@example.com");
    EXPECT_EQ(sheet_->password()->text(), "");
    EXPECT_FALSE(sheet_->signInButton()->isEnabled());
}

TEST_F(SignInSheetTest, SigningInEndsTheSheetWithOk) {
    present();
    type(sheet_->tevaloID(), kAccount);
    // The password holds a character of two UTF-8 bytes, which must be decoded to one QChar before
    // type() walks over the text.
    type(sheet_->password(), QString::fromUtf8(kPassword));
    QTest::mouseClick(sheet_->signInButton(), Qt::LeftButton);
    EXPECT_FALSE(sheet_->signInButton()->isEnabled());  // until the service answers
    ASSERT_TRUE(runUntil([&] { return returnCode_.has_value(); }));
    // -1002 is the code of a sheet that ended with a sign-in. -1001, checked further down, is the
    // code of one that was left without it.
    EXPECT_EQ(*returnCode_, -1002);
    EXPECT_FALSE(sheet_->isVisible());
    EXPECT_TRUE(TQTevaloConnectService::sharedService()->signedIn());
    // The service is shared by the whole process, so staying signed in would carry over into the
    // next test.
    TQTevaloConnectService::sharedService()->signOut();
}

TEST_F(SignInSheetTest, AFailedSignInShowsTheErrorAndKeepsTheFields) {
    present();
    type(sheet_->tevaloID(), kAccount);
    type(sheet_->password(), "wrong");
    sheet_->signInButton()->click();
    // The visible message is the sign that the answer has arrived. Only after it can the checks
    // below tell that the sheet stayed open.
    ASSERT_TRUE(runUntil([&] { return sheet_->errorMessage()->isVisible(); }));
    EXPECT_FALSE(returnCode_);
    EXPECT_TRUE(sheet_->isVisible());
    EXPECT_EQ(sheet_->tevaloID()->text(), kAccount);
    EXPECT_EQ(sheet_->password()->text(), "wrong");
    EXPECT_TRUE(sheet_->signInButton()->isEnabled());
    // One more character in the password field is enough to hide the message; no new attempt is
    // needed.
    type(sheet_->password(), "!");
    EXPECT_FALSE(sheet_->errorMessage()->isVisible());
}

TEST_F(SignInSheetTest, CancelCreateAndForgotEndTheSheetWithCancel) {
    present();
    QTest::mouseClick(sheet_->cancelButton(), Qt::LeftButton);
    // An empty optional never equals a number, so this also fails when the sheet has not finished
    // at all. It is checked without running the event loop: the sheet must end during the click.
    EXPECT_EQ(returnCode_, -1001);
    EXPECT_TRUE(opened_.empty());

    // Without the reset, the code of the previous ending would satisfy the next check.
    returnCode_.reset();
    present();
    sheet_->createButton()->click();
    EXPECT_EQ(returnCode_, -1001);
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_EQ(opened_[0], QString(kAccountSite) + "/en/create.html");

    returnCode_.reset();
    present();
    const QUrl forgot(QString(kAccountSite) + "/en/forgot.html");
    // The signal is emitted directly, which spares the test from finding the link's position in
    // the laid-out text.
    emit sheet_->forgot()->anchorClicked(forgot);
    EXPECT_EQ(returnCode_, -1001);
    ASSERT_EQ(opened_.size(), 2u);
    EXPECT_EQ(opened_[1], forgot.toString());
}

TEST_F(SignInSheetTest, ASignInFromElsewhereEndsAnOpenSheet) {
    platform::NotificationCenter::defaultCenter().post(TQServiceSignedInNotification);
    EXPECT_FALSE(returnCode_);  // not showing: nothing to end
    present();
    // The result is read right after the post, so the sheet must react within post() itself and
    // not through a later turn of the event loop.
    platform::NotificationCenter::defaultCenter().post(TQServiceSignedInNotification);
    EXPECT_EQ(returnCode_, -1002);
}

}  // namespace
}  // namespace tevalo::test
