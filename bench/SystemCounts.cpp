/*
 * Counts reads by defining read, readv, recvmsg and recv itself: each hands the requested length
 * to one shared counter, then makes the system call directly. Sleeps and processor time come from
 * getrusage, less what excluded threads have added to two running totals. All figures are
 * cumulative, so a caller measures a span by subtracting two snapshots.
 */
#include "bench/SystemCounts.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

namespace velmora::bench {
namespace {

std::atomic<uint64_t> reads{0};
std::atomic<uint64_t> excludedSleeps{0};
std::atomic<uint64_t> excludedCpuMicroseconds{0};
thread_local bool ignored = false;

uint64_t microseconds(const rusage& usage) {
    // 1.7 s user and 0.6 s system give 1 * 1000000 + 1300000 = 2300000.
    return uint64_t(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000 +
           uint64_t(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

void count(size_t length) {
    // Judges the length asked for, not received, so failed reads count too.
    if (length > 8 && !ignored) reads.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

SystemCounts systemCountsNow() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return {reads.load(), uint64_t(usage.ru_nvcsw) - excludedSleeps.load(),
            double(microseconds(usage) - excludedCpuMicroseconds.load()) / 1e6};
}

// Adds the thread's usage since its start, so a second call from one thread would subtract the
// earlier part twice.
void excludeThisThreadFromCounts() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    excludedSleeps += uint64_t(usage.ru_nvcsw);
    excludedCpuMicroseconds += microseconds(usage);
}

void ignoreReadsOfThisThread() {
    ignored = true;
}

}  // namespace velmora::bench

// In place of the C library's: the library under test is linked statically and libvncclient
// resolves these against the executable first.
extern "C" ssize_t read(int fd, void* buffer, size_t length) {
    velmora::bench::count(length);
    // Calling read here would recurse; syscall still returns -1 and sets errno.
    return syscall(SYS_read, fd, buffer, length);
}

extern "C" ssize_t readv(int fd, const struct iovec* pieces, int count) {
    size_t length = 0;
    for (int i = 0; i < count; ++i) length += pieces[i].iov_len;
    velmora::bench::count(length);
    return syscall(SYS_readv, fd, pieces, count);
}

extern "C" ssize_t recvmsg(int fd, struct msghdr* message, int flags) {
    size_t length = 0;
    for (size_t i = 0; i < message->msg_iovlen; ++i) length += message->msg_iov[i].iov_len;
    velmora::bench::count(length);
    return syscall(SYS_recvmsg, fd, message, flags);
}

extern "C" ssize_t recv(int fd, void* buffer, size_t length, int flags) {
    velmora::bench::count(length);
    return syscall(SYS_recvfrom, fd, buffer, length, flags, nullptr, nullptr);
}
