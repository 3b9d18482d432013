/*
 * Describes one log file by its path, going to the disk only when a value is asked for. Name,
 * status and dates are kept after the first read and answer later calls until reset() or a rename
 * drops them, while the archived mark is read from the file each time. Age and the comparisons
 * build on the dates, which build on the status and, for creation, on the name. Failed attribute
 * changes and renames go to the system log and are not returned to the caller.
 */
#include "logging/TLLogFileInfo.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "logging/TLLogFileName.h"
#include "logging/TLSystemLogReport.h"
#include "platform/files/ExtendedAttributes.h"
#include "platform/files/FileResult.h"

namespace logging {

namespace {

// A missing date on either side gives 0, the same answer as equal dates, so 0 does not mean that
// the dates are known. 11:00 against 10:00 gives -1, which puts the later file first.
int compareDatesLaterFirst(const std::optional<TLLogTime>& mine,
                           const std::optional<TLLogTime>& theirs) {
    if (!mine || !theirs) return 0;
    if (*mine > *theirs) return -1;
    if (*mine < *theirs) return 1;
    return 0;
}

// For "/a.log" the folder is the empty text; the slash that renameFile() adds then leads back to
// the root.
std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The formatter works in GMT, which makes the fixed " +0000" true. It is never destroyed, so a
// call during process exit still finds it.
std::string dateText(const std::optional<TLLogTime>& date) {
    if (!date) return {};
    static const auto* formatter =
        new TLDateFormatter("yyyy-MM-dd HH:mm:ss", TLDateFormatter::TimeZone::GMT);
    return formatter->stringFromDate(*date) + " +0000";
}

}  // namespace

std::shared_ptr<TLLogFileInfo> TLLogFileInfo::logFileWithPath(std::string filePath) {
    return std::make_shared<TLLogFileInfo>(std::move(filePath));
}

TLLogFileInfo::TLLogFileInfo(std::string filePath) : filePath_(std::move(filePath)) {}

// The reference, like that of fileAttributes(), lasts only until reset() or renameFile().
const std::string& TLLogFileInfo::fileName() {
    if (!fileName_) {
        size_t slash = filePath_.rfind('/');
        fileName_ = slash == std::string::npos ? filePath_ : filePath_.substr(slash + 1);
    }
    return *fileName_;
}

const platform::FileStatus& TLLogFileInfo::fileAttributes() {
    if (!fileAttributes_) fileAttributes_ = platform::fileStatus(filePath_);
    return *fileAttributes_;
}

// The outer optional says whether the lookup was done, the inner one whether it found a date, so a
// file without one is not looked up again before reset().
std::optional<TLLogTime> TLLogFileInfo::creationDate() {
    if (!creationDate_) {
        const auto& status = fileAttributes();
        std::optional<TLLogTime> date;
        if (status.ok() && status.birthTime) date = *status.birthTime;
        if (!date)
            if (auto name = TLLogFileName::parse(fileName())) date = name->time;
        creationDate_ = date;
    }
    return *creationDate_;
}

std::optional<TLLogTime> TLLogFileInfo::modificationDate() {
    if (!modificationDate_) {
        const auto& status = fileAttributes();
        modificationDate_ =
            status.ok() ? std::optional<TLLogTime>(status.modificationTime) : std::nullopt;
    }
    return *modificationDate_;
}

uint64_t TLLogFileInfo::fileSize() {
    // Asks the disk directly: the status cached by fileAttributes() would keep repeating the 0 of
    // a file that was empty when first read.
    if (fileSize_ == 0) {
        auto status = platform::fileStatus(filePath_);
        if (status.ok()) fileSize_ = status.size;
    }
    return fileSize_;
}

double TLLogFileInfo::age() {
    auto created = creationDate();
    if (!created) return 0;
    std::chrono::duration<double> seconds = std::chrono::system_clock::now() - *created;
    // A creation date 5 seconds ahead of the clock, as after the clock was set back, gives 5 and
    // not -5.
    return std::abs(seconds.count());
}

unsigned TLLogFileInfo::attemptNumber() {
    auto name = TLLogFileName::parse(fileName());
    return name ? name->attempt : 1;
}

bool TLLogFileInfo::isArchived() {
    return hasExtendedAttributeWithName(kArchivedAttributeName);
}

void TLLogFileInfo::setIsArchived(bool archived) {
    if (archived)
        addExtendedAttributeWithName(kArchivedAttributeName);
    else
        removeExtendedAttributeWithName(kArchivedAttributeName);
}

bool TLLogFileInfo::hasExtendedAttributeWithName(std::string_view name) {
    // Presence alone counts; the stored value is not looked at.
    return platform::getXattr(filePath_, name).present();
}

void TLLogFileInfo::addExtendedAttributeWithName(std::string_view name) {
    auto change = platform::setXattr(filePath_, name, std::string_view());
    if (change.failed())
        TLReportToSystemLog("TLLogFileInfo: setxattr(" + std::string(name) + ", " + fileName() +
                            "): error = " + platform::errorText(change.error));
}

void TLLogFileInfo::removeExtendedAttributeWithName(std::string_view name) {
    auto change = platform::removeXattr(filePath_, name);
    if (change.failed())
        TLReportToSystemLog("TLLogFileInfo: removexattr(" + std::string(name) + ", " + fileName() +
                            "): error = " + platform::errorText(change.error));
}

void TLLogFileInfo::renameFile(const std::string& newFileName) {
    // Without this return, the existing target removed below would be the file itself.
    if (newFileName == fileName()) return;
    const std::string newPath = folderOf(filePath_) + "/" + newFileName;
    if (access(newPath.c_str(), F_OK) == 0 && unlink(newPath.c_str()) != 0)
        TLReportToSystemLog("TLLogFileInfo: Error deleting archive (" + newFileName +
                            "): " + platform::errorText(errno));
    if (::rename(filePath_.c_str(), newPath.c_str()) != 0) {
        TLReportToSystemLog("TLLogFileInfo: Error renaming file (" + fileName() +
                            "): " + platform::errorText(errno));
    } else {
        // Changed only after a successful move, since later status reads and attribute calls go
        // through this path.
        filePath_ = newPath;
    }
    reset();
}

void TLLogFileInfo::reset() {
    fileName_.reset();
    fileAttributes_.reset();
    creationDate_.reset();
    modificationDate_.reset();
}

int TLLogFileInfo::reverseCompareByCreationDate(TLLogFileInfo& other) {
    return compareDatesLaterFirst(creationDate(), other.creationDate());
}

int TLLogFileInfo::reverseCompareByModificationDate(TLLogFileInfo& other) {
    return compareDatesLaterFirst(modificationDate(), other.modificationDate());
}

// The listed fileSize is read apart from the attributes, so the two sizes can differ while the
// file grows.
std::string TLLogFileInfo::description() {
    const auto& status = fileAttributes();
    std::string attributes;
    if (status.ok())
        attributes = "{size = " + std::to_string(status.size) +
                     "; permissions = " + std::to_string(status.permissions) + "}";
    char age[32];
    std::snprintf(age, sizeof age, "%.3f", this->age());
    return "{\n    filePath = \"" + filePath_ + "\";\n    fileName = \"" + fileName() +
           "\";\n    fileAttributes = " + (attributes.empty() ? "\"\"" : attributes) +
           ";\n    creationDate = \"" + dateText(creationDate()) +
           "\";\n    modificationDate = \"" + dateText(modificationDate()) +
           "\";\n    fileSize = " + std::to_string(fileSize()) + ";\n    age = " + age +
           ";\n    isArchived = " + (isArchived() ? "1" : "0") + ";\n}";
}

}  // namespace logging
