/*
 * Turns two sources, the account's remote connections and the browser's resolved services, into
 * two lists that are replaced whole. Browser callbacks and the notifications registered in start()
 * lead to updateAvailableComputers(), which fills local lists, moves them into the members under
 * mutex_ and posts the change once the lock is released. The list getters copy under the same
 * mutex. screenIsAvailableLocally() bypasses the lists and reads the browser's services directly.
 */
#include "app/Discovery/TVOAvailableComputersDataSource.h"

#include <QString>
#include <algorithm>

#include "app/Cloud/TQTevaloConnectService.h"
#include "app/Models/TVOScreen.h"
#include "app/Utilities/TVOApplicationNotifications.h"

using platform::NotificationCenter;

namespace {

// Lets a fully qualified Bonjour name and the usual spelling compare equal: "mac.local." becomes
// "mac.local". The search resumes at the place just replaced, so "mac.local.." also ends as
// "mac.local"; each pass shortens the text by one character, so the loop ends.
std::string withLocalDotRead(std::string host) {
    static constexpr std::string_view kDotted = ".local.";
    for (size_t at = host.find(kDotted); at != std::string::npos; at = host.find(kDotted, at))
        host.replace(at, kDotted.size(), ".local");
    return host;
}

void sortByName(TVOAvailableComputersDataSource::Items& items) {
    const auto key = [](const TVOFoundComputer& computer) {
        return QString::fromStdString(computer.name()).toLower().toStdString();
    };
    // Stable, so computers whose names differ only in case keep the order their source gave them.
    std::stable_sort(items.begin(), items.end(),
                     [&](const auto& a, const auto& b) { return key(*a) < key(*b); });
}

}  // namespace

std::shared_ptr<TVOAvailableComputersDataSource> TVOAvailableComputersDataSource::sharedInstance() {
    // The shared_ptr itself lives on the heap and is not deleted, so its reference keeps the
    // object alive through process exit, when other statics are being destroyed.
    static auto* const shared =
        new std::shared_ptr<TVOAvailableComputersDataSource>(create(TVOServiceBrowser::create()));
    return *shared;
}

std::shared_ptr<TVOAvailableComputersDataSource> TVOAvailableComputersDataSource::create(
    std::shared_ptr<TVOServiceBrowser> browser) {
    std::shared_ptr<TVOAvailableComputersDataSource> dataSource(
        new TVOAvailableComputersDataSource(std::move(browser)));
    // Cannot move into the constructor: start() calls shared_from_this(), which throws until a
    // shared_ptr owns the object.
    dataSource->start();
    return dataSource;
}

TVOAvailableComputersDataSource::TVOAvailableComputersDataSource(
    std::shared_ptr<TVOServiceBrowser> browser)
    : serviceBrowser_(std::move(browser)) {}

TVOAvailableComputersDataSource::~TVOAvailableComputersDataSource() {
    for (const auto token : observers_) NotificationCenter::defaultCenter().removeObserver(token);
}

void TVOAvailableComputersDataSource::start() {
    // The delegate goes in before the search starts, so that no early result is missed.
    serviceBrowser_->setBrowserDelegate(
        std::weak_ptr<TVOServiceBrowserDelegate>(shared_from_this()));
    serviceBrowser_->start();
    // A strong pointer in the observers would keep this object alive, and the destructor that
    // removes them would not run.
    std::weak_ptr<TVOAvailableComputersDataSource> weak = weak_from_this();
    const auto rebuild = [weak](const platform::Notification&) {
        if (auto self = weak.lock()) self->updateAvailableComputers();
    };
    // start() does not build the lists itself; they stay empty until one of these notifications, a
    // browser callback or refresh().
    for (const char* name :
         {TQServiceSignedInNotification, TQServiceConnectionsUpdatedNotification,
          TQServiceSignedOutNotification, NSApplicationDidFinishLaunchingNotification})
        observers_.push_back(
            NotificationCenter::defaultCenter().addObserver(name, nullptr, rebuild));
}

TVOAvailableComputersDataSource::Items TVOAvailableComputersDataSource::tevaloConnectItems() const {
    std::lock_guard lock(mutex_);
    return tevaloConnectItems_;
}

TVOAvailableComputersDataSource::Items TVOAvailableComputersDataSource::nearbyComputersItems()
    const {
    std::lock_guard lock(mutex_);
    return nearbyComputersItems_;
}

void TVOAvailableComputersDataSource::updateAvailableComputers() {
    Items cloud;
    const std::shared_ptr<TQTevaloConnectService> service = TQTevaloConnectService::sharedService();
    // While signed out, `cloud` stays empty and so clears the entries of the former account.
    // Missing connections count as an empty array.
    if (service->signedIn()) {
        for (const platform::Value& entry :
             service->availableRemoteConnections().value_or(platform::Array{}))
            cloud.push_back(TVOFoundComputer::initWithTevaloConnectInfo(entry.asDictionary()));
    }
    sortByName(cloud);
    Items nearby;
    for (const auto& bonjourService : serviceBrowser_->screenSharingServices())
        nearby.push_back(TVOFoundComputer::initWithService(bonjourService));
    sortByName(nearby);
    {
        // The lock covers just the two moves and ends before the post: an observer that calls a
        // getter from its handler would otherwise deadlock on this non-recursive mutex.
        std::lock_guard lock(mutex_);
        tevaloConnectItems_ = std::move(cloud);
        nearbyComputersItems_ = std::move(nearby);
    }
    NotificationCenter::defaultCenter().post(kTVOAvailableComputersUpdatedNotification);
}

bool TVOAvailableComputersDataSource::screenIsAvailableLocally(const TVOScreen& screen) const {
    const auto& settings = screen.settings();
    auto it = settings.find("hostname");
    const std::string host =
        it != settings.end() && (it->second.isString() || it->second.isNumber())
            ? it->second.stringValue()
            : std::string();
    // Only the name comparison uses the normalised text; addresses are compared with the setting
    // as it was entered.
    const std::string wanted = withLocalDotRead(host);
    // A reference to the browser's own vector, which mutex_ does not guard, so this method belongs
    // on the main thread, where the browser changes it.
    const auto& services = serviceBrowser_->screenSharingServices();
    for (const auto& service : services)
        if (service->hostName() && withLocalDotRead(*service->hostName()) == wanted) return true;
    for (const auto& service : services)
        for (const platform::Data& address : service->addresses())
            if (TVOAddressText(address) == host) return true;
    return false;
}

// Which service changed does not matter here: the browser updates its own list before it calls, so
// a full rebuild picks the change up.
void TVOAvailableComputersDataSource::serviceBrowserDidResolveService(
    const std::shared_ptr<TVOBonjourService>&) {
    updateAvailableComputers();
}

void TVOAvailableComputersDataSource::serviceBrowserDidRemoveService(
    const std::shared_ptr<TVOBonjourService>&) {
    updateAvailableComputers();
}

void TVOAvailableComputersDataSource::serviceBrowserDidEndSearch(TVOServiceBrowser&) {
    updateAvailableComputers();
}
