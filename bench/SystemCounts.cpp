#include "bench/SystemCounts.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace velmora::bench {
namespace {

std::atomic<uint64_t> reads{0};
std::atomic<uint64_t> excludedSleeps{0};
thread_local bool ignored = false;

void count(size_t length) {
    if (length > 8 && !ignored) reads.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

SystemCounts systemCountsNow() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return {reads.load(), uint64_t(usage.ru_nvcsw) - excludedSleeps.load()};
}

void excludeThisThreadFromCounts() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    excludedSleeps += uint64_t(usage.ru_nvcsw);
}

void ignoreReadsOfThisThread() {
    ignored = true;
}

}  // namespace velmora::bench

// In place of the C library's: the library under test is linked statically and libvncclient
// resolves these against the executable first.
extern "C" ssize_t read(int fd, void* buffer, size_t length) {
    velmora::bench::count(length);
    return syscall(SYS_read, fd, buffer, length);
}

extern "C" ssize_t recv(int fd, void* buffer, size_t length, int flags) {
    velmora::bench::count(length);
    return syscall(SYS_recvfrom, fd, buffer, length, flags, nullptr, nullptr);
}
