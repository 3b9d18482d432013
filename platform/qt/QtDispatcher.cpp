/*
 * Work is queued to a context object that belongs to the thread constructing the dispatcher, so it
 * runs there, and only while that thread processes Qt events.
 */
#include "platform/qt/QtDispatcher.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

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

bool runQtEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeout.count()) return false;
        QEventLoop loop;
        // Ends this short loop after 10 ms, so done() and the timeout are checked again even when
        // no event arrives.
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

}  // namespace platform
