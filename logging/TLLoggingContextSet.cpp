/*
 * Keeps contexts in a set behind one mutex, which each method holds for its whole body. Contexts
 * are stored as unsigned and converted back on the way out.
 */
#include "logging/TLLoggingContextSet.h"

namespace logging {

void TLLoggingContextSet::addToSet(int64_t loggingContext) {
    std::lock_guard lock(lock_);
    // Adding a context twice keeps one entry; -1 is stored as the largest 64-bit value.
    set_.insert(static_cast<uint64_t>(loggingContext));
}

void TLLoggingContextSet::removeFromSet(int64_t loggingContext) {
    std::lock_guard lock(lock_);
    set_.erase(static_cast<uint64_t>(loggingContext));
}

// Returns a snapshot, which later changes do not touch.
std::vector<int64_t> TLLoggingContextSet::currentSet() const {
    std::lock_guard lock(lock_);
    std::vector<int64_t> contexts;
    for (uint64_t context : set_) contexts.push_back(static_cast<int64_t>(context));
    return contexts;
}

bool TLLoggingContextSet::isInSet(int64_t loggingContext) const {
    std::lock_guard lock(lock_);
    return set_.count(static_cast<uint64_t>(loggingContext)) != 0;
}

}  // namespace logging
