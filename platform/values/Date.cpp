#include "platform/values/Date.h"

#include <algorithm>
#include <cmath>

namespace platform {

Date Date::now() {
    return fromSystemClock(std::chrono::system_clock::now());
}

Date Date::fromSystemClock(std::chrono::system_clock::time_point instant) {
    // Whole seconds and the fraction apart: a double cannot hold the nanosecond count.
    auto sinceEpoch = instant.time_since_epoch();
    auto whole = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    double fraction = std::chrono::duration<double>(sinceEpoch - whole).count();
    return Date(static_cast<double>(whole.count()) - kTimeIntervalSince1970 + fraction);
}

std::chrono::system_clock::time_point Date::toSystemClock() const {
    using Clock = std::chrono::system_clock;
    double sinceEpoch = timeIntervalSince1970();
    if (std::isnan(sinceEpoch)) sinceEpoch = kTimeIntervalSince1970;
    // Converting an out-of-range double to the clock's integer ticks is undefined.
    const double maxSeconds = std::chrono::duration<double>(Clock::duration::max()).count() * 0.999;
    const double minSeconds = std::chrono::duration<double>(Clock::duration::min()).count() * 0.999;
    sinceEpoch = std::clamp(sinceEpoch, minSeconds, maxSeconds);
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(sinceEpoch)));
}

}  // namespace platform
