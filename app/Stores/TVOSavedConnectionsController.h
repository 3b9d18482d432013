// The process's ordered list of saved vederir (TVOScreen), kept in one of three back ends
// chosen by the user default "connectionSyncMethod":
//   2 local:   "vederir.plist" (XML property list, an array of settings dictionaries) in
//              $XDG_DATA_HOME/Tevalo, written atomically;
//   0 iCloud:  not available on Linux (iCloudIsAvailable() is false); its stand-in keeps
//              the list under "vederir" in a file-backed key-value store, and the store
//              moves on to local storage at once, leaving the setting at 0;
//   1 Dropbox: "vederir.tvodata", a keyed archive of the same array, in a linked synced
//              folder that is watched for other computers' changes.
// Every change is committed to the back end in force before it is announced; every
// announcement (delegate first, then the notification) is queued on the main queue.
//
// Notifications (through the default NotificationCenter; the sender is the object named):
//   "TVOSavedConnectionsAddedNotification"    the inserted screen
//   "TVOSavedConnectionsMovedNotification"    the moved screen; {"fromIndex", "toIndex"}
//   "TVOSavedConnectionsDeletedNotification"  the removed screen; {"index"}
//   "TVOSavedConnectionsUpdatedNotification"  the screen passed in; {"index"}
//   "TVOSavedConnectionsReloadedNotification" the new list (TVOScreenList)
//   "TVOSavedConnectionsDropboxAccountLinkedNotification" / "…UnlinkedNotification"  the store
// A sender is alive while its notification is delivered.
//
// Failures never lose the list: a broken "vederir.plist" is moved aside and kept, a file
// that cannot be read is never written over, write failures are logged and the list in
// memory stays, indexes out of range are logged and ignored, and an unreadable synced
// archive leaves the list as it was (a copy of it is kept beside it).
//
// Main thread only (the store's own background reads install on the main queue).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/Models/TVOScreen.h"
#include "app/Stores/TVODropboxAccountManager.h"
#include "app/Stores/TVOSavedConnectionsControllerDelegate.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/notifications/NotificationCenter.h"

class TVODropboxFile;
class TVOUbiquitousKeyValueStore;

using TVOConnectionSyncMethod = int32_t;
inline constexpr TVOConnectionSyncMethod kTVOConnectionSyncMethodNone = -1;
inline constexpr TVOConnectionSyncMethod kTVOConnectionSyncMethodICloud = 0;
inline constexpr TVOConnectionSyncMethod kTVOConnectionSyncMethodDropbox = 1;
inline constexpr TVOConnectionSyncMethod kTVOConnectionSyncMethodLocal = 2;

inline constexpr char TVOSavedConnectionsAddedNotification[] =
    "TVOSavedConnectionsAddedNotification";
inline constexpr char TVOSavedConnectionsMovedNotification[] =
    "TVOSavedConnectionsMovedNotification";
inline constexpr char TVOSavedConnectionsDeletedNotification[] =
    "TVOSavedConnectionsDeletedNotification";
inline constexpr char TVOSavedConnectionsUpdatedNotification[] =
    "TVOSavedConnectionsUpdatedNotification";
inline constexpr char TVOSavedConnectionsReloadedNotification[] =
    "TVOSavedConnectionsReloadedNotification";
inline constexpr char TVOSavedConnectionsDropboxAccountLinkedNotification[] =
    "TVOSavedConnectionsDropboxAccountLinkedNotification";
inline constexpr char TVOSavedConnectionsDropboxAccountUnlinkedNotification[] =
    "TVOSavedConnectionsDropboxAccountUnlinkedNotification";

class TVOSavedConnectionsController
    : public std::enable_shared_from_this<TVOSavedConnectionsController> {
  public:
    static constexpr size_t NSNotFound = SIZE_MAX;

    // User-defaults keys.
    static constexpr char kConnectionSyncMethodKey[] = "connectionSyncMethod";
    static constexpr char kUseCloudStorageKey[] = "useCloudStorage";  // of earlier versions
    static constexpr char kFirstSyncMarkerKey[] = "fa4bbb55-29a8-4db9-bdc6-1f6e90254z12";
    // Names of the stored list.
    static constexpr char kLocalFileName[] = "vederir.plist";
    static constexpr char kCloudKey[] = "vederir";
    static constexpr char kDropboxFileName[] = "vederir.tvodata";

    // The one store of the process, over the standard user defaults; made on first use.
    static std::shared_ptr<TVOSavedConnectionsController> sharedInstance();
    // A store over `defaults` (which must outlive it), started at once (init /
    // initWithDelegate:).
    static std::shared_ptr<TVOSavedConnectionsController> create(
        platform::UserDefaults& defaults,
        std::weak_ptr<TVOSavedConnectionsControllerDelegate> delegate = {});
    ~TVOSavedConnectionsController();
    TVOSavedConnectionsController(const TVOSavedConnectionsController&) = delete;
    TVOSavedConnectionsController& operator=(const TVOSavedConnectionsController&) = delete;

    // False until the first list has been installed.
    bool isReady() const { return ready_; }
    std::weak_ptr<TVOSavedConnectionsControllerDelegate> delegate() const { return delegate_; }
    void setDelegate(std::weak_ptr<TVOSavedConnectionsControllerDelegate> delegate) {
        delegate_ = std::move(delegate);
    }

    // Back ends.
    TVOConnectionSyncMethod connectionSyncMethod() const { return connectionSyncMethod_; }
    void setConnectionSyncMethod(TVOConnectionSyncMethod method);
    bool iCloudIsAvailable() const { return false; }
    bool isDropboxAvailableAndLinked() const;
    // Links (asking for a folder through the account manager's chooser) and starts syncing.
    void linkDropboxAccount();
    void unlinkDropboxAccount();
    TVODropboxAccountManager& dropboxAccountManager() { return *dropboxManager_; }

    // The list itself (empty before the first load).
    const TVOScreenList& vederir() const;
    size_t indexForScreen(const TVOScreen& screen) const;
    std::shared_ptr<TVOScreen> screenWithUniqueIdentifier(const std::string& identifier) const;
    std::shared_ptr<TVOScreen> screenWithName(const std::string& name) const;

    // Mutations: each commits, then announces.
    size_t addScreen(std::shared_ptr<TVOScreen> screen);
    // The index, or NSNotFound (logged, nothing changed) when it is beyond the end.
    size_t insertScreen(std::shared_ptr<TVOScreen> screen, size_t index);
    void moveScreenAtIndex(size_t fromIndex, size_t toIndex);
    void deleteScreenAtIndex(size_t index);
    // Stores a copy of `newScreen` at `index` when that is where its "uniqueID" is.
    bool updateScreenAtIndex(size_t index, std::shared_ptr<TVOScreen> newScreen);
    // Commits the list (after changing a screen's settings in place).
    void save();

    // Installs a list loaded from a back end: nothing happens for the list already
    // installed; an empty one is replaced by a fresh empty list. Marks the store ready and
    // announces the reload.
    void setMutableVederir(std::shared_ptr<TVOScreenList> vederir);

    // $XDG_DATA_HOME/Tevalo/vederir.plist (the folder is created).
    static std::string localStoragePath();

  private:
    TVOSavedConnectionsController(platform::UserDefaults& defaults,
                                  std::weak_ptr<TVOSavedConnectionsControllerDelegate> delegate);
    void start();

    TVOScreenList& mutableList();
    static std::shared_ptr<TVOScreenList> vederirFromArray(const platform::Value& array);
    platform::Value archiveArray() const;
    void commitChangesToStorage();
    void connectionSyncMethodChanged(const platform::Value& newValue);
    void announce(std::function<void(TVOSavedConnectionsControllerDelegate&)> delegateCall,
                  platform::Notification notification, std::shared_ptr<void> keepAlive);

    // Local back end.
    void migrateOldLocalFile();
    void loadLocal();
    void saveLocal();
    // iCloud stand-in.
    void startICloud();
    void stopICloud();
    void loadFromICloud();
    void iCloudChangedExternally(const platform::Notification& notification);
    void saveToICloud();
    // Dropbox back end.
    void dropboxAccountChanged(const std::optional<std::string>& folder);
    void linkDropboxAccountIfNeeded();
    void dropboxLinkFinished(const std::optional<std::string>& folder);
    bool startSyncing(const std::optional<std::string>& folder);
    std::shared_ptr<TVODropboxFile> dropboxFile();
    void loadVederirFromDropbox();
    // On a background queue; holds the store only weakly, so it never outlives its owner there.
    static void readDropboxVersion(const std::weak_ptr<TVOSavedConnectionsController>& store,
                                   const std::shared_ptr<TVODropboxFile>& file, bool onlyWhenNewer,
                                   bool installEmpty);
    void installDropboxVersion(const std::shared_ptr<TVODropboxFile>& file,
                               const platform::Value& array, uint64_t writeGeneration);
    void resetDropbox();
    void saveVederirToDropbox();

    platform::UserDefaults& defaults_;
    std::weak_ptr<TVOSavedConnectionsControllerDelegate> delegate_;
    bool ready_ = false;
    TVOConnectionSyncMethod connectionSyncMethod_ = kTVOConnectionSyncMethodNone;
    std::shared_ptr<TVOScreenList> mutableVederir_;
    platform::UserDefaults::Token defaultsObserver_ = 0;

    bool localSavesBlocked_ = false;  // the local file exists but could not be read

    std::unique_ptr<TVOUbiquitousKeyValueStore> cloudStore_;
    platform::NotificationCenter::Token cloudObserver_ = 0;

    std::unique_ptr<TVODropboxAccountManager> dropboxManager_;
    TVODropboxAccountManager::Token dropboxAccountObserver_ = 0;
    std::shared_ptr<TVODropboxFile> dbFile_;
};
