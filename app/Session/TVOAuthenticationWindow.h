// The credentials sheet: a message and details, a user-name row and a password row (either
// may be hidden), a box to save the credentials, Continue and Cancel. The session window
// resets it, sets its rows and details, opens it window-modal over itself, and reads the
// typed values when it ends with -1002 (Continue); -1001 is Cancel, Escape or closing it.
// The rules live in TVOAuthenticationWindowController; this class only mirrors them.
//
// Main thread only.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>
#include <string>

#include "app/Session/TVOAuthenticationWindowController.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace Ui {
class TVOAuthenticationWindow;
}

class TVOAuthenticationWindow : public QDialog {
  public:
    static constexpr int kContinueCode = -1002;
    static constexpr int kCancelCode = -1001;

    explicit TVOAuthenticationWindow(QWidget* parent = nullptr);
    ~TVOAuthenticationWindow() override;

    // Outlets.
    QLabel* message() const;
    QLabel* details() const;
    QLabel* usernameLabel() const;
    QLineEdit* username() const;
    QLabel* passwordLabel() const;
    QLineEdit* password() const;
    QPushButton* continueButton() const;
    QPushButton* cancelButton() const;
    QCheckBox* saveCredentialsButton() const;

    // The texts are shown as they are, never read as markup.
    void setMessageString(const QString& message);
    void setDetailsString(const QString& details);
    void setRequiresUsername(bool requiresUsername);
    void setRequiresPassword(bool requiresPassword);
    bool requiresUsername() const { return controller_.requiresUsername(); }
    bool requiresPassword() const { return controller_.requiresPassword(); }

    // Empties both fields, clears the save box, puts the cursor in the user-name field.
    void reset();

    std::string authUsername() const { return controller_.authUsername(); }
    std::string authPassword() const { return controller_.authPassword(); }
    bool shouldSaveCredentials() const { return controller_.shouldSaveCredentials(); }
    double normalHeight() const { return controller_.normalHeight(); }

    // Actions: Continue (only while it is enabled) and Cancel.
    void authenticate();
    void cancel();
    void controlTextDidChange();

    // Opens the sheet window-modal over its parent with open() (never exec()); `completion`
    // receives the return code once, when the sheet ends.
    void beginSheet(std::function<void(int)> completion);

    // Escape and the window's close button cancel.
    void reject() override;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void endSheet(int returnCode);
    void updateControls();
    void resizeToContent();

    std::unique_ptr<Ui::TVOAuthenticationWindow> ui_;
    TVOAuthenticationWindowController controller_;
    std::function<void(int)> completion_;
};
