// A thread of a codec's that finishes its rectangles in the order they are posted, up to
// kSlots behind the caller, while the caller reads and inflates the next ones. Waiting, it
// spins a while before it sleeps, and so does the caller waiting for it: a rectangle of text
// takes a few microseconds, less than a sleeping thread takes to wake.
//
// The codec keeps the work of each slot; the helper calls `work(slot)` for each posted one.
// The thread is made at the first post, and only for a run of rectangles or a large one:
// waking a sleeping helper takes longer than decoding a small rectangle at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace velmora {

class VncDecodeHelper {
  public:
    static constexpr uint32_t kSlots = 16;
    // Rectangles in a row that a sleeping (or unmade) helper leaves to the caller.
    static constexpr uint32_t kWakeAfter = 4;

    // `name` names the thread; `work(slot)` answers false when the slot's rectangle failed.
    VncDecodeHelper(const char* name, std::function<bool(uint32_t slot)> work);
    ~VncDecodeHelper();
    VncDecodeHelper(const VncDecodeHelper&) = delete;
    VncDecodeHelper& operator=(const VncDecodeHelper&) = delete;

    // Whether the next rectangle should go to the helper rather than be decoded at once:
    // `large` ones always, the others while it is awake or after a run left to the caller.
    // Answering false counts the rectangle into that run.
    bool shouldPost(bool large);
    // The slot the next post fills, once the helper is done with what it held before.
    uint32_t slotForPost();
    // Hands the slot of slotForPost() over. False when no thread could be had: the caller
    // decodes it itself then.
    bool post();
    // Whether a posted rectangle failed since the last finish().
    bool failed() const;
    // Whether every posted rectangle is done.
    bool idle() const;
    // Waits until no posted rectangle for whose slot `beneath` holds is still to be done
    // (and so until every one posted before it is done too): a rectangle the caller draws
    // itself waits only for those it lies on.
    void drainBeneath(const std::function<bool(uint32_t slot)>& beneath);
    // Waits until every posted rectangle is done.
    void drain();
    // The same, and answers false when one failed; the failure is then forgotten, and so is
    // the run of rectangles left to the caller.
    bool finish();

  private:
    class Thread;
    const char* name_;
    std::function<bool(uint32_t)> work_;
    uint32_t idleRun_ = 0;
    std::unique_ptr<Thread> thread_;
};

}  // namespace velmora
