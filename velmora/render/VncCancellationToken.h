// A session's way to stop waiting: cancelling the token makes every wait that carries it,
// now or later, give up. Blocking calls that accept a token register a wake handler while
// they wait, so a cancel from another thread reaches a waiter at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace velmora {

class VncCancellationToken {
  public:
    void cancel();
    bool isCancelled() const { return cancelled_.load(); }

    // For blocking calls: `wake` runs (on the cancelling thread, without the token's lock)
    // when the token is cancelled while the handler is registered. Answers the id to remove.
    uint64_t addWakeHandler(std::function<void()> wake);
    void removeWakeHandler(uint64_t id);

  private:
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    uint64_t nextId_ = 1;
    std::map<uint64_t, std::function<void()>> handlers_;
};

}  // namespace velmora
