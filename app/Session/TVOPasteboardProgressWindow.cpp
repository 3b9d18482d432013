#include "app/Session/TVOPasteboardProgressWindow.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "app/Localization/TVOLocalizedString.h"
#include "ui_TVOPasteboardProgressWindow.h"

TVOPasteboardProgressWindow::TVOPasteboardProgressWindow(QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::TVOPasteboardProgressWindow>()) {
    ui_->setupUi(this);
    setWindowModality(Qt::WindowModal);
    setWindowTitle(TVOLocalizedQString("Clipboard"));
    ui_->statusText->setText(TVOLocalizedQString("Transferring the clipboard…"));
    ui_->cancelButton->setText(TVOLocalizedQString("Cancel"));
    connect(ui_->cancelButton, &QPushButton::clicked, this, [this] { cancelPasteboardTransfer(); });
}

TVOPasteboardProgressWindow::~TVOPasteboardProgressWindow() = default;

QLabel* TVOPasteboardProgressWindow::statusText() const {
    return ui_->statusText;
}
QProgressBar* TVOPasteboardProgressWindow::progress() const {
    return ui_->progress;
}
QPushButton* TVOPasteboardProgressWindow::cancelButton() const {
    return ui_->cancelButton;
}

void TVOPasteboardProgressWindow::cancelPasteboardTransfer() {
    endSheet(kCancelCode);
}

void TVOPasteboardProgressWindow::reject() {
    cancelPasteboardTransfer();
}

void TVOPasteboardProgressWindow::beginSheet(std::function<void(int)> completion) {
    completion_ = std::move(completion);
    open();
}

void TVOPasteboardProgressWindow::endSheet(int returnCode) {
    if (!isVisible()) return;
    done(returnCode);
    if (auto completion = std::exchange(completion_, nullptr)) completion(returnCode);
}
