#include "app/Cloud/TVOTevaloConnectWindow.h"

#include <QDesktopServices>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextBlockFormat>
#include <QTextBrowser>
#include <QTextCursor>
#include <QVBoxLayout>

#include "app/Cloud/TQTevaloConnectService.h"
#include "app/Localization/TVOLocalizedString.h"
#include "app/Utilities/TVOAttributedStringHyperlink.h"

TVOTevaloConnectWindow::TVOTevaloConnectWindow(QWidget* parent)
    : QDialog(parent), urlOpener_([](const QUrl& url) { QDesktopServices::openUrl(url); }) {
    setWindowModality(Qt::WindowModal);
    setWindowTitle(TVOLocalizedQString("Tevalo Connect"));

    tevaloID_ = new QLineEdit(this);
    tevaloID_->setPlaceholderText(TVOLocalizedQString("name@example.com"));
    password_ = new QLineEdit(this);
    password_->setEchoMode(QLineEdit::Password);
    errorMessage_ =
        new QLabel(TVOLocalizedQString("The Tevalo ID or the password is not correct."), this);
    errorMessage_->setStyleSheet("color: #c0392b");
    errorMessage_->setWordWrap(true);
    errorMessage_->hide();
    forgot_ = new QTextBrowser(this);
    forgot_->setOpenLinks(false);
    forgot_->setOpenExternalLinks(false);
    forgot_->setFrameShape(QFrame::NoFrame);
    forgot_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    forgot_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    forgot_->setMaximumHeight(fontMetrics().height() * 2);
    forgot_->viewport()->setAutoFillBackground(false);

    signInButton_ = new QPushButton(TVOLocalizedQString("Sign In"), this);
    signInButton_->setDefault(true);
    cancelButton_ = new QPushButton(TVOLocalizedQString("Cancel"), this);
    createButton_ = new QPushButton(TVOLocalizedQString("Create Tevalo ID…"), this);
    helpButton_ = new QPushButton(QStringLiteral("?"), this);

    auto* fields = new QFormLayout;
    fields->addRow(TVOLocalizedQString("Tevalo ID:"), tevaloID_);
    fields->addRow(TVOLocalizedQString("Password:"), password_);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(helpButton_);
    buttons->addWidget(createButton_);
    buttons->addStretch();
    buttons->addWidget(cancelButton_);
    buttons->addWidget(signInButton_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(fields);
    layout->addWidget(forgot_);
    layout->addWidget(errorMessage_);
    layout->addLayout(buttons);

    connect(tevaloID_, &QLineEdit::textEdited, this, [this] { controlTextDidChange(); });
    connect(password_, &QLineEdit::textEdited, this, [this] { controlTextDidChange(); });
    connect(signInButton_, &QPushButton::clicked, this, [this] { signIn(); });
    connect(cancelButton_, &QPushButton::clicked, this, [this] { cancel(); });
    connect(createButton_, &QPushButton::clicked, this, [this] { createTevaloID(); });
    connect(helpButton_, &QPushButton::clicked, this, [this] { help(); });
    connect(forgot_, &QTextBrowser::anchorClicked, this,
            [this](const QUrl& url) { clickedOnLink(url); });

    // awakeFromNib: the service's notifications and the forgot-password link.
    QPointer<TVOTevaloConnectWindow> guard(this);
    auto& center = platform::NotificationCenter::defaultCenter();
    observers_.push_back(center.addObserver(TQServiceSignedInNotification, nullptr,
                                            [guard](const platform::Notification&) {
                                                if (guard) guard->tevaloConnectServiceSignedIn();
                                            }));
    observers_.push_back(center.addObserver(TQServiceSignInFailedNotification, nullptr,
                                            [guard](const platform::Notification&) {
                                                if (guard)
                                                    guard->tevaloConnectServiceSignInFailed();
                                            }));
    observers_.push_back(center.addObserver(TQServiceSignedOutNotification, nullptr,
                                            [guard](const platform::Notification&) {
                                                if (guard) guard->tevaloConnectServiceSignedOut();
                                            }));

    const QUrl forgotPage(QString::fromStdString(TQTevaloConnectService::forgotPasswordURL()));
    QTextCursor cursor(forgot_->document());
    cursor.insertFragment(hyperlinkFromString(TVOLocalizedQString("FORGOT"), forgotPage));
    QTextBlockFormat rightAligned;
    rightAligned.setAlignment(Qt::AlignRight);
    cursor.select(QTextCursor::Document);
    cursor.mergeBlockFormat(rightAligned);
    forgot_->setTextCursor(QTextCursor(forgot_->document()));
}

TVOTevaloConnectWindow::~TVOTevaloConnectWindow() {
    for (const auto token : observers_)
        platform::NotificationCenter::defaultCenter().removeObserver(token);
}

void TVOTevaloConnectWindow::reset() {
    updateUI();
    tevaloID_->setText(
        QString::fromStdString(TQTevaloConnectService::sharedService()->username().value_or("")));
    tevaloID_->setFocus();
    password_->clear();
    updateUI();
}

void TVOTevaloConnectWindow::updateUI() {
    errorMessage_->hide();
    signInButton_->setEnabled(!tevaloID_->text().isEmpty() && !password_->text().isEmpty());
}

void TVOTevaloConnectWindow::signIn() {
    TQTevaloConnectService::sharedService()->signIn(tevaloID_->text().toStdString(),
                                                    password_->text().toStdString());
    signInButton_->setEnabled(false);
}

void TVOTevaloConnectWindow::cancel() {
    endSheet(kClosedCode);
}

void TVOTevaloConnectWindow::createTevaloID() {
    urlOpener_(QUrl(QString::fromStdString(TQTevaloConnectService::createAccountURL())));
    endSheet(kClosedCode);
}

void TVOTevaloConnectWindow::controlTextDidChange() {
    updateUI();
}

void TVOTevaloConnectWindow::clickedOnLink(const QUrl& url) {
    endSheet(kClosedCode);
    urlOpener_(url);
}

void TVOTevaloConnectWindow::endSheet(int returnCode) {
    // A sheet that is not showing has nothing to end (a sign-in from elsewhere, say).
    if (!isVisible()) return;
    done(returnCode);
}

void TVOTevaloConnectWindow::tevaloConnectServiceSignedIn() {
    updateUI();
    endSheet(kSignedInCode);
}

void TVOTevaloConnectWindow::tevaloConnectServiceSignInFailed() {
    updateUI();
    errorMessage_->show();
}

void TVOTevaloConnectWindow::tevaloConnectServiceSignedOut() {
    updateUI();
}
