#include "velmora/render/VncDecodeBudget.h"

#include <new>

#include "velmora/codecs/VncCodecLog.h"

namespace velmora {

namespace {
const char kMustNotWaitKey = 0;
}  // namespace

std::shared_ptr<VncDecodeBudget> VncDecodeBudget::shared() {
    // Never destroyed: buffers may be returned while the process exits.
    static auto* budget = new std::shared_ptr<VncDecodeBudget>(create(kDefaultLimit));
    return *budget;
}

std::shared_ptr<VncDecodeBudget> VncDecodeBudget::create(uint64_t limit) {
    return std::shared_ptr<VncDecodeBudget>(new VncDecodeBudget(limit));
}

void VncDecodeBudget::markQueueThatMustNotWait(platform::DispatchQueue& queue) {
    queue.setSpecific(&kMustNotWaitKey, std::make_shared<bool>(true));
}

VncDecodeBudget::Buffer::Buffer(std::shared_ptr<VncDecodeBudget> budget,
                                std::unique_ptr<uint8_t[]> data, uint64_t size)
    : budget_(std::move(budget)), data_(std::move(data)), size_(size) {}

VncDecodeBudget::Buffer::~Buffer() {
    data_.reset();
    budget_->giveBack(size_);
}

std::unique_ptr<VncDecodeBudget::Buffer> VncDecodeBudget::allocate(
    uint64_t size, const std::shared_ptr<VncCancellationToken>& cancellation) {
    if (platform::DispatchQueue::currentSpecific(&kMustNotWaitKey)) {
        VncCodecLog(kVncLogError, "VncDecodeBudget allocate: refused on a rendering queue");
        return nullptr;
    }
    uint64_t wakeId = 0;
    if (cancellation) {
        std::weak_ptr<VncDecodeBudget> weak = weak_from_this();
        wakeId = cancellation->addWakeHandler([weak] {
            if (auto budget = weak.lock()) budget->wakeAll();
        });
    }
    std::unique_ptr<Buffer> buffer;
    {
        std::unique_lock lock(mutex_);
        auto cancelled = [&] { return cancellation && cancellation->isCancelled(); };
        auto mustWait = [&] {
            return allocdBytes_ != 0 &&
                   (allocdBytes_ + size < size || allocdBytes_ + size > limit_);
        };
        if (mustWait() && !cancelled()) {
            VncCodecLog(kVncLogDebug,
                        "Reached alloc limit: %llu bytes in use, %llu more requested (would put us "
                        "at %llu, limit is %llu)",
                        (unsigned long long)allocdBytes_, (unsigned long long)size,
                        (unsigned long long)(allocdBytes_ + size), (unsigned long long)limit_);
            ++waiters_;
            cond_.wait(lock, [&] { return !mustWait() || cancelled(); });
            --waiters_;
            VncCodecLog(kVncLogDebug, "Woke up after hitting alloc limit");
        }
        if (!cancelled()) {
            std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[size]);
            if (data) {
                allocdBytes_ += size;
                buffer.reset(new Buffer(shared_from_this(), std::move(data), size));
            }
        }
    }
    if (cancellation) cancellation->removeWakeHandler(wakeId);
    return buffer;
}

void VncDecodeBudget::giveBack(uint64_t size) {
    std::lock_guard lock(mutex_);
    allocdBytes_ -= size;
    cond_.notify_all();
}

void VncDecodeBudget::wakeAll() {
    std::lock_guard lock(mutex_);
    cond_.notify_all();
}

uint64_t VncDecodeBudget::bytesInUse() const {
    std::lock_guard lock(mutex_);
    return allocdBytes_;
}

size_t VncDecodeBudget::waiterCount() const {
    std::lock_guard lock(mutex_);
    return waiters_;
}

}  // namespace velmora
