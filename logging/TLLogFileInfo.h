// One log file on disk, with its attributes read once and cached, and its archived mark
// (the extended attribute "user.com.brevant.log.archived", so it survives restarts).
// Not thread-safe: each caller works on objects of its own (the listings make new ones).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "logging/TLLogMessage.h"
#include "platform/files/FileStatus.h"

namespace logging {

class TLLogFileInfo {
  public:
    static constexpr const char* kArchivedAttributeName = "com.brevant.log.archived";

    static std::shared_ptr<TLLogFileInfo> logFileWithPath(std::string filePath);
    explicit TLLogFileInfo(std::string filePath);

    const std::string& filePath() const { return filePath_; }
    const std::string& fileName();
    // The status read on first use; `error` is set when the file could not be read.
    const platform::FileStatus& fileAttributes();
    // The birth time, else (a file system that keeps none) the time in the file's name.
    std::optional<TLLogTime> creationDate();
    std::optional<TLLogTime> modificationDate();
    // Read again on each use while it is 0.
    uint64_t fileSize();
    // Seconds since the creation date; 0 without one.
    double age();
    // The number after the time in the name; 1 when it has none.
    unsigned attemptNumber();

    bool isArchived();
    void setIsArchived(bool archived);

    bool hasExtendedAttributeWithName(std::string_view name);
    void addExtendedAttributeWithName(std::string_view name);
    void removeExtendedAttributeWithName(std::string_view name);

    // Moves the file to `newFileName` in the same folder, replacing what is there. When
    // the move fails the object keeps describing the file where it still is.
    void renameFile(const std::string& newFileName);
    // Forgets the cached name, attributes and dates (not the size).
    void reset();

    // Negative when this file comes first: the later date first; equal dates give 0.
    int reverseCompareByCreationDate(TLLogFileInfo& other);
    int reverseCompareByModificationDate(TLLogFileInfo& other);

    bool isEqual(const TLLogFileInfo& other) const { return filePath_ == other.filePath_; }
    bool operator==(const TLLogFileInfo& other) const { return isEqual(other); }
    std::string description();

  private:
    std::string filePath_;
    std::optional<std::string> fileName_;
    std::optional<platform::FileStatus> fileAttributes_;
    std::optional<std::optional<TLLogTime>> creationDate_;
    std::optional<std::optional<TLLogTime>> modificationDate_;
    uint64_t fileSize_ = 0;
};

}  // namespace logging
