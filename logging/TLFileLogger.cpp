/*
 * Appends formatted records to a file that is opened at the first record and replaced once it is
 * rolled. logMessage formats a record and passes it to writeLine, which gets the descriptor from
 * currentLogFileHandle; that call picks or creates the file and sets up its age timer and its
 * watch. The size check after a write, the timer, the watch and explicit requests all end in
 * rollLogFileNow, which archives the file and clears the state, so that the next record opens
 * another. The file state has no lock and relies on the logger's queue.
 */
#include "logging/TLFileLogger.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <exception>

#include "logging/TLLogFileFormatterDefault.h"
#include "logging/TLLogFileManagerDefault.h"
#include "logging/TLLoggingWork.h"
#include "logging/TLSystemLogReport.h"
#include "platform/files/ExtendedAttributes.h"
#include "platform/files/FileResult.h"

namespace logging {

namespace {

constexpr int kMaximumReportedWriteFailures = 10;

// Shared by every file logger of the process.
std::atomic<int> gWriteFailures{0};

void reportWriteFailure(const std::string& description) {
    // Counts first and compares the local result, so that of several loggers failing at once
    // exactly one sees the tenth failure and adds the closing note.
    int count = ++gWriteFailures;
    if (count > kMaximumReportedWriteFailures) return;
    TLReportToSystemLog("TLFileLogger.logMessage: " + description);
    if (count == kMaximumReportedWriteFailures)
        TLReportToSystemLog(
            "TLFileLogger.logMessage: Too many exceptions -- will not log any more of them.");
}

// The errno of the failed write, 0 when everything was written.
int writeAll(int fd, const char* bytes, size_t length) {
    // write may take only part of the data, so the loop goes on from where it stopped; a signal
    // that interrupts it before a byte is written is no failure.
    while (length > 0) {
        ssize_t written = ::write(fd, bytes, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes += written;
        length -= static_cast<size_t>(written);
    }
    return 0;
}

}  // namespace

TLFileLogger::TLFileLogger() : TLFileLogger(std::make_shared<TLLogFileManagerDefault>()) {}

TLFileLogger::TLFileLogger(std::shared_ptr<TLLogFileManager> logFileManager)
    : TLAbstractLogger(kLoggerName), logFileManager_(std::move(logFileManager)) {
    installFormatterNow(std::make_shared<TLLogFileFormatterDefault>());
}

TLFileLogger::~TLFileLogger() {
    // The file is closed but not marked as archived, so a later logger can go on writing to it.
    if (currentLogFileHandle_ >= 0) {
        ::fdatasync(currentLogFileHandle_);
        ::close(currentLogFileHandle_);
    }
    if (currentLogFileVnode_) currentLogFileVnode_->cancel();
    if (rollingTimer_) rollingTimer_->cancel();
}

// Needs the logger to be owned by a shared_ptr; shared_from_this throws otherwise, so the
// constructors cannot use this.
std::weak_ptr<TLFileLogger> TLFileLogger::weakSelf() {
    return std::static_pointer_cast<TLFileLogger>(shared_from_this());
}

uint64_t TLFileLogger::maximumFileSize() {
    return readOnLoggerQueue([this] { return maximumFileSize_; });
}

void TLFileLogger::setMaximumFileSize(uint64_t maximumFileSize) {
    // The queued change holds a strong reference, so the logger outlives it even if the caller
    // lets go.
    auto self = std::static_pointer_cast<TLFileLogger>(shared_from_this());
    changeOnLoggerQueue(
        [self, maximumFileSize] {
            self->maximumFileSize_ = maximumFileSize;
            // Applied to the open file at once: lowering the limit to 1000 with 5000 bytes written
            // rolls it here, without waiting for a record.
            self->maybeRollLogFileDueToSize();
        },
        false);
}

double TLFileLogger::rollingFrequency() {
    return readOnLoggerQueue([this] { return rollingFrequency_; });
}

void TLFileLogger::setRollingFrequency(double rollingFrequency) {
    auto self = std::static_pointer_cast<TLFileLogger>(shared_from_this());
    changeOnLoggerQueue(
        [self, rollingFrequency] {
            self->rollingFrequency_ = rollingFrequency;
            // Also restarts the timer when the file is not due yet, since the old one was set for
            // the previous frequency.
            self->maybeRollLogFileDueToAge();
        },
        false);
}

std::shared_ptr<TLLogFileInfo> TLFileLogger::currentLogFileInfo() {
    return readOnLoggerQueue([this] { return currentLogFileInfo_; });
}

void TLFileLogger::rollLogFile() {
    rollLogFile(nullptr);
}

void TLFileLogger::rollLogFile(std::function<void()> completion) {
    auto self = std::static_pointer_cast<TLFileLogger>(shared_from_this());
    changeOnLoggerQueue(
        [self, completion = std::move(completion)] {
            self->rollLogFileNow();
            // Queued even when no file was open and nothing was rolled, so the caller hears back
            // either way.
            if (completion) platform::DispatchQueue::main()->async(completion);
        },
        true);
}

void TLFileLogger::willRemoveLogger() {
    // TLLog calls this on the logger's queue, where the file state may be touched directly.
    rollLogFileNow();
}

void TLFileLogger::logMessage(const TLLogMessagePtr& logMessage) {
    TLLogText text = logMessage->messageText();
    bool formatted = false;
    if (formatter_) {
        TLLogText line = formatter_->formatLogMessage(*logMessage);
        // Compares pointers, not characters: a formatter that hands back the record's own text
        // object counts as not having formatted, while a new string with equal characters does
        // count.
        formatted = line != text;
        text = std::move(line);
    }
    // A formatter's null means that this logger leaves the record out.
    if (!text) return;

    // Unformatted text gets a line end whatever the option says, formatted text only while it is
    // on; text that already ends in a newline gets no second one.
    const bool appendNewline = (!formatted || appendNewlineForCustomFormatters_.load()) &&
                               (text->empty() || text->back() != '\n');
    try {
        if (appendNewline)
            writeLine(*text + '\n');
        else
            writeLine(*text);
    } catch (const std::exception& exception) {
        reportWriteFailure(exception.what());
    }
}

void TLFileLogger::writeLine(const std::string& line) {
    int fd = currentLogFileHandle();
    // Without a file the record is lost for this logger; it is not kept for later.
    if (fd < 0) return;
    if (int error = writeAll(fd, line.data(), line.size()); error != 0)
        reportWriteFailure("write to " + currentLogFileInfo_->filePath() + ": " +
                           platform::errorText(error));
    // Checked after writing, so a record is never split between files and the file may pass the
    // limit: at 990 of 1000 bytes, a 50-byte line brings it to 1040 and then rolls it.
    maybeRollLogFileDueToSize();
}

std::shared_ptr<TLLogFileInfo> TLFileLogger::currentLogFileInfoOnQueue() {
    if (currentLogFileInfo_) return currentLogFileInfo_;

    auto infos = logFileManager_->sortedLogFileInfos();
    if (!infos.empty()) {
        // The front of the sorted list is taken as the newest file, the only one considered for
        // reuse.
        const auto& newest = infos.front();
        if (!newest->isArchived()) {
            // Reaching a limit exactly already counts, as in the later checks, so a full file is
            // not reopened just to be rolled.
            const bool tooBig = maximumFileSize_ > 0 && newest->fileSize() >= maximumFileSize_;
            const bool tooOld = rollingFrequency_ > 0 && newest->age() >= rollingFrequency_;
            const bool due = tooBig || tooOld;
            if (!doNotReuseLogFiles_.load() && !due) {
                currentLogFileInfo_ = newest;
            } else if (due) {
                newest->setIsArchived(true);
                logFileManager_->didArchiveLogFile(newest->filePath());
            }
        }
    }
    if (!currentLogFileInfo_) {
        std::string path = logFileManager_->createNewLogFile();
        if (path.empty()) return nullptr;  // the manager reported it
        currentLogFileInfo_ = TLLogFileInfo::logFileWithPath(std::move(path));
    }
    return currentLogFileInfo_;
}

int TLFileLogger::currentLogFileHandle() {
    if (currentLogFileHandle_ >= 0) return currentLogFileHandle_;
    auto info = currentLogFileInfoOnQueue();
    if (!info) return -1;

    // No O_CREAT, because the manager creates the files. O_APPEND puts each write at the current
    // end, and O_NOFOLLOW refuses a path whose last part is a symbolic link.
    const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
    int fd = ::open(info->filePath().c_str(), flags);
    if (fd < 0) {
        // Saved before the second attempt, whose calls may overwrite errno; the report names the
        // first failure.
        const int error = errno;
        const std::string failedPath = info->filePath();
        // A file left by an earlier run that we may not write: start a new one instead.
        currentLogFileInfo_.reset();
        std::string path = logFileManager_->createNewLogFile();
        if (!path.empty()) {
            currentLogFileInfo_ = TLLogFileInfo::logFileWithPath(path);
            fd = ::open(path.c_str(), flags);
            // Dropping the info makes the next record start again with the choice of a file.
            if (fd < 0) currentLogFileInfo_.reset();
        }
        if (fd < 0) {
            if (!openFailureReported_)
                TLReportToSystemLog("TLFileLogger: Error opening log file (" + failedPath +
                                    "): " + platform::errorText(error));
            openFailureReported_ = true;
            return -1;
        }
    }
    // Success ends the silence, so a later failure is reported anew.
    openFailureReported_ = false;
    currentLogFileHandle_ = fd;

    // Has to come after currentLogFileInfo_ is set, as its creation date gives the deadline.
    scheduleTimerToRollLogFileDueToAge();

    // Deleting an open file shows only as its link count dropping to 0; a move as a rename.
    std::weak_ptr<TLFileLogger> weak = weakSelf();
    // The handler holds a weak reference, since a strong one would make the logger and its watch
    // keep each other alive.
    currentLogFileVnode_ = platform::FileWatchSource::watchDescriptor(
        fd, platform::FileWatchSource::Delete | platform::FileWatchSource::Rename, loggerQueue(),
        [weak](unsigned) {
            TLLoggingWork work;
            if (auto self = weak.lock()) self->rollLogFileNow();
        });
    return currentLogFileHandle_;
}

void TLFileLogger::rollLogFileNow() {
    // With no open file there is nothing to archive, so a second roll in a row does nothing.
    if (currentLogFileHandle_ < 0) return;

    ::fdatasync(currentLogFileHandle_);
    // Marked through the descriptor: a file moved away keeps its mark, a deleted one needs
    // none.
    auto change = platform::setXattr(currentLogFileHandle_, TLLogFileInfo::kArchivedAttributeName,
                                     std::string_view());
    if (change.failed())
        TLReportToSystemLog(
            "TLLogFileInfo: setxattr(" + std::string(TLLogFileInfo::kArchivedAttributeName) + ", " +
            currentLogFileInfo_->fileName() + "): error = " + platform::errorText(change.error));
    ::close(currentLogFileHandle_);
    currentLogFileHandle_ = -1;

    const std::string path = currentLogFileInfo_->filePath();
    logFileManager_->didRollAndArchiveLogFile(path);
    currentLogFileInfo_.reset();

    // The watch and the timer belong to the old file; left running, they could roll the next one
    // by mistake.
    if (currentLogFileVnode_) {
        currentLogFileVnode_->cancel();
        currentLogFileVnode_.reset();
    }
    if (rollingTimer_) {
        rollingTimer_->cancel();
        rollingTimer_.reset();
    }
}

void TLFileLogger::maybeRollLogFileDueToSize() {
    if (maximumFileSize_ == 0 || currentLogFileHandle_ < 0) return;
    // Appending keeps the position at the end; asking for the end also covers a file
    // opened but not written yet.
    off_t position = ::lseek(currentLogFileHandle_, 0, SEEK_END);
    // A failed seek gives -1 and leaves the file in use; the sign is tested first because the cast
    // would turn -1 into a huge size.
    if (position >= 0 && static_cast<uint64_t>(position) >= maximumFileSize_) rollLogFileNow();
}

void TLFileLogger::maybeRollLogFileDueToAge() {
    if (rollingFrequency_ > 0 && currentLogFileInfo_ &&
        currentLogFileInfo_->age() >= rollingFrequency_) {
        // This also cancels the timer; the next file sets its own when it is opened.
        rollLogFileNow();
        return;
    }
    scheduleTimerToRollLogFileDueToAge();
}

void TLFileLogger::scheduleTimerToRollLogFileDueToAge() {
    if (rollingTimer_) {
        rollingTimer_->cancel();
        rollingTimer_.reset();
    }
    if (!currentLogFileInfo_ || rollingFrequency_ <= 0) return;

    // Counts from the file's creation, not from its opening: with 86,400 seconds, a file begun at
    // 10:00 and reopened at 15:00 still rolls at 10:00 the next day. An unknown creation date
    // counts as now.
    auto created = currentLogFileInfo_->creationDate().value_or(std::chrono::system_clock::now());
    auto rollingTime = created + std::chrono::duration_cast<TLLogTime::duration>(
                                     std::chrono::duration<double>(rollingFrequency_));
    std::weak_ptr<TLFileLogger> weak = weakSelf();
    rollingTimer_ = platform::DispatchTimer::create(loggerQueue(), [weak] {
        TLLoggingWork work;
        if (auto self = weak.lock()) self->maybeRollLogFileDueToAge();
    });
    rollingTimer_->scheduleOnceAt(rollingTime);
    rollingTimer_->resume();
}

}  // namespace logging
