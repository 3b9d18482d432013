// A thread-safe set of record contexts.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

namespace logging {

class TLLoggingContextSet {
  public:
    void addToSet(int64_t loggingContext);
    void removeFromSet(int64_t loggingContext);
    // In no particular order.
    std::vector<int64_t> currentSet() const;
    bool isInSet(int64_t loggingContext) const;

  private:
    mutable std::mutex lock_;
    std::set<uint64_t> set_;
};

}  // namespace logging
