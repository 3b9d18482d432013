/*
 * Builds two list widgets: a row with an image, a text and an add button shown on hover, and a
 * heading with a title, a spinner and a sign-in button. The row asks its signedIn_ callback as it
 * paints and folds the image column away while the answer is no.
 */
#include "app/Library/TVODiscoveredCells.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QPushButton>

#include "app/Controls/BRVSpinningProgressIndicator.h"
#include "app/Localization/TVOLocalizedString.h"

TVOTableCellView::TVOTableCellView(QWidget* parent)
    : QWidget(parent),
      layout_(new QHBoxLayout(this)),
      imageView_(new QLabel(this)),
      textField_(new QLabel(this)),
      addButton_(new QToolButton(this)) {
    layout_->setContentsMargins(6, 2, 6, 2);
    layout_->setSpacing(defaultHorizontalSpace_);
    imageView_->setFixedWidth(defaultImageWidth_);
    imageView_->setScaledContents(false);
    textField_->setTextFormat(Qt::PlainText);
    addButton_->setText(QStringLiteral("+"));
    addButton_->setAutoRaise(true);
    addButton_->setToolTip(TVOLocalizedQString("ADD_TO_SAVED_VEDERIR"));
    layout_->addWidget(imageView_);
    layout_->addWidget(textField_, 1);
    layout_->addWidget(addButton_);
    showButtons(false);
}

void TVOTableCellView::showButtons(bool show) {
    // Only showing is blocked, so a button already visible can still be hidden when the pointer
    // leaves.
    if (show && !userInteractionsEnabled_) return;
    // Keeps its room, so the text does not jump on hover.
    QSizePolicy policy = addButton_->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    addButton_->setSizePolicy(policy);
    addButton_->setVisible(show);
}

void TVOTableCellView::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    showButtons(true);
}

void TVOTableCellView::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    showButtons(false);
}

void TVOTableCellView::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    // Without a callback the image column keeps the width set in the constructor.
    if (!signedIn_) return;
    const bool signedIn = signedIn_();
    const int width = signedIn ? defaultImageWidth_ : 0;
    // Changing the width triggers a new layout and another paint, so it is done only when the
    // answer has changed; otherwise painting would keep causing itself.
    if (imageView_->width() != width) {
        imageView_->setFixedWidth(width);
        // A layout keeps its spacing even beside a zero-width widget, so it is dropped too and the
        // text moves up to the left margin.
        layout_->setSpacing(signedIn ? defaultHorizontalSpace_ : 0);
    }
}

TVODiscoveredTableHeaderCellView::TVODiscoveredTableHeaderCellView(const QString& title,
                                                                   QWidget* parent)
    : QWidget(parent),
      textField_(new QLabel(title, this)),
      spinner_(new BRVSpinningProgressIndicator(this)),
      signInButton_(new QPushButton(TVOLocalizedQString("SIGN_IN"), this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 2);
    QFont font = textField_->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 0.9);
    textField_->setFont(font);
    textField_->setForegroundRole(QPalette::PlaceholderText);
    spinner_->setFixedSize(14, 14);
    spinner_->setDisplayedWhenStopped(false);
    signInButton_->setFlat(true);
    signInButton_->setCursor(Qt::PointingHandCursor);
    // The title takes all the spare width, which keeps the spinner and the button at the right
    // edge.
    layout->addWidget(textField_, 1);
    layout->addWidget(spinner_);
    layout->addWidget(signInButton_);
}

TVODiscoveredTableCellView::TVODiscoveredTableCellView(QWidget* parent)
    : TVOTableCellView(parent) {}
