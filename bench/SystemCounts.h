// What a playback costs the system besides time: the read calls on the receive side, the
// times a thread went to sleep (each sleep needs a wake-up) and the processor time of the
// client's threads. The benchmark binary counts the reads itself, in place of the C
// library's read and recv, for every thread but the player's; the sleeps are the process's
// voluntary context switches and the processor time the process's user and system time,
// each less the player's own.
#pragma once

#include <cstdint>

namespace velmora::bench {

struct SystemCounts {
    uint64_t reads = 0;     // read/recv calls of more than 8 bytes (eventfd reads are 8)
    uint64_t sleeps = 0;    // voluntary context switches
    double cpuSeconds = 0;  // user and system time
};

// The counts since the process started.
SystemCounts systemCountsNow();
// The player's thread calls this once it is done: its sleeps and processor time are not
// the client's.
void excludeThisThreadFromCounts();
// Marks the calling thread as one whose reads are not counted (the player's).
void ignoreReadsOfThisThread();

}  // namespace velmora::bench
