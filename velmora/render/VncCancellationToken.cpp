#include "velmora/render/VncCancellationToken.h"

#include <vector>

namespace velmora {

void VncCancellationToken::cancel() {
    std::vector<std::function<void()>> wakes;
    {
        std::lock_guard lock(mutex_);
        cancelled_.store(true);
        for (auto& [id, wake] : handlers_) wakes.push_back(wake);
    }
    for (auto& wake : wakes) wake();
}

uint64_t VncCancellationToken::addWakeHandler(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    uint64_t id = nextId_++;
    handlers_.emplace(id, std::move(wake));
    return id;
}

void VncCancellationToken::removeWakeHandler(uint64_t id) {
    std::lock_guard lock(mutex_);
    handlers_.erase(id);
}

}  // namespace velmora
