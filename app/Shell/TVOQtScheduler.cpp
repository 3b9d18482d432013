#include "app/Shell/TVOQtScheduler.h"

#include <QPointer>
#include <QTimer>

namespace {

// A stopped timer may still have a zero-delay first run queued, and deleteLater() leaves it
// alive for a moment: the shared flag is what really keeps a cancelled task from running.
TVOScheduledTask startTimer(std::chrono::milliseconds interval, bool repeating, bool startNow,
                            std::function<void()> task) {
    auto cancelled = std::make_shared<bool>(false);
    auto shared = std::make_shared<std::function<void()>>(std::move(task));
    auto run = [cancelled, shared] {
        if (!*cancelled) (*shared)();
    };
    QPointer<QTimer> timer = new QTimer;
    timer->setSingleShot(!repeating);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(interval);
    QObject::connect(timer, &QTimer::timeout, timer, run);
    timer->start();
    if (startNow) QTimer::singleShot(0, timer, run);
    return TVOScheduledTask([cancelled, timer] {
        *cancelled = true;
        if (timer) {
            timer->stop();
            timer->deleteLater();
        }
    });
}

}  // namespace

TVOScheduledTask TVOQtScheduler::after(Duration delay, std::function<void()> task) {
    return startTimer(delay, false, false, std::move(task));
}

TVOScheduledTask TVOQtScheduler::every(Duration interval, std::function<void()> task,
                                       bool startNow) {
    return startTimer(interval, true, startNow, std::move(task));
}
