/*
 * Shows a window-modal sheet that asks for credentials and hands a return code to a completion
 * function. What the user types or ticks is copied into controller_, and updateControls() reads
 * back from it which rows show and whether Continue is enabled. beginSheet() opens the sheet;
 * Continue, Cancel and the dialog's own reject all end in endSheet(), which closes it and then
 * calls the completion.
 */
#include "app/Session/TVOAuthenticationWindow.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>
#include <cmath>

#include "app/Localization/TVOLocalizedString.h"
#include "ui_TVOAuthenticationWindow.h"

namespace {

// The height the interface file gives the full sheet, or more when the fonts need it.
double laidOutHeight(QDialog& dialog) {
    return std::max(dialog.height(), dialog.minimumSizeHint().height());
}

}  // namespace

TVOAuthenticationWindow::TVOAuthenticationWindow(QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::TVOAuthenticationWindow>()), controller_([this] {
          // The controller is built from the laid-out height, so the interface must be set up
          // inside its initialiser. This needs ui_ to be declared before controller_, since
          // members are built in the order of their declaration.
          ui_->setupUi(this);
          return laidOutHeight(*this);
      }()) {
    setWindowModality(Qt::WindowModal);
    setWindowTitle(TVOLocalizedQString("Authentication"));
    ui_->message->setText(TVOLocalizedQString("Authentication required"));
    ui_->usernameLabel->setText(TVOLocalizedQString("Name:"));
    ui_->passwordLabel->setText(TVOLocalizedQString("Password:"));
    ui_->saveCredentialsButton->setText(TVOLocalizedQString("Remember these credentials"));
    ui_->cancelButton->setText(TVOLocalizedQString("Cancel"));
    ui_->continueButton->setText(TVOLocalizedQString("Continue"));

    connect(ui_->username, &QLineEdit::textChanged, this, [this] { controlTextDidChange(); });
    connect(ui_->password, &QLineEdit::textChanged, this, [this] { controlTextDidChange(); });
    connect(ui_->saveCredentialsButton, &QCheckBox::toggled, this,
            [this](bool on) { controller_.setShouldSaveCredentials(on); });
    connect(ui_->continueButton, &QPushButton::clicked, this, [this] { authenticate(); });
    connect(ui_->cancelButton, &QPushButton::clicked, this, [this] { cancel(); });
    // No signal has fired yet, so the first state has to be applied by hand.
    updateControls();
}

// Defined here because ui_ can only be deleted where the generated class is complete, which the
// ui_ header provides.
TVOAuthenticationWindow::~TVOAuthenticationWindow() = default;

QLabel* TVOAuthenticationWindow::message() const {
    return ui_->message;
}
QLabel* TVOAuthenticationWindow::details() const {
    return ui_->details;
}
QLabel* TVOAuthenticationWindow::usernameLabel() const {
    return ui_->usernameLabel;
}
QLineEdit* TVOAuthenticationWindow::username() const {
    return ui_->username;
}
QLabel* TVOAuthenticationWindow::passwordLabel() const {
    return ui_->passwordLabel;
}
QLineEdit* TVOAuthenticationWindow::password() const {
    return ui_->password;
}
QPushButton* TVOAuthenticationWindow::continueButton() const {
    return ui_->continueButton;
}
QPushButton* TVOAuthenticationWindow::cancelButton() const {
    return ui_->cancelButton;
}
QCheckBox* TVOAuthenticationWindow::saveCredentialsButton() const {
    return ui_->saveCredentialsButton;
}

void TVOAuthenticationWindow::setMessageString(const QString& message) {
    ui_->message->setText(message);
}

void TVOAuthenticationWindow::setDetailsString(const QString& details) {
    ui_->details->setText(details);
}

void TVOAuthenticationWindow::setRequiresUsername(bool requiresUsername) {
    controller_.setRequiresUsername(requiresUsername);
    // Rows are shown or hidden before resizing, because the minimum height depends on which are
    // visible.
    updateControls();
    resizeToContent();
}

void TVOAuthenticationWindow::setRequiresPassword(bool requiresPassword) {
    controller_.setRequiresPassword(requiresPassword);
    updateControls();
    resizeToContent();
}

void TVOAuthenticationWindow::reset() {
    // Clearing a filled field emits textChanged, so the controller already gets the empty text
    // through controlTextDidChange(). The last updateControls() then shows its state after its own
    // reset.
    ui_->username->clear();
    ui_->password->clear();
    ui_->saveCredentialsButton->setChecked(false);
    controller_.reset();
    ui_->username->setFocus();
    updateControls();
}

// Serves both fields and copies both, whichever of them changed.
void TVOAuthenticationWindow::controlTextDidChange() {
    controller_.setUsername(ui_->username->text().toStdString());
    controller_.setPassword(ui_->password->text().toStdString());
    updateControls();
}

void TVOAuthenticationWindow::authenticate() {
    // The default button can be pressed with Return even while it looks disabled to some
    // styles: the rule decides, not the button.
    if (!controller_.continueEnabled()) return;
    endSheet(kContinueCode);
}

void TVOAuthenticationWindow::cancel() {
    endSheet(kCancelCode);
}

// Qt calls this for Escape and for closing the window, so those also reach the completion with
// kCancelCode.
void TVOAuthenticationWindow::reject() {
    cancel();
}

void TVOAuthenticationWindow::beginSheet(std::function<void(int)> completion) {
    // Stored before opening, because open() returns at once and the answer comes later through
    // endSheet().
    completion_ = std::move(completion);
    open();
}

void TVOAuthenticationWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A password-only request starts in the password field.
    if (!controller_.usernameRowVisible() && controller_.passwordFieldVisible())
        ui_->password->setFocus();
}

void TVOAuthenticationWindow::endSheet(int returnCode) {
    // A second click or a reject after the sheet has closed stops here and does not report again.
    if (!isVisible()) return;
    done(returnCode);
    // The sheet is already hidden, and the member is emptied before the call, so the completion
    // may call beginSheet() again without its new function being lost.
    if (auto completion = std::exchange(completion_, nullptr)) completion(returnCode);
}

// Copies only from the controller to the widgets. Setting a placeholder does not emit textChanged,
// so this cannot call itself through controlTextDidChange().
void TVOAuthenticationWindow::updateControls() {
    ui_->continueButton->setEnabled(controller_.continueEnabled());
    ui_->password->setPlaceholderText(
        QString::fromStdString(TVOAuthenticationWindowController::passwordPlaceholder()));
    ui_->usernameLabel->setVisible(controller_.usernameRowVisible());
    ui_->username->setVisible(controller_.usernameRowVisible());
    ui_->passwordLabel->setVisible(controller_.passwordLabelVisible());
    ui_->password->setVisible(controller_.passwordFieldVisible());
}

void TVOAuthenticationWindow::resizeToContent() {
    // Larger fonts may need more than the laid-out height: never cut a row off.
    const int height = static_cast<int>(std::lround(controller_.contentHeight()));
    // The larger height wins: a content height of 180.4 rounds to 180, but a minimum hint of 195
    // gives 195. The width is kept.
    resize(width(), std::max(height, minimumSizeHint().height()));
}
