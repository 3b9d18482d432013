#include "app/Library/TVOOpenLinkSheet.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/Library/TVOOpenLinkRule.h"
#include "app/Localization/TVOLocalizedString.h"
#include "app/Shell/TVOPresenter.h"

TVOOpenLinkSheet::TVOOpenLinkSheet(QWidget* parent)
    : QDialog(parent),
      linkField_(new QLineEdit(this)),
      openButton_(new QPushButton(TVOLocalizedQString("STR_OPEN"), this)),
      cancelButton_(new QPushButton(TVOLocalizedQString("STR_CANCEL"), this)) {
    setWindowTitle(TVOLocalizedQString("OPEN_LINK"));
    auto* layout = new QVBoxLayout(this);
    auto* prompt = new QLabel(TVOLocalizedQString("OPEN_LINK_PROMPT"), this);
    prompt->setWordWrap(true);
    layout->addWidget(prompt);
    linkField_->setPlaceholderText(QStringLiteral("vnc://host"));
    linkField_->setMinimumWidth(360);
    layout->addWidget(linkField_);
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(cancelButton_, QDialogButtonBox::RejectRole);
    buttons->addButton(openButton_, QDialogButtonBox::AcceptRole);
    openButton_->setDefault(true);
    layout->addWidget(buttons);
    // Only this sheet's field decides the button, whatever else changes.
    connect(linkField_, &QLineEdit::textChanged, this, [this] { linkFieldDidChange(); });
    connect(openButton_, &QPushButton::clicked, this, &TVOOpenLinkSheet::openLink);
    connect(cancelButton_, &QPushButton::clicked, this, &TVOOpenLinkSheet::cancelLink);
    reset();
}

void TVOOpenLinkSheet::reset() {
    linkField_->clear();
    openButton_->setEnabled(false);
    linkField_->setFocus();
}

std::optional<std::string> TVOOpenLinkSheet::link() const {
    return TVOOpenLinkFromText(linkField_->text().toStdString());
}

void TVOOpenLinkSheet::openLink() {
    // Return in the field must not end the sheet while the button is off.
    if (!openButton_->isEnabled()) return;
    done(SheetCode::Ok);
}

void TVOOpenLinkSheet::cancelLink() {
    done(SheetCode::Cancel);
}

void TVOOpenLinkSheet::linkFieldDidChange() {
    openButton_->setEnabled(TVOOpenLinkButtonEnabled(linkField_->text().toStdString()));
}
