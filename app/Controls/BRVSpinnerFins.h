// What the spinner widget and the spinner layer draw alike.
#pragma once

#include <chrono>

// The next fin lights up every 0.05 s.
inline constexpr std::chrono::milliseconds kBRVSpinnerStep{50};
// The fins' turn per full circle; a hair under 2π, as the spinner has always drawn it.
inline constexpr double kBRVSpinnerFullTurn = 6.282185;
