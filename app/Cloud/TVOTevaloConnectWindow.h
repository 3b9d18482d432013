// The sheet in which the user signs in to Tevalo Connect. The library and welcome windows
// show it window-modal over themselves (reset(), then open()); it drives
// TQTevaloConnectService and ends itself: -1002 once signed in (also when the sign-in
// happened elsewhere while it was open), -1001 when closed without signing in (cancel, the
// account-creation page, the forgot-password link). A failed sign-in leaves it open with
// the error text shown and the fields as they were.
//
// Main thread only.
#pragma once

#include <QDialog>
#include <QUrl>
#include <functional>
#include <vector>

#include "platform/notifications/NotificationCenter.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTextBrowser;

class TVOTevaloConnectWindow : public QDialog {
  public:
    static constexpr int kSignedInCode = -1002;
    static constexpr int kClosedCode = -1001;

    explicit TVOTevaloConnectWindow(QWidget* parent = nullptr);
    ~TVOTevaloConnectWindow() override;

    // Outlets.
    QLineEdit* tevaloID() const { return tevaloID_; }
    QLineEdit* password() const { return password_; }
    QLabel* errorMessage() const { return errorMessage_; }
    QTextBrowser* forgot() const { return forgot_; }
    QPushButton* signInButton() const { return signInButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    QPushButton* createButton() const { return createButton_; }

    // Before the sheet is shown: the stored account ID, an empty password, no error.
    void reset();
    // Hides the error; the sign-in button only with both fields filled.
    void updateUI();

    // Actions.
    void signIn();
    void cancel();
    void createTevaloID();
    void help() {}
    void controlTextDidChange();
    void clickedOnLink(const QUrl& url);

    // Opens pages in the default browser unless replaced (tests).
    void setUrlOpener(std::function<void(const QUrl&)> opener) { urlOpener_ = std::move(opener); }

  private:
    void endSheet(int returnCode);
    void tevaloConnectServiceSignedIn();
    void tevaloConnectServiceSignInFailed();
    void tevaloConnectServiceSignedOut();

    QLineEdit* tevaloID_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLabel* errorMessage_ = nullptr;
    QTextBrowser* forgot_ = nullptr;
    QPushButton* signInButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QPushButton* createButton_ = nullptr;
    QPushButton* helpButton_ = nullptr;
    std::function<void(const QUrl&)> urlOpener_;
    std::vector<platform::NotificationCenter::Token> observers_;
};
