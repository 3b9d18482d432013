// Delegates of the downloader and the uploader that record what they are told, for tests
// that run whole transfers.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/PeerReadyLimit.h"
#include "tests/velmora/filetransfer/FileTransferTestSupport.h"
#include "velmora/filetransfer/VncFileDownloader.h"
#include "velmora/filetransfer/VncFileUploader.h"

namespace fttest {

using velmora::VncFileDownloader;
using velmora::VncFileDownloaderDelegate;
using velmora::VncFileTransferErrors;
using velmora::VncFileUploader;
using velmora::VncFileUploaderDelegate;

// Stores what a delegate is told and lets a test wait for the end and then read it. Callbacks
// write and getters copy under one mutex per recorder, so both may run at the same time on
// different threads. A completion overwrites the stored errors but adds to completions_, so a
// repeated one shows as 2. Errors are worth reading only after waitForCompletion() has returned
// true; before that they are simply empty.
class DownloadRecorder : public VncFileDownloaderDelegate {
  public:
    void fileDownloaderDidProgress(VncFileDownloader&, double fraction,
                                   const std::map<std::string, platform::Dictionary>&, uint32_t,
                                   uint32_t, const VncFileTransferErrors&) override {
        std::lock_guard lock(mutex_);
        fractions_.push_back(fraction);
        // Pushed under the same lock as the fraction, so entry i of both lists belongs to one
        // report. The two getters lock separately, so copies taken during a transfer can differ in
        // length.
        reportTimes_.push_back(std::chrono::steady_clock::now());
    }
    std::vector<double> fractions() const {
        std::lock_guard lock(mutex_);
        return fractions_;
    }
    std::vector<std::chrono::steady_clock::time_point> reportTimes() const {
        std::lock_guard lock(mutex_);
        return reportTimes_;
    }
    void fileDownloaderCompletedDownloadsWithTopLevelURLs(
        VncFileDownloader&, const std::vector<std::string>& urls,
        const VncFileTransferErrors& errors) override {
        std::lock_guard lock(mutex_);
        completions_ += 1;
        urls_ = urls;
        errors_ = errors;
    }
    bool waitForCompletion(std::chrono::milliseconds timeout = testsupport::kPeerReadyLimit) {
        bool done = eventually(
            [this] {
                // The lock is held for one look at a time, so the callback can get in between
                // polls.
                std::lock_guard lock(mutex_);
                return completions_ > 0;
            },
            timeout);
        // A second completion that comes within these 50 ms is still counted, which lets a test's
        // check for exactly one catch it.
        std::this_thread::sleep_for(50ms);
        return done;
    }
    int completions() const {
        std::lock_guard lock(mutex_);
        return completions_;
    }
    std::vector<std::string> urls() const {
        std::lock_guard lock(mutex_);
        return urls_;
    }
    VncFileTransferErrors errors() const {
        std::lock_guard lock(mutex_);
        return errors_;
    }

  private:
    mutable std::mutex mutex_;
    int completions_ = 0;
    std::vector<std::string> urls_;
    VncFileTransferErrors errors_;
    std::vector<double> fractions_;
    std::vector<std::chrono::steady_clock::time_point> reportTimes_;
};

class UploadRecorder : public VncFileUploaderDelegate {
  public:
    void fileUploaderDidProgress(VncFileUploader&, double fraction,
                                 const std::map<std::string, double>&,
                                 const std::map<std::string, platform::Error>&) override {
        std::lock_guard lock(mutex_);
        fractions_.push_back(fraction);
    }
    // Keeps the errors alone; an empty map after a completion means that none was reported.
    void fileUploaderCompletedUploadOfFiles(
        VncFileUploader&, const std::vector<std::string>&, const std::vector<std::string>&,
        const std::map<std::string, platform::Error>& errors) override {
        std::lock_guard lock(mutex_);
        completions_ += 1;
        errors_ = errors;
    }
    // Unlike the download side, the limit is fixed: false comes back after about 15 seconds
    // without a completion.
    bool waitForCompletion() {
        bool done = eventually(
            [this] {
                std::lock_guard lock(mutex_);
                return completions_ > 0;
            },
            15s);
        std::this_thread::sleep_for(50ms);
        return done;
    }
    int completions() const {
        std::lock_guard lock(mutex_);
        return completions_;
    }
    std::map<std::string, platform::Error> errors() const {
        std::lock_guard lock(mutex_);
        return errors_;
    }
    std::vector<double> fractions() const {
        std::lock_guard lock(mutex_);
        return fractions_;
    }

  private:
    mutable std::mutex mutex_;
    int completions_ = 0;
    std::map<std::string, platform::Error> errors_;
    std::vector<double> fractions_;
};

}  // namespace fttest
