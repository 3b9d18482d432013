/*
 * Moves each service through two lists: a found one waits in toBeResolved_ while it resolves, then
 * goes to foundScreenSharingServices_, and a removal takes it out of both. The lists change before
 * the delegate is called, so a delegate that reads screenSharingServices() sees the new state.
 * running_ guards start() and stop(), while searching_ follows the moreComing flag.
 */
#include "app/Discovery/TVOServiceBrowser.h"

#include <algorithm>

#include "app/Discovery/TVOAvahiServiceBrowser.h"
#include "logging/TLLog.h"

namespace {

using ServiceList = std::vector<std::shared_ptr<TVOBonjourService>>;

// Services are matched by name, type and domain, so a different object for the same service counts
// as equal.
ServiceList::iterator findEqual(ServiceList& list, const TVOBonjourService& service) {
    return std::find_if(list.begin(), list.end(),
                        [&](const auto& item) { return item->isEqual(service); });
}

void removeEqual(ServiceList& list, const TVOBonjourService& service) {
    std::erase_if(list, [&](const auto& item) { return item->isEqual(service); });
}

}  // namespace

std::shared_ptr<TVOServiceBrowser> TVOServiceBrowser::create(
    std::shared_ptr<TVOBonjourServiceBrowser> platformBrowser) {
    if (!platformBrowser) platformBrowser = TVOAvahiServiceBrowser::create();
    std::shared_ptr<TVOServiceBrowser> browser(new TVOServiceBrowser(std::move(platformBrowser)));
    // Done here because the constructor has no shared_ptr to itself yet. The link back is weak:
    // this object owns the platform browser, and a strong one would form a cycle.
    browser->screenSharingServiceBrowser_->setDelegate(
        std::weak_ptr<TVOBonjourServiceBrowserDelegate>(browser));
    return browser;
}

TVOServiceBrowser::TVOServiceBrowser(std::shared_ptr<TVOBonjourServiceBrowser> platformBrowser)
    : screenSharingServiceBrowser_(std::move(platformBrowser)) {}

bool TVOServiceBrowser::start() {
    if (running_) return false;
    screenSharingServiceBrowser_->searchForServicesOfType(kServiceType, kServiceDomain);
    running_ = true;
    searching_ = true;
    return true;
}

void TVOServiceBrowser::stop() {
    if (!running_) return;
    screenSharingServiceBrowser_->stop();
    // The services keep this object as their delegate, which is why one still resolving can be
    // added after the lists are emptied. The browser delegate is not told.
    foundScreenSharingServices_.clear();
    toBeResolved_.clear();
    running_ = false;
    searching_ = false;
}

void TVOServiceBrowser::netServiceBrowserDidNotSearch(TVOBonjourServiceBrowser& browser,
                                                      const platform::Error& error) {
    TLLog("Bonjour search failed: %@", error.localizedDescription().c_str());
    browser.stop();
}

void TVOServiceBrowser::netServiceBrowserDidFindService(
    TVOBonjourServiceBrowser&, const std::shared_ptr<TVOBonjourService>& service, bool moreComing) {
    // A service still waiting is not resolved a second time. The delegate must be set before
    // resolving starts, as it is what receives the outcome.
    if (findEqual(toBeResolved_, *service) == toBeResolved_.end()) {
        toBeResolved_.push_back(service);
        service->setDelegate(std::weak_ptr<TVOBonjourServiceDelegate>(shared_from_this()));
        service->startMonitoring();
        service->resolveWithTimeout(kResolveTimeout);
    }
    // For a batch of three the flag comes as true, true, false: the search counts as ended after
    // the third. A later single arrival comes with false and reports the end again.
    searching_ = moreComing;
    if (!moreComing)
        if (auto delegate = browserDelegate()) delegate->serviceBrowserDidEndSearch(*this);
}

void TVOServiceBrowser::netServiceDidResolveAddress(
    const std::shared_ptr<TVOBonjourService>& service) {
    // Detached first, so that further results for this service do not add it again.
    service->setDelegate({});
    removeEqual(toBeResolved_, *service);
    foundScreenSharingServices_.push_back(service);
    if (auto delegate = browserDelegate()) delegate->serviceBrowserDidResolveService(service);
}

void TVOServiceBrowser::netServiceDidNotResolve(const std::shared_ptr<TVOBonjourService>& service,
                                                const platform::Error&) {
    // Repeats until the service resolves or its removal clears the delegate, after which no
    // failure arrives here.
    service->resolveWithTimeout(kResolveTimeout);
}

void TVOServiceBrowser::netServiceBrowserDidRemoveService(
    TVOBonjourServiceBrowser&, const std::shared_ptr<TVOBonjourService>& service, bool) {
    // The service may be waiting or already resolved, so it is taken out of both lists; removing
    // from a list that lacks it does nothing.
    service->stopMonitoring();
    service->setDelegate({});
    removeEqual(toBeResolved_, *service);
    removeEqual(foundScreenSharingServices_, *service);
    if (auto delegate = browserDelegate()) delegate->serviceBrowserDidRemoveService(service);
}
