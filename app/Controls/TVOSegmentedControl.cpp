/*
 * Builds a row of joined tool buttons whose ids in a button group equal their positions from 0.
 * Labels, images, tips and selection reach a button through that id, and an index without a
 * segment is ignored. The icon size follows the nearest enclosing toolbar and is remembered, so
 * segments added later match the earlier ones.
 */
#include "app/Controls/TVOSegmentedControl.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QToolBar>
#include <QToolButton>

TVOSegmentedControl::TVOSegmentedControl(QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    group_.setExclusive(true);
    // idClicked reports clicks, not setChecked(), so setSelectedSegment() does not emit
    // segmentClicked.
    connect(&group_, &QButtonGroup::idClicked, this, &TVOSegmentedControl::segmentClicked);
}

int TVOSegmentedControl::segmentCount() const {
    return static_cast<int>(group_.buttons().size());
}

// Grows and shrinks at the end only, which keeps the remaining ids and their settings unchanged. A
// deleted button leaves its group by itself, and that lowers the count.
void TVOSegmentedControl::setSegmentCount(int count) {
    while (segmentCount() > count) delete segment(segmentCount() - 1);
    while (segmentCount() < count) {
        auto* button = new QToolButton(this);
        button->setCheckable(true);
        button->setAutoRaise(false);
        button->setToolButtonStyle(Qt::ToolButtonFollowStyle);
        if (!iconSize_.isEmpty()) button->setIconSize(iconSize_);
        // The count is taken before the button joins, so with two segments present the new one
        // gets id 2.
        group_.addButton(button, segmentCount());
        layout()->addWidget(button);
    }
}

QToolButton* TVOSegmentedControl::segment(int index) const {
    return qobject_cast<QToolButton*>(group_.button(index));
}

void TVOSegmentedControl::setLabel(const QString& label, int index) {
    if (QToolButton* button = segment(index)) button->setText(label);
}

void TVOSegmentedControl::setImage(const QIcon& image, int index) {
    if (QToolButton* button = segment(index)) button->setIcon(image);
}

void TVOSegmentedControl::setToolTip(const QString& toolTip, int index) {
    if (QToolButton* button = segment(index)) button->setToolTip(toolTip);
}

int TVOSegmentedControl::selectedSegment() const {
    // Gives -1 when no segment is checked.
    return group_.checkedId();
}

void TVOSegmentedControl::setSelectedSegment(int index) {
    if (QToolButton* button = segment(index)) button->setChecked(true);
}

void TVOSegmentedControl::setSelectsAny(bool any) {
    group_.setExclusive(!any);
}

bool TVOSegmentedControl::event(QEvent* event) {
    if (event->type() == QEvent::ParentChange) followToolbar();
    return QWidget::event(event);
}

void TVOSegmentedControl::followToolbar() {
    // Dropped first, so that a toolbar the control has left no longer sets its icon size. Outside
    // a toolbar the last size stays.
    disconnect(toolbarIconSize_);
    QToolBar* toolbar = nullptr;
    for (QWidget* w = parentWidget(); w && !toolbar; w = w->parentWidget())
        toolbar = qobject_cast<QToolBar*>(w);
    if (!toolbar) return;
    applyIconSize(toolbar->iconSize());
    toolbarIconSize_ =
        connect(toolbar, &QToolBar::iconSizeChanged, this, &TVOSegmentedControl::applyIconSize);
}

void TVOSegmentedControl::applyIconSize(const QSize& size) {
    // Kept for setSegmentCount(), which gives it to new buttons.
    iconSize_ = size;
    for (QAbstractButton* button : group_.buttons()) button->setIconSize(size);
}
