// Drives the process's main queue from the Qt event loop: main-queue work becomes queued
// calls on the thread that installed the dispatcher (the GUI thread). A Qt program
// installs it first thing in main(), right after creating its QApplication.
#pragma once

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

}  // namespace platform
