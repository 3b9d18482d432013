// The rules of the credentials sheet, without widgets: which rows show, how tall the sheet
// is, and when Continue may end it. TVOAuthenticationWindow is its view.
//
// Callers run, in order: reset(), setRequiresUsername(), setRequiresPassword(), then show the
// sheet; the password flag depends on the user-name flag.
#pragma once

#include <string>

class TVOAuthenticationWindowController {
  public:
    // The sheet's content height when it shows a single row.
    static constexpr double kSingleRowHeight = 186.0;

    // `normalHeight`: the content height of the full sheet, as laid out.
    explicit TVOAuthenticationWindowController(double normalHeight)
        : normalHeight_(normalHeight), contentHeight_(normalHeight) {}

    double normalHeight() const { return normalHeight_; }

    // Empties both fields and clears the save box.
    void reset();

    void setRequiresUsername(bool requiresUsername);
    // A sheet that asks for a user name always asks for a password.
    void setRequiresPassword(bool requiresPassword);
    bool requiresUsername() const { return requiresUsername_; }
    bool requiresPassword() const { return requiresPassword_; }

    // The fields as typed (controlTextDidChange: feeds them).
    void setUsername(std::string username) { username_ = std::move(username); }
    void setPassword(std::string password) { password_ = std::move(password); }
    const std::string& authUsername() const { return username_; }
    const std::string& authPassword() const { return password_; }
    void setShouldSaveCredentials(bool save) { shouldSaveCredentials_ = save; }
    bool shouldSaveCredentials() const { return shouldSaveCredentials_; }

    // What the view shows.
    bool continueEnabled() const { return !requiresUsername_ || !username_.empty(); }
    bool usernameRowVisible() const { return requiresUsername_; }
    bool passwordLabelVisible() const { return requiresUsername_ && requiresPassword_; }
    bool passwordFieldVisible() const { return requiresPassword_; }
    double contentHeight() const { return contentHeight_; }
    // The password field's placeholder text (localised).
    static std::string passwordPlaceholder();

  private:
    double normalHeight_;
    double contentHeight_;
    bool requiresUsername_ = false;
    bool requiresPassword_ = false;
    bool shouldSaveCredentials_ = false;
    std::string username_;
    std::string password_;
};
