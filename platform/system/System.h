// Stands in for the few process facts the system asks of the operating system: the number
// of processors (with an override for tests), and the calling thread's id and name.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Online processors, or the override when one is set (0 clears it).
int processorCount();
void setProcessorCountOverride(int count);

// The kernel's id of the calling thread.
uint64_t currentThreadId();
// The calling thread's name (at most 15 bytes on Linux); empty when unnamed.
std::string currentThreadName();
void setCurrentThreadName(const std::string& name);
// The name of the running program.
std::string processName();
int processId();

}  // namespace platform
