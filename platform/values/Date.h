// Stands in for NSDate: an instant as seconds since the reference date 2001-01-01 00:00:00
// UTC, kept as a double the way Foundation keeps it.
#pragma once

#include <chrono>
#include <compare>

namespace platform {

class Date {
  public:
    // Seconds from 1970-01-01 to the reference date (NSTimeIntervalSince1970).
    static constexpr double kTimeIntervalSince1970 = 978307200.0;

    constexpr Date() = default;
    constexpr explicit Date(double secondsSinceReferenceDate)
        : seconds_(secondsSinceReferenceDate) {}

    static Date now();
    static Date fromTimeIntervalSince1970(double seconds) {
        return Date(seconds - kTimeIntervalSince1970);
    }
    static Date fromSystemClock(std::chrono::system_clock::time_point instant);

    constexpr double timeIntervalSinceReferenceDate() const { return seconds_; }
    constexpr double timeIntervalSince1970() const { return seconds_ + kTimeIntervalSince1970; }
    // Saturates at the clock's range; NaN gives the reference date.
    std::chrono::system_clock::time_point toSystemClock() const;

    friend constexpr auto operator<=>(const Date&, const Date&) = default;

  private:
    double seconds_ = 0;
};

}  // namespace platform
