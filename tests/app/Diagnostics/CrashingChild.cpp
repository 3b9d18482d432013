// A process that installs the crash handler and then crashes the way its argument says:
// crashingChild FOLDER segv|raise|abort|overflow|wait ("wait" prints "ready" and waits for a
// signal from the test).
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/Diagnostics/TVOCrashReporter.h"

namespace {

volatile int* volatile nowhere = nullptr;

int recurse(int depth) {
    if (depth < 0) return 0;  // never: the stack runs out first
    volatile char pad[1024];
    pad[0] = static_cast<char>(depth);
    return recurse(depth + 1) + pad[0];
}

}  // namespace

int main(int argc, char** argv) {
    const rlimit noCore{0, 0};  // the test wants the report, not a core file
    setrlimit(RLIMIT_CORE, &noCore);
    if (argc < 3 || !TVOCrashReporter::install(argv[1])) return 2;
    const char* how = argv[2];
    if (!strcmp(how, "segv")) *nowhere = 1;
    if (!strcmp(how, "raise")) raise(SIGSEGV);
    if (!strcmp(how, "abort")) abort();
    if (!strcmp(how, "overflow")) return recurse(0);
    if (!strcmp(how, "wait")) {
        std::printf("ready\n");
        std::fflush(stdout);
        for (;;) pause();
    }
    return 3;
}
