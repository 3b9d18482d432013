// What the downloader reports to its owner, on the main queue. Local items are named by
// their absolute paths.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/values/Error.h"
#include "platform/values/Value.h"

namespace velmora {

class VncFileDownloader;

// Keys of a running download's progress entry.
inline constexpr char kVncFileTransferSequenceNumberKey[] = "sequenceNumber";
inline constexpr char kVncFileTransferProgressKey[] = "progress";

using VncFileTransferErrors = std::map<std::string, platform::Error>;

class VncFileDownloaderDelegate {
  public:
    virtual ~VncFileDownloaderDelegate() = default;

    // `fraction`: downloaded of announced bytes over all downloads (0 while nothing is
    // announced, 1 once all are done). `downloadProgress`: each running download's
    // temporary top-level item to {"sequenceNumber", "progress"}.
    virtual void fileDownloaderDidProgress(
        VncFileDownloader& downloader, double fraction,
        const std::map<std::string, platform::Dictionary>& downloadProgress,
        uint32_t completedFiles, uint32_t ofFiles, const VncFileTransferErrors& errorsSoFar) {
        (void)downloader, (void)fraction, (void)downloadProgress, (void)completedFiles,
            (void)ofFiles, (void)errorsSoFar;
    }
    // Once, when every download has finished, been cancelled or been cut off.
    virtual void fileDownloaderCompletedDownloadsWithTopLevelURLs(
        VncFileDownloader& downloader, const std::vector<std::string>& topLevelURLs,
        const VncFileTransferErrors& errors) {
        (void)downloader, (void)topLevelURLs, (void)errors;
    }
    // A finished item cannot go to `destination` (`error` says why, usually that something
    // is there): answer another path to try, and set `allowFileOverwrite` when what is
    // there may be replaced. No answer keeps the item in its container folder and reports
    // the error.
    virtual std::optional<std::string>
    fileDownloaderRequestsAlternativeURLForDownloadWithDestination(VncFileDownloader& downloader,
                                                                   const std::string& destination,
                                                                   const platform::Error& error,
                                                                   bool& allowFileOverwrite) {
        (void)downloader, (void)destination, (void)error, (void)allowFileOverwrite;
        return std::nullopt;
    }
};

}  // namespace velmora
