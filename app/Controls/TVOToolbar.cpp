#include "app/Controls/TVOToolbar.h"

#include <QEvent>
#include <QStyle>

#include "app/Controls/TVOToolbarItem.h"

TVOToolbar::TVOToolbar(const QString& title, QWidget* parent) : QToolBar(title, parent) {
    setMovable(false);
    setFloatable(false);
    setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    applyRegularSize();
}

TVOToolbar::TVOToolbar(QWidget* parent) : TVOToolbar(QString(), parent) {}

void TVOToolbar::setSizeMode(SizeMode) {
    applyRegularSize();
}

void TVOToolbar::applyRegularSize() {
    const int extent = style()->pixelMetric(QStyle::PM_ToolBarIconSize, nullptr, this);
    setIconSize(QSize(extent, extent));
}

void TVOToolbar::validateVisibleItems() {
    for (QAction* action : actions())
        if (auto* item = qobject_cast<TVOToolbarItem*>(action)) item->validate();
}

void TVOToolbar::showEvent(QShowEvent* event) {
    QToolBar::showEvent(event);
    if (QWidget* w = window(); w != watchedWindow_) {
        if (watchedWindow_) watchedWindow_->removeEventFilter(this);
        watchedWindow_ = w;
        if (w != this) w->installEventFilter(this);
    }
    validateVisibleItems();
}

bool TVOToolbar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watchedWindow_ && event->type() == QEvent::WindowActivate)
        validateVisibleItems();
    return QToolBar::eventFilter(watched, event);
}
