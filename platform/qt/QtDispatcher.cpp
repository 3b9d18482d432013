#include "platform/qt/QtDispatcher.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>

namespace platform {

QtDispatcher::QtDispatcher() : context_(std::make_unique<QObject>()) {}

QtDispatcher::~QtDispatcher() = default;

void QtDispatcher::post(std::function<void()> work) {
    QMetaObject::invokeMethod(context_.get(), std::move(work), Qt::QueuedConnection);
}

bool QtDispatcher::isDispatchThread() const {
    return QThread::currentThread() == context_->thread();
}

void installQtMainDispatcher() {
    installMainDispatcher(std::make_shared<QtDispatcher>());
}

}  // namespace platform
