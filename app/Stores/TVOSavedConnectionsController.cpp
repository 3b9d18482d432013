// The list, its mutations and announcements, and the choice of back end.
#include "app/Stores/TVOSavedConnectionsController.h"

#include "app/Stores/TVODropboxFile.h"
#include "app/Stores/TVOUbiquitousKeyValueStore.h"
#include "logging/TLLog.h"
#include "platform/dispatch/DispatchQueue.h"

using platform::Array;
using platform::Dictionary;
using platform::Notification;
using platform::NotificationCenter;
using platform::Value;

// The static holds a heap pointer that is not deleted, so the store's destructor does not run at
// process exit, when the defaults or the notification centre might already be gone.
std::shared_ptr<TVOSavedConnectionsController> TVOSavedConnectionsController::sharedInstance() {
    static auto* instance = new std::shared_ptr<TVOSavedConnectionsController>(
        create(platform::UserDefaults::standard()));
    return *instance;
}

// Construction takes two steps because start() calls weak_from_this(), which yields an empty
// pointer until a shared_ptr owns the object. Plain new is used since std::make_shared cannot
// reach the private constructor.
std::shared_ptr<TVOSavedConnectionsController> TVOSavedConnectionsController::create(
    platform::UserDefaults& defaults,
    std::weak_ptr<TVOSavedConnectionsControllerDelegate> delegate) {
    std::shared_ptr<TVOSavedConnectionsController> store(
        new TVOSavedConnectionsController(defaults, std::move(delegate)));
    store->start();
    return store;
}

TVOSavedConnectionsController::TVOSavedConnectionsController(
    platform::UserDefaults& defaults, std::weak_ptr<TVOSavedConnectionsControllerDelegate> delegate)
    : defaults_(defaults), delegate_(std::move(delegate)) {}

// By now no shared_ptr owns the store, and shared_from_this() would throw. Teardown therefore
// sticks to calls that neither announce nor load anything; keep it so when adding steps.
TVOSavedConnectionsController::~TVOSavedConnectionsController() {
    defaults_.removeObserver(defaultsObserver_);
    stopICloud();
    if (dropboxManager_) dropboxManager_->removeObserver(dropboxAccountObserver_);
    if (connectionSyncMethod_ == kTVOConnectionSyncMethodDropbox) resetDropbox();
}

// Order matters here: the old file is moved before any load, the setting is given a value before
// it is read, and the account manager exists before a back end starts, because the Dropbox branch
// uses it at once.
void TVOSavedConnectionsController::start() {
    migrateOldLocalFile();
    ready_ = false;
    // Removing the old key makes this conversion happen once; were it left, each start would
    // overwrite the user's later choice of back end.
    if (!defaults_.object(kUseCloudStorageKey).isNull()) {
        defaults_.setObject(kConnectionSyncMethodKey, kTVOConnectionSyncMethodICloud);
        defaults_.removeObject(kUseCloudStorageKey);
    }
    if (defaults_.object(kConnectionSyncMethodKey).isNull()) {
        defaults_.setObject(kConnectionSyncMethodKey, iCloudIsAvailable()
                                                          ? kTVOConnectionSyncMethodICloud
                                                          : kTVOConnectionSyncMethodLocal);
    }

    // The observers hold the store weakly, since the defaults outlive it and a strong capture
    // would keep it from being destroyed.
    std::weak_ptr<TVOSavedConnectionsController> weakSelf = weak_from_this();
    defaultsObserver_ = defaults_.addObserver(
        kConnectionSyncMethodKey, [weakSelf](const Value&, const Value& newValue) {
            // The new value is captured by copy because the change may arrive on another thread
            // and be applied later, on the main queue, where the list and the back ends must be
            // touched.
            auto apply = [weakSelf, newValue] {
                if (auto self = weakSelf.lock()) self->connectionSyncMethodChanged(newValue);
            };
            if (platform::DispatchQueue::isMainThread())
                apply();
            else
                platform::DispatchQueue::main()->async(apply);
        });
    defaults_.synchronize();

    dropboxManager_ = std::make_unique<TVODropboxAccountManager>(
        TVODropboxAccountManager::kAppKey, TVODropboxAccountManager::kAppSecret, defaults_);
    dropboxAccountObserver_ =
        dropboxManager_->addObserver([weakSelf](const std::optional<std::string>& folder) {
            if (auto self = weakSelf.lock()) self->dropboxAccountChanged(folder);
        });

    // Starting from None keeps the first call from being dropped as "no change". With a setting of
    // 2 the method goes from -1 to 2 and loads the local file; with 0 it goes from -1 to 0 and
    // then to 2, so the reload is announced twice.
    connectionSyncMethod_ = kTVOConnectionSyncMethodNone;
    connectionSyncMethodChanged(defaults_.object(kConnectionSyncMethodKey));
}

// Back ends

void TVOSavedConnectionsController::setConnectionSyncMethod(TVOConnectionSyncMethod method) {
    // Choosing the method already in force does not reload the list. Otherwise the old back end is
    // shut down before the new one starts. The list is not carried over by a commit, and the user
    // default is not written here.
    if (method == connectionSyncMethod_) return;
    switch (connectionSyncMethod_) {
        case kTVOConnectionSyncMethodICloud:
            stopICloud();
            break;
        case kTVOConnectionSyncMethodDropbox:
            resetDropbox();
            break;
        case kTVOConnectionSyncMethodLocal:
        case kTVOConnectionSyncMethodNone:
            break;
        default:
            TLLog("Uh Oh");
            break;
    }
    // Set before the new back end starts, because the link callback and the installation of a
    // Dropbox version both check this field and would otherwise act on the old method.
    connectionSyncMethod_ = method;
    switch (method) {
        case kTVOConnectionSyncMethodICloud:
            startICloud();
            break;
        case kTVOConnectionSyncMethodDropbox:
            linkDropboxAccountIfNeeded();
            break;
        case kTVOConnectionSyncMethodLocal:
            loadLocal();
            break;
        default:
            break;
    }
}

// Without iCloud the stand-in runs once (its load, its marker), then local storage takes
// over; the setting keeps 0, as the user chose it.
void TVOSavedConnectionsController::connectionSyncMethodChanged(const Value& newValue) {
    setConnectionSyncMethod(static_cast<TVOConnectionSyncMethod>(newValue.intValue()));
    if (!iCloudIsAvailable() && connectionSyncMethod_ == kTVOConnectionSyncMethodICloud)
        setConnectionSyncMethod(kTVOConnectionSyncMethodLocal);
}

// Mutations call this before they announce, so a listener that reads storage comes after the write
// attempt. With no back end in force it returns without telling the screens that they were saved.
void TVOSavedConnectionsController::commitChangesToStorage() {
    switch (connectionSyncMethod_) {
        case kTVOConnectionSyncMethodNone:
            return;
        case kTVOConnectionSyncMethodICloud:
            saveToICloud();
            break;
        case kTVOConnectionSyncMethodDropbox:
            saveVederirToDropbox();
            break;
        case kTVOConnectionSyncMethodLocal:
            saveLocal();
            break;
        default:
            TLLog("Uh Oh");
            return;
    }
    // save() can arrive before any list exists; there is then no screen to notify.
    if (!mutableVederir_) return;
    const TVOScreenList screens = *mutableVederir_;  // didSave must not see the list change
    for (const auto& screen : screens) screen->didSave();
}

// All three back ends write this same array, in list order, so the order of the list survives a
// reload. Settings whose values a property list cannot hold are left out one by one: a screen with
// a name and a null entry is stored with the name alone.
Value TVOSavedConnectionsController::archiveArray() const {
    Array array;
    for (const auto& screen : vederir()) {
        // A null somewhere in memory must not make the whole list unwritable.
        Dictionary settings;
        for (const auto& [key, value] : screen->settings())
            if (value.isPropertyList()) settings.emplace(key, value);
        array.emplace_back(std::move(settings));
    }
    return array;
}

// The reverse of archiveArray(). One bad element costs only itself: an array of dictionary,
// string, dictionary gives two screens and logs index 1, the position in the stored array. The
// screen stored at 2 then sits at 1 in the list.
std::shared_ptr<TVOScreenList> TVOSavedConnectionsController::vederirFromArray(const Value& array) {
    auto list = std::make_shared<TVOScreenList>();
    size_t index = 0;
    for (const Value& element : array.asArray()) {
        if (element.isDictionary())
            list->push_back(TVOScreen::initWithDictionary(element.asDictionary()));
        else
            TLLog("Skipping saved screen %@: not a dictionary", std::to_string(index).c_str());
        ++index;
    }
    return list;
}

// Loading does not commit, so installing a list cannot write over the storage it came from. A null
// argument means that nothing usable was found; it passes the identity check, and the store
// becomes ready with an empty list.
void TVOSavedConnectionsController::setMutableVederir(std::shared_ptr<TVOScreenList> vederir) {
    if (mutableVederir_ && vederir == mutableVederir_) return;
    mutableVederir_ =
        vederir && !vederir->empty() ? std::move(vederir) : std::make_shared<TVOScreenList>();
    ready_ = true;
    // A separate reference for the announcement, which carries a raw pointer as its sender.
    // Listeners get this list even if another one is installed before the queue reaches them.
    std::shared_ptr<TVOScreenList> list = mutableVederir_;
    announce(
        [list](TVOSavedConnectionsControllerDelegate& d) { d.tevaloConnectionsReloaded(list); },
        Notification{TVOSavedConnectionsReloadedNotification, list.get(), {}}, list);
}

// Work is queued even on the main thread, so a mutation returns before anybody hears of it. The
// delegate is taken as it was at the time of the call, and the notification is posted even if that
// delegate is gone. Indexes describe the list at the moment of the change: after two insertions at
// 0, both announcements say 0 although the first screen already sits at 1.
void TVOSavedConnectionsController::announce(
    std::function<void(TVOSavedConnectionsControllerDelegate&)> delegateCall,
    Notification notification, std::shared_ptr<void> keepAlive) {
    platform::DispatchQueue::main()->async(
        [delegate = delegate_, delegateCall = std::move(delegateCall),
         notification = std::move(notification), keepAlive = std::move(keepAlive)] {
            if (delegateCall) {
                if (auto target = delegate.lock()) delegateCall(*target);
            }
            NotificationCenter::defaultCenter().post(notification);
        });
}

// List access

TVOScreenList& TVOSavedConnectionsController::mutableList() {
    // A change made before the first load gets a list to work on, but the store is not marked
    // ready and no reload is announced.
    if (!mutableVederir_) mutableVederir_ = std::make_shared<TVOScreenList>();
    return *mutableVederir_;
}

// The reference stays tied to the current list object; do not keep it across a reload, which
// replaces that object.
const TVOScreenList& TVOSavedConnectionsController::vederir() const {
    static const TVOScreenList* empty = new TVOScreenList;
    return mutableVederir_ ? *mutableVederir_ : *empty;
}

// Screens match by identifier and not by address, so an edited copy finds its original. The early
// return is needed because two empty optionals compare equal: without it, a screen lacking an
// identifier would match the first stored one that lacks it too.
size_t TVOSavedConnectionsController::indexForScreen(const TVOScreen& screen) const {
    const std::optional<std::string> identifier = screen.uniqueIdentifier();
    if (!identifier) return NSNotFound;
    const TVOScreenList& list = vederir();
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i]->uniqueIdentifier() == identifier) return i;
    return NSNotFound;
}

std::shared_ptr<TVOScreen> TVOSavedConnectionsController::screenWithUniqueIdentifier(
    const std::string& identifier) const {
    for (const auto& screen : vederir())
        if (screen->uniqueIdentifier() == identifier) return screen;
    return nullptr;
}

// Nothing here keeps names unique; of several screens with the same name, the first in list order
// is returned.
std::shared_ptr<TVOScreen> TVOSavedConnectionsController::screenWithName(
    const std::string& name) const {
    for (const auto& screen : vederir())
        if (screen->name() == name) return screen;
    return nullptr;
}

// Mutations

size_t TVOSavedConnectionsController::addScreen(std::shared_ptr<TVOScreen> screen) {
    return insertScreen(std::move(screen), vederir().size());
}

size_t TVOSavedConnectionsController::insertScreen(std::shared_ptr<TVOScreen> screen,
                                                   size_t index) {
    if (!screen) {
        TLLog("insertScreen: no screen given");
        return NSNotFound;
    }
    TVOScreenList& list = mutableList();
    // The index equal to the size is allowed and means append, which addScreen() relies on. With
    // three screens, 0 to 3 are accepted and 4 is refused.
    if (index > list.size()) {
        TLLog("insertScreen: index %@ beyond the %@ saved vederir", std::to_string(index).c_str(),
              std::to_string(list.size()).c_str());
        return NSNotFound;
    }
    // The list shares the caller's object instead of copying it, so later edits to that screen
    // show in the list at once but reach storage only with the next commit.
    list.insert(list.begin() + static_cast<ptrdiff_t>(index), screen);
    commitChangesToStorage();
    announce(
        [screen, index](TVOSavedConnectionsControllerDelegate& d) {
            d.screenConnectionAdded(screen, index);
        },
        Notification{TVOSavedConnectionsAddedNotification, screen.get(), {}}, screen);
    return index;
}

// The target is the position after the removal. Moving 0 to 2 in A, B, C, D first leaves B, C, D
// and then gives B, C, A, D. That is why a target equal to the size is refused: the shortened list
// has no such place.
void TVOSavedConnectionsController::moveScreenAtIndex(size_t fromIndex, size_t toIndex) {
    TVOScreenList& list = mutableList();
    if (fromIndex >= list.size() || toIndex >= list.size()) {
        TLLog("moveScreenAtIndex: %@ -> %@ outside the %@ saved vederir",
              std::to_string(fromIndex).c_str(), std::to_string(toIndex).c_str(),
              std::to_string(list.size()).c_str());
        return;
    }
    std::shared_ptr<TVOScreen> screen = list[fromIndex];
    list.erase(list.begin() + static_cast<ptrdiff_t>(fromIndex));
    list.insert(list.begin() + static_cast<ptrdiff_t>(toIndex), screen);
    commitChangesToStorage();
    announce(
        [screen, toIndex](TVOSavedConnectionsControllerDelegate& d) {
            d.screenConnectionUpdated(screen, toIndex);
        },
        Notification{TVOSavedConnectionsMovedNotification, screen.get(),
                     Dictionary{{"fromIndex", fromIndex}, {"toIndex", toIndex}}},
        screen);
}

void TVOSavedConnectionsController::deleteScreenAtIndex(size_t index) {
    TVOScreenList& list = mutableList();
    if (index >= list.size()) {
        TLLog("deleteScreenAtIndex: index %@ beyond the %@ saved vederir",
              std::to_string(index).c_str(), std::to_string(list.size()).c_str());
        return;
    }
    // This reference keeps the screen alive after it leaves the list, for its cleanup and then as
    // the sender of the notification.
    std::shared_ptr<TVOScreen> screen = list[index];
    screen->cleanUpForDeletion();
    list.erase(list.begin() + static_cast<ptrdiff_t>(index));
    commitChangesToStorage();
    announce(
        [index](TVOSavedConnectionsControllerDelegate& d) {
            d.screenConnectionDeletedAtIndex(index);
        },
        Notification{TVOSavedConnectionsDeletedNotification, screen.get(),
                     Dictionary{{"index", index}}},
        screen);
}

// The screen must already be in the list at this index, by identifier; if it has moved or is
// unknown, nothing is committed or announced. This guards callers whose index has gone stale.
bool TVOSavedConnectionsController::updateScreenAtIndex(size_t index,
                                                        std::shared_ptr<TVOScreen> newScreen) {
    if (!newScreen || indexForScreen(*newScreen) != index) return false;
    // The list takes its own copy, so the caller can go on editing its object without changing the
    // list. The delegate receives the stored copy, while the notification names the object passed
    // in.
    std::shared_ptr<TVOScreen> stored = newScreen->copy();
    mutableList()[index] = stored;
    commitChangesToStorage();
    announce(
        [stored, index](TVOSavedConnectionsControllerDelegate& d) {
            d.screenConnectionUpdated(stored, index);
        },
        Notification{TVOSavedConnectionsUpdatedNotification, newScreen.get(),
                     Dictionary{{"index", index}}},
        newScreen);
    return true;
}

void TVOSavedConnectionsController::save() {
    commitChangesToStorage();
}
