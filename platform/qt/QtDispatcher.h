// Drives the process's main queue from the Qt event loop: main-queue work becomes queued
// calls on the thread that installed the dispatcher (the GUI thread). A Qt program
// installs it first thing in main(), right after creating its QApplication.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/dispatch/MainDispatcher.h"

class QObject;

namespace platform {

class QtDispatcher : public MainDispatcher {
  public:
    QtDispatcher();
    ~QtDispatcher() override;
    void post(std::function<void()> work) override;
    bool isDispatchThread() const override;

  private:
    std::unique_ptr<QObject> context_;
};

// Creates a QtDispatcher on the calling (GUI) thread and installs it.
void installQtMainDispatcher();

// Runs the Qt event loop (and so the main queue) until `done` holds; false when `timeout`
// passes first. For tools and tests that wait on main-queue work without a window.
bool runQtEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace platform
