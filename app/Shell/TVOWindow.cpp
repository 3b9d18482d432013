#include "app/Shell/TVOWindow.h"

#include <QKeyEvent>
#include <QWindow>

namespace {

bool isInputEvent(QEvent::Type type) {
    switch (type) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel:
            return true;
        default:
            return false;
    }
}

}  // namespace

TVOWindow::TVOWindow(QWidget* parent, Qt::WindowFlags flags) : QMainWindow(parent, flags) {}

TVOWindow::~TVOWindow() = default;

void TVOWindow::setEventDelegate(TVOWindowEventDelegate* delegate) {
    delegate_ = delegate;
    delegateObject_ = dynamic_cast<QObject*>(delegate);
    delegateIsObject_ = delegateObject_ != nullptr;
}

TVOWindowEventDelegate* TVOWindow::eventDelegate() const {
    // A QObject delegate that has been destroyed answers nullptr, as a weak reference would.
    if (delegateIsObject_ && !delegateObject_) return nullptr;
    return delegate_;
}

QSizeF TVOWindow::nonContentSize() const {
    const QSize frame = frameGeometry().size();
    const QWidget* content = centralWidget();
    const QSize inner = content ? content->size() : size();
    return QSizeF(static_cast<float>(frame.width()) - static_cast<float>(inner.width()),
                  static_cast<float>(frame.height()) - static_cast<float>(inner.height()));
}

bool TVOWindow::event(QEvent* event) {
    if (event->type() == QEvent::WinIdChange || event->type() == QEvent::Show) watchNativeWindow();
    return QMainWindow::event(event);
}

void TVOWindow::watchNativeWindow() {
    // Installing twice only moves the filter to the front.
    if (QWindow* window = windowHandle()) window->installEventFilter(this);
}

bool TVOWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == windowHandle() && isInputEvent(event->type()) && offerToDelegate(event))
        return true;
    return QMainWindow::eventFilter(watched, event);
}

bool TVOWindow::offerToDelegate(QEvent* event) {
    TVOWindowEventDelegate* delegate = eventDelegate();
    if (delegate && delegate->shouldHandleEvent(event)) return true;
    if (event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        close();
        return true;
    }
    return false;
}
