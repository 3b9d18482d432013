// What the downloader knows of one download: its counts, its open current file and
// directories, its container folder and top-level item, and its errors. Held and changed
// only under the downloader's lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/values/Error.h"
#include "velmora/filetransfer/VncDownloadDirectory.h"
#include "velmora/filetransfer/VncFileTransferAttributes.h"

namespace velmora {

// The file being written: its descriptor is used on the file I/O queue only.
struct VncFileDownloaderOpenFile {
    int fd = -1;
    std::string path;
    // Where it is, for removing it when it did not arrive whole.
    std::shared_ptr<VncDownloadDirectory> parent;
    std::string name;
    bool topLevel = false;
    uint64_t expectedBytes = 0;
    VncFileTransferAttributes attributes;
    // File I/O queue: a write failed; nothing more is written.
    bool failed = false;
    // Under the downloader's lock until its end is queued: bytes are missing or did not
    // inflate.
    bool incomplete = false;

    ~VncFileDownloaderOpenFile();
};

class VncFileDownloaderStream {
  public:
    bool hasReceivedSummary = false;
    bool finished = false;
    bool cancelled = false;
    uint32_t downloadedFiles = 0;
    std::vector<std::string> completedFileURLs;
    uint64_t downloadedBytes = 0;
    uint64_t currentFileDownloadedBytes = 0;
    std::shared_ptr<VncFileDownloaderOpenFile> currentFileHandle;
    std::string currentFileURL;
    std::map<std::string, platform::Error> errors;
    std::string topLevelItemTempURL;
    std::string topLevelItemFinalURL;
    std::string downloadContainerFolderURL;
    double lastReportedFraction = -1.0;
    std::vector<std::string> directoryStack;
    std::vector<VncFileTransferAttributes> directoryAttributeStack;
    VncFileTransferAttributes currentFileAttributes;

    // The folders by descriptor: the destination, the container, and one per entry of the
    // directory stack (none for a folder that was refused or could not be made, whose
    // contents are then skipped).
    std::shared_ptr<VncDownloadDirectory> destination;
    std::shared_ptr<VncDownloadDirectory> container;
    std::vector<std::shared_ptr<VncDownloadDirectory>> directoryHandles;
    // The top-level item: its name, and for a folder its descriptor and attributes, applied
    // only once it has been moved into place (a read-only folder could not be moved).
    std::string topLevelName;
    bool sawTopLevelItem = false;
    std::shared_ptr<VncDownloadDirectory> topLevelDirectory;
    VncFileTransferAttributes topLevelAttributes;
    // Nothing of this download can be written (refused top-level item, no container).
    bool skipEverything = false;
    // The top-level item was a file that did not arrive whole and has been removed.
    bool topLevelRemoved = false;
    // A file that did not arrive whole could not be removed: the top-level item stays in
    // the container rather than take its final name.
    bool keepInContainer = false;
    // The current file already has its error for extra data, or for data that did not
    // inflate.
    bool currentFileOverran = false;
    bool currentFileInflateFailed = false;
    uint64_t announcedBytes = 0;
    uint32_t announcedFiles = 0;

    // A later error for the same URL replaces the earlier one.
    void addError(const platform::Error& error, const std::string& url) {
        errors.insert_or_assign(url, error);
    }
};

}  // namespace velmora
