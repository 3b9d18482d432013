// The process-wide cap on decode buffers that are allocated but not yet drawn, so that
// decoding cannot run far ahead of drawing. An allocation waits while the cap would be passed
// and something is outstanding (one buffer larger than the cap alone is allowed); every
// buffer gives its bytes back when its storage is dropped, which wakes all waiters.
//
// Waiting on a renderer's queue would deadlock (that queue is what frees the bytes): a queue
// marked with markQueueThatMustNotWait() gets a refusal instead. A waiting session leaves
// through its cancellation token when it closes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/dispatch/DispatchQueue.h"
#include "velmora/codecs/VncCodecRecords.h"
#include "velmora/render/VncCancellationToken.h"

namespace velmora {

class VncDecodeBudget : public std::enable_shared_from_this<VncDecodeBudget> {
  public:
    static constexpr uint64_t kDefaultLimit = 0x6000000;  // 96 MiB

    // The process's budget, made on first use.
    static std::shared_ptr<VncDecodeBudget> shared();
    // A budget of its own (tests, fuzzing).
    static std::shared_ptr<VncDecodeBudget> create(uint64_t limit);

    // Memory counted against the budget until it is dropped.
    class Buffer : public VncRectBufferStorage {
      public:
        ~Buffer() override;
        uint8_t* data() const { return data_.get(); }
        uint64_t size() const { return size_; }

      private:
        friend class VncDecodeBudget;
        Buffer(std::shared_ptr<VncDecodeBudget> budget, std::unique_ptr<uint8_t[]> data,
               uint64_t size);
        std::shared_ptr<VncDecodeBudget> budget_;
        std::unique_ptr<uint8_t[]> data_;
        uint64_t size_;
    };

    // `size` bytes (uninitialised), waiting as described above. Null when `cancellation`
    // (may be null) is or becomes cancelled, when memory runs out, or on a queue that must
    // not wait.
    std::unique_ptr<Buffer> allocate(uint64_t size,
                                     const std::shared_ptr<VncCancellationToken>& cancellation);

    uint64_t limit() const { return limit_; }
    uint64_t bytesInUse() const;
    // How many allocations are waiting now.
    size_t waiterCount() const;

    static void markQueueThatMustNotWait(platform::DispatchQueue& queue);

  private:
    explicit VncDecodeBudget(uint64_t limit) : limit_(limit) {}
    void giveBack(uint64_t size);
    void wakeAll();

    const uint64_t limit_;
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    uint64_t allocdBytes_ = 0;
    size_t waiters_ = 0;
};

}  // namespace velmora
