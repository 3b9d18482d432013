// The synced-folder ("Dropbox") back end: "vederir.tvodata", a keyed archive of the list,
// in the linked folder. Reads and decoding run on background queues; the list built from
// them is installed on the main queue.
#include "app/Stores/TVODropboxFile.h"
#include "app/Stores/TVOKeyedArchiver.h"
#include "app/Stores/TVOKeyedUnarchiver.h"
#include "app/Stores/TVOSavedConnectionsController.h"
#include "app/Stores/TVOStoreFiles.h"
#include "app/TVOMainBundle.h"
#include "logging/TLLog.h"
#include "platform/dispatch/DispatchQueue.h"

using platform::Error;
using platform::Notification;
using platform::Value;

bool TVOSavedConnectionsController::isDropboxAvailableAndLinked() const {
    return dropboxManager_ && dropboxManager_->isLinked();
}

void TVOSavedConnectionsController::linkDropboxAccount() {
    if (!dropboxManager_->isLinked()) linkDropboxAccountIfNeeded();
}

void TVOSavedConnectionsController::unlinkDropboxAccount() {
    dropboxManager_->unlink();
}

void TVOSavedConnectionsController::dropboxAccountChanged(
    const std::optional<std::string>& folder) {
    // Only unlinking is handled here; a new link is handled by dropboxLinkFinished(), which also
    // starts the syncing.
    if (folder) return;
    TLLog("Dropbox account unlinked!");
    // The file is dropped before the setting changes, so reads still under way are refused on
    // arrival. Writing the setting makes the defaults observer switch to local storage, which
    // loads the local list.
    resetDropbox();
    if (connectionSyncMethod_ == kTVOConnectionSyncMethodDropbox)
        defaults_.setObject(kConnectionSyncMethodKey, kTVOConnectionSyncMethodLocal);
    announce(nullptr, Notification{TVOSavedConnectionsDropboxAccountUnlinkedNotification, this, {}},
             shared_from_this());
}

// With a linked folder, syncing starts at once. Otherwise the chooser's answer arrives through
// dropboxLinkFinished(), and until then the list in memory stays as it was.
void TVOSavedConnectionsController::linkDropboxAccountIfNeeded() {
    if (std::optional<std::string> folder = dropboxManager_->linkedAccount()) {
        startSyncing(folder);
        return;
    }
    std::weak_ptr<TVOSavedConnectionsController> weakSelf = weak_from_this();
    dropboxManager_->linkFromWindow([weakSelf](const std::optional<std::string>& folder) {
        if (auto self = weakSelf.lock()) self->dropboxLinkFinished(folder);
    });
}

// Runs for both outcomes of the chooser, with an empty folder for failure or cancellation. In that
// case the setting falls back to local, but only if Dropbox is still the method in force, so a
// choice the user made meanwhile is kept.
void TVOSavedConnectionsController::dropboxLinkFinished(const std::optional<std::string>& folder) {
    announce(nullptr,
             Notification{folder ? TVOSavedConnectionsDropboxAccountLinkedNotification
                                 : TVOSavedConnectionsDropboxAccountUnlinkedNotification,
                          this,
                          {}},
             shared_from_this());
    if (folder) {
        startSyncing(folder);
        return;
    }
    TLLog("Dropbox account error or user cancelled account linking");
    if (connectionSyncMethod_ == kTVOConnectionSyncMethodDropbox)
        defaults_.setObject(kConnectionSyncMethodKey, kTVOConnectionSyncMethodLocal);
}

// A synced folder needs no first synchronisation: what is in it is what there is.
bool TVOSavedConnectionsController::startSyncing(const std::optional<std::string>& folder) {
    if (!folder) return false;
    loadVederirFromDropbox();
    return true;
}

// Opens the file on first use and keeps it until resetDropbox(). Null means that no folder is
// linked or that opening failed; since a failure is not remembered, the next load or commit tries
// again.
std::shared_ptr<TVODropboxFile> TVOSavedConnectionsController::dropboxFile() {
    if (dbFile_) return dbFile_;
    const std::optional<std::string> folder = dropboxManager_->linkedAccount();
    if (!folder) return nullptr;
    Error error;
    dbFile_ = TVODropboxFile::openOrCreate(*folder, kDropboxFileName, &error);
    if (!dbFile_) TLLog("%@", error.description().c_str());
    return dbFile_;
}

void TVOSavedConnectionsController::loadVederirFromDropbox() {
    std::shared_ptr<TVODropboxFile> file = dropboxFile();
    if (!file) return;
    std::weak_ptr<TVOSavedConnectionsController> weakSelf = weak_from_this();
    std::weak_ptr<TVODropboxFile> weakFile = file;
    // The observer is stored in the file itself, so a strong capture of the file would form a
    // cycle and keep it alive. It is set before the first read is queued, so that changes arriving
    // meanwhile are not missed.
    file->setObserver([weakSelf, weakFile] {
        if (auto observed = weakFile.lock()) readDropboxVersion(weakSelf, observed, true, false);
    });
    // Looked up here because the list belongs to the main thread, while the read runs on the
    // file's queue.
    const bool noListYet = !mutableVederir_;
    file->queue()->async(
        [weakSelf, file, noListYet] { readDropboxVersion(weakSelf, file, false, noListYet); });
}

// The first load reads whatever is there; the observer asks only for something newer. Both hand
// their result to the main queue together with the write generation seen by the read, which
// installDropboxVersion() compares again.
void TVOSavedConnectionsController::readDropboxVersion(
    const std::weak_ptr<TVOSavedConnectionsController>& weakSelf,
    const std::shared_ptr<TVODropboxFile>& file, bool onlyWhenNewer, bool installEmpty) {
    if (weakSelf.expired()) return;
    Error error;
    std::optional<TVODropboxFile::Version> version =
        onlyWhenNewer ? file->readIfNewer(&error) : file->readData(&error);
    // No version and no error means that there was nothing newer to read, so only real failures
    // are logged.
    if (!version) {
        if (!error.isEmpty())
            TLLog("Cannot read %@: %@", file->path().c_str(), error.description().c_str());
        return;
    }
    if (onlyWhenNewer) TLLog("loadVederirFromDropbox observer: New file on Dropbox detected");
    if (version->bytes.empty()) {
        // A file made a moment ago holds nothing yet: the list stays as it is.
        if (installEmpty) {
            platform::DispatchQueue::main()->async(
                [weakSelf, file, generation = version->writeGeneration] {
                    // Checked again on the main queue, since a list may have been installed or
                    // begun after the read was queued. An empty file can make the store ready but
                    // cannot clear a list that exists.
                    if (auto self = weakSelf.lock(); self && !self->mutableVederir_)
                        self->installDropboxVersion(file, platform::Array{}, generation);
                });
        }
        return;
    }
    Value root = TVOKeyedUnarchiver::unarchiveObjectWithData(version->bytes, &error);
    if (!root.isArray()) {
        TLLog("Ignoring %@: %@", file->path().c_str(),
              root.isNull() ? error.localizedDescription().c_str() : "not a list");
        // Kept locally: the next commit replaces the file, and it may hold what another
        // version of the application wrote.
        TVOStoreFiles::keepCopy(TVOApplicationSupportDirectory() + "/" + kDropboxFileName,
                                version->bytes);
        return;
    }
    platform::DispatchQueue::main()->async(
        [weakSelf, file, root = std::move(root), generation = version->writeGeneration] {
            if (auto self = weakSelf.lock()) self->installDropboxVersion(file, root, generation);
        });
}

// On the main queue.
void TVOSavedConnectionsController::installDropboxVersion(
    const std::shared_ptr<TVODropboxFile>& file, const Value& array, uint64_t writeGeneration) {
    // Nothing stale: not after a switch away or a reset, and not over a commit made since
    // the read began (that commit is the newer version).
    if (connectionSyncMethod_ != kTVOConnectionSyncMethodDropbox || file != dbFile_) return;
    // For example, a version read at generation 4 is discarded if the file reports 5 by now;
    // installing it would undo the user's latest change in memory.
    if (file->writeGeneration() != writeGeneration) return;
    std::shared_ptr<TVOScreenList> list = vederirFromArray(array);
    for (const auto& screen : *list) TLLog("%@", screen->name().value_or("(null)").c_str());
    setMutableVederir(std::move(list));
}

// Background reads may still hold the file, so it is closed explicitly instead of waiting for the
// last reference. Clearing dbFile_ also makes their results fail the identity check in
// installDropboxVersion(). Calling this with no file open does nothing.
void TVOSavedConnectionsController::resetDropbox() {
    if (dbFile_) dbFile_->close();
    dbFile_.reset();
}

void TVOSavedConnectionsController::saveVederirToDropbox() {
    std::shared_ptr<TVODropboxFile> file = dropboxFile();
    if (!file) {
        TLLog("Not saving the saved vederir: no synced folder is linked");
        return;
    }
    Error error;
    std::optional<platform::Data> archive =
        TVOKeyedArchiver::archivedDataWithRootObject(archiveArray(), &error);
    // Archiving and writing share one error, and the short circuit keeps a failed archive from
    // being written. After a failure the list in memory is unchanged, and the next commit tries
    // again with the whole list.
    if (!archive || !file->writeData(*archive, &error))
        TLLog("Cannot save %@: %@", file->path().c_str(), error.description().c_str());
}
