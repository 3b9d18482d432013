#include "logging/TLASLLogCapture.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "logging/TLLog.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/system/System.h"

namespace logging {

namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 100ms;

std::atomic<bool> gCapturing{false};
std::atomic<uint64_t> gCaptureLevel{TLLogLevelVerbose};
// Each start() begins a new watch; an older one ends when it sees a newer generation.
std::atomic<uint64_t> gGeneration{0};

// The last entry delivered, shared by successive watches.
std::mutex& cursorMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::string& lastCursor() {
    static auto* cursor = new std::string;
    return *cursor;
}

int parsePriority(const std::string& text) {
    return std::atoi(text.c_str());
}

}  // namespace

void TLASLLogCapture::start() {
    if (gCapturing.exchange(true)) return;
    uint64_t generation = ++gGeneration;
    // Counted from this call, not from when the watch gets going: on a busy machine that may
    // be a second later, and a message logged right after start() would be skipped.
    const auto startTime =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    platform::DispatchQueue::global()->async(
        [generation, startTime] { captureAslLogs(generation, startTime); });
}

void TLASLLogCapture::stop() {
    if (gCapturing.exchange(false)) ++gGeneration;
}

bool TLASLLogCapture::isCapturing() {
    return gCapturing.load();
}

uint64_t TLASLLogCapture::captureLevel() {
    return gCaptureLevel.load();
}

void TLASLLogCapture::setCaptureLevel(uint64_t level) {
    gCaptureLevel = level;
}

void TLASLLogCapture::configureJournalReader(platform::JournalReader& reader) {
    reader.matchPid(platform::processId());
}

uint64_t TLASLLogCapture::flagForPriority(int priority) {
    switch (priority) {
        case 0:
        case 1:
        case 2:
            return TLLogFlagError;
        case 3:
            return TLLogFlagWarning;
        case 4:
            return TLLogFlagInfo;
        case 5:
            return TLLogFlagDebug;
        default:
            return TLLogFlagVerbose;
    }
}

bool TLASLLogCapture::aslMessageReceived(const platform::JournalReader::Entry& entry) {
    if (!entry.hasField("MESSAGE")) return false;
    const int priority = parsePriority(entry.field("PRIORITY"));
    const uint64_t flag = flagForPriority(priority);
    const uint64_t level = captureLevel();
    if (!(flag & level)) return false;
    auto time = entry.realtime.time_since_epoch().count() != 0 ? entry.realtime
                                                               : std::chrono::system_clock::now();
    auto record = TLLogMessage::make(entry.field("MESSAGE"), level, flag, 0, kCaptureFileName, {},
                                     0, {}, 0, time);
    TLLog::log(flag != TLLogFlagError, std::move(record));
    return true;
}

void TLASLLogCapture::captureAslLogs(uint64_t generation,
                                     std::chrono::system_clock::time_point startTime) {
    platform::JournalReader reader;
    if (!reader.isOpen()) return;  // no journal: nothing to capture
    configureJournalReader(reader);

    std::string cursor;
    {
        std::lock_guard lock(cursorMutex());
        cursor = lastCursor();
    }
    // After what an earlier watch delivered, or else from this start.
    if (cursor.empty() || !reader.seekAfterCursor(cursor)) reader.seekToTime(startTime);

    auto current = [generation] { return gGeneration.load() == generation && gCapturing.load(); };
    while (current()) {
        while (auto entry = reader.next()) {
            if (entry->realtime < startTime) continue;
            if (entry->field(kMarkField) == "1") continue;
            {
                std::lock_guard lock(cursorMutex());
                // A newer watch has taken over: it delivers from here.
                if (!current()) return;
                lastCursor() = entry->cursor;
            }
            aslMessageReceived(*entry);
        }
        const auto waited = std::chrono::steady_clock::now();
        if (!reader.wait(kPollInterval)) {
            auto left = kPollInterval - (std::chrono::steady_clock::now() - waited);
            if (left > 0ms) std::this_thread::sleep_for(left);
        }
    }
}

}  // namespace logging
