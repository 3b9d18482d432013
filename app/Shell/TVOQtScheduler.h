// The application's scheduler: each task is a QTimer on the thread that creates it.
#pragma once

#include "app/Shell/TVOScheduler.h"

class TVOQtScheduler : public TVOScheduler {
  public:
    TVOScheduledTask after(Duration delay, std::function<void()> task) override;
    TVOScheduledTask every(Duration interval, std::function<void()> task,
                           bool startNow = false) override;
    Clock::time_point now() const override { return Clock::now(); }
};
