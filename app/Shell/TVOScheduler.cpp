#include "app/Shell/TVOScheduler.h"

#include <utility>

#include "app/Shell/TVOQtScheduler.h"

namespace {

TVOScheduler* installedScheduler = nullptr;

}  // namespace

TVOScheduler& TVOScheduler::standard() {
    if (installedScheduler) return *installedScheduler;
    static TVOQtScheduler qtScheduler;
    return qtScheduler;
}

void TVOScheduler::setStandard(TVOScheduler* scheduler) {
    installedScheduler = scheduler;
}

TVOScheduledTask::TVOScheduledTask(std::function<void()> cancel) : cancel_(std::move(cancel)) {}

TVOScheduledTask::TVOScheduledTask(TVOScheduledTask&& other) noexcept
    : cancel_(std::exchange(other.cancel_, nullptr)) {}

TVOScheduledTask& TVOScheduledTask::operator=(TVOScheduledTask&& other) noexcept {
    if (this != &other) {
        cancel();
        cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
}

TVOScheduledTask::~TVOScheduledTask() {
    cancel();
}

void TVOScheduledTask::cancel() {
    // Cleared first: the cancel function may end up destroying the task that holds us.
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
}
