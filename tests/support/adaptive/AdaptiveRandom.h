// A small seeded generator whose sequence is the same on every platform (the standard
// library's distributions are not), for the program generator, the encoder's choices and
// the mutation helper.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace adaptivetest {

class AdaptiveRandom {
  public:
    explicit AdaptiveRandom(uint64_t seed) : state_(seed) {}

    // splitmix64
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [lo, hi].
    int64_t range(int64_t lo, int64_t hi) {
        if (hi < lo) throw std::invalid_argument("empty range");
        const uint64_t span = static_cast<uint64_t>(hi - lo) + 1;
        if (span == 0) return static_cast<int64_t>(next());
        return lo + static_cast<int64_t>(next() % span);
    }
    // True with probability percent / 100.
    bool chance(unsigned percent) { return next() % 100 < percent; }
    bool coin() { return next() & 1; }

  private:
    uint64_t state_;
};

}  // namespace adaptivetest
