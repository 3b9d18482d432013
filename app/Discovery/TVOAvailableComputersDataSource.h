// The process-wide merge of the computers the user can reach without a saved screen: those
// of the Tevalo Connect account and those Bonjour finds nearby, each list sorted by name
// (case-insensitive). It rebuilds both lists on every change of either source and then
// posts kTVOAvailableComputersUpdatedNotification (no sender, no user info). It also
// answers whether a screen is on the local network.
//
// Lists are rebuilt on the main thread; they can be read from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "app/Discovery/TVOFoundComputer.h"
#include "app/Discovery/TVOServiceBrowser.h"
#include "platform/notifications/NotificationCenter.h"

class TVOScreen;

inline constexpr char kTVOAvailableComputersUpdatedNotification[] =
    "kTVOAvailableComputersUpdatedNotification";

class TVOAvailableComputersDataSource
    : public TVOServiceBrowserDelegate,
      public std::enable_shared_from_this<TVOAvailableComputersDataSource> {
  public:
    using Items = std::vector<std::shared_ptr<TVOFoundComputer>>;

    // The one data source, made on first call (its browser starts then); never destroyed.
    static std::shared_ptr<TVOAvailableComputersDataSource> sharedInstance();
    // A data source over `browser`, which it starts.
    static std::shared_ptr<TVOAvailableComputersDataSource> create(
        std::shared_ptr<TVOServiceBrowser> browser);
    ~TVOAvailableComputersDataSource() override;

    Items tevaloConnectItems() const;
    Items nearbyComputersItems() const;
    const std::shared_ptr<TVOServiceBrowser>& serviceBrowser() const { return serviceBrowser_; }

    // Rebuilds both lists and posts the notification.
    void refresh() { updateAvailableComputers(); }
    void updateAvailableComputers();
    bool isSearchingForNearbyComputers() const { return serviceBrowser_->isSearching(); }

    // YES when a resolved service has the screen's "hostname" (".local." read as ".local")
    // or an address whose text is exactly that host name.
    bool screenIsAvailableLocally(const TVOScreen& screen) const;

    void serviceBrowserDidResolveService(const std::shared_ptr<TVOBonjourService>&) override;
    void serviceBrowserDidRemoveService(const std::shared_ptr<TVOBonjourService>&) override;
    void serviceBrowserDidEndSearch(TVOServiceBrowser&) override;

  private:
    explicit TVOAvailableComputersDataSource(std::shared_ptr<TVOServiceBrowser> browser);
    void start();

    std::shared_ptr<TVOServiceBrowser> serviceBrowser_;
    mutable std::mutex mutex_;
    Items tevaloConnectItems_;
    Items nearbyComputersItems_;
    std::vector<platform::NotificationCenter::Token> observers_;
};
