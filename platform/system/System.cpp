/*
 * Answers process and thread facts straight from the system on each call, with one atomic override
 * for the processor count.
 */
#include "platform/system/System.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

extern char* program_invocation_short_name;

namespace platform {
namespace {
std::atomic<int> gProcessorOverride{0};
}

int processorCount() {
    int forced = gProcessorOverride.load();
    if (forced > 0) return forced;
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf answers -1 on failure; callers still get at least 1.
    return online > 0 ? static_cast<int>(online) : 1;
}

void setProcessorCountOverride(int count) {
    // A negative count is stored as 0, meaning no override.
    gProcessorOverride.store(count > 0 ? count : 0);
}

uint64_t currentThreadId() {
    return static_cast<uint64_t>(syscall(SYS_gettid));
}

std::string currentThreadName() {
    char name[16] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
    return name;
}

void setCurrentThreadName(const std::string& name) {
    // Linux refuses names over 15 bytes and keeps the old one, so longer names are cut first.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string processName() {
    return program_invocation_short_name ? program_invocation_short_name : "";
}

int processId() {
    return static_cast<int>(getpid());
}

}  // namespace platform
