// Captures what this process wrote to the system log by other means (journald entries with
// its own _PID) and feeds it into the facade as records of the file "TLASLLogCapture".
// Entries with TLLOG=1, sent by TLASLLogger or by the logging subsystem's failure reports,
// are skipped. Without a journal there is nothing to capture.
//
// The watch runs on a shared background queue from start() until stop(). A capture
// started again continues after the last entry delivered, never delivering one twice,
// and takes nothing logged before its own start.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "logging/TLLogMessage.h"
#include "platform/syslog/JournalReader.h"

namespace logging {

class TLASLLogCapture {
  public:
    TLASLLogCapture() = delete;

    static constexpr const char* kCaptureFileName = "TLASLLogCapture";
    static constexpr const char* kMarkField = "TLLOG";

    static void start();
    static void stop();
    static bool isCapturing();

    static uint64_t captureLevel();
    static void setCaptureLevel(uint64_t level);

    // Limits a reader to this process's entries.
    static void configureJournalReader(platform::JournalReader& reader);

    // The flag for a system-log priority: 0-2 error, 3 warning, 4 info, 5 debug, others
    // verbose; error records are delivered synchronously.
    static uint64_t flagForPriority(int priority);

    // Turns one entry into a record and logs it; answers whether it was logged.
    static bool aslMessageReceived(const platform::JournalReader::Entry& entry);

  private:
    static void captureAslLogs(uint64_t generation,
                               std::chrono::system_clock::time_point startTime);
};

}  // namespace logging
