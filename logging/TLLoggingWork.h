// Marks the calling thread as doing the logging subsystem's own work (a delivery, a
// logger call, a setter, a timer or file-watch handler) for the scope's lifetime. The
// exit-time flush reads it: by then the thread's other thread-local state may be gone, so
// it is a plain counter without a destructor.
#pragma once

namespace logging {

class TLLoggingWork {
  public:
    TLLoggingWork() { ++depth(); }
    ~TLLoggingWork() { --depth(); }
    TLLoggingWork(const TLLoggingWork&) = delete;
    TLLoggingWork& operator=(const TLLoggingWork&) = delete;

    static bool isActive() { return depth() > 0; }

  private:
    static int& depth() {
        static thread_local int value = 0;
        return value;
    }
};

// Set once the process has begun to exit; failure reports then avoid the system-log
// connection, which static destruction may already have torn down.
bool TLProcessIsExiting();

}  // namespace logging
