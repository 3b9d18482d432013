// One tile of the screen as a logical object on the main queue. It decides when its pixels
// are due for the host: at once, unless it was shown less than 0.1 s ago, in which case
// once, when that interval has passed. Many updates to one tile thus cost at most ten
// snapshots a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/dispatch/DelayedCalls.h"

namespace velmora {

class VncScreenTileLayer : public std::enable_shared_from_this<VncScreenTileLayer> {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kMinimumInterval{100};

    // `display` runs on the main queue when the tile is due.
    explicit VncScreenTileLayer(std::function<void(VncScreenTileLayer&)> display);

    uint32_t index() const { return index_; }
    void setIndex(uint32_t index) { index_ = index; }

    // Main queue only.
    void setNeedsDisplay();
    // Shows the tile now, whatever the interval (a new tile set-up); cancels a pending one.
    void displayNow();
    bool isSetForDisplayLater() const { return setForDisplayLater_; }

  private:
    std::function<void(VncScreenTileLayer&)> display_;
    uint32_t index_ = 0;
    Clock::time_point lastUpdate_{};
    bool setForDisplayLater_ = false;
    uint64_t laterTicket_ = 0;
    // The display set for later; called off when the tile goes.
    platform::DelayedCalls later_;
};

}  // namespace velmora
