// The Bonjour browser over avahi-daemon (libavahi-client): browses one service type,
// resolves services with their addresses and watches their TXT records.
//
// The client runs on avahi's own poll thread and survives the daemon: missing at the start
// (or without a system bus) it keeps trying; when the daemon goes away every service found
// through it is reported removed, and browsing starts again once the daemon is back. All
// results reach the delegates on the main queue.
//
// One service seen on several interfaces or over both IP versions is one service, found
// with its first instance and removed with its last. Services found before avahi's first
// "all for now" of a search are held back and then reported as one batch (moreComing YES
// on all but the last). A resolution keeps asking avahi until its time-out; the addresses
// of every instance are gathered.
//
// Create and use on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "app/Discovery/TVOBonjourServiceBrowser.h"

class TVOAvahiServiceBrowser : public TVOBonjourServiceBrowser,
                               public std::enable_shared_from_this<TVOAvahiServiceBrowser> {
  public:
    static std::shared_ptr<TVOAvahiServiceBrowser> create();
    ~TVOAvahiServiceBrowser() override;

    void searchForServicesOfType(const std::string& type, const std::string& domain) override;
    void stop() override;

    void resolve(const std::shared_ptr<TVOBonjourService>& service,
                 std::chrono::milliseconds timeout) override;
    void stopResolving(const std::shared_ptr<TVOBonjourService>& service) override;
    void startMonitoring(const std::shared_ptr<TVOBonjourService>& service) override;
    void stopMonitoring(const std::shared_ptr<TVOBonjourService>& service) override;

    // Name, type and domain as avahi reports them.
    using Key = std::tuple<std::string, std::string, std::string>;
    struct Event;
    struct Connection;

  private:
    TVOAvahiServiceBrowser();

    void handle(const Event& event);
    void found(const Key& key);
    void removed(const Key& key);
    void allForNow();
    void connectionLost();
    void resolved(const Event& event);
    void resolveFailed(const Key& key);
    void resolutionTimedOut(const Key& key, uint64_t generation);
    std::shared_ptr<TVOBonjourService> serviceFor(const Key& key) const;

    struct Resolution {
        std::shared_ptr<TVOBonjourService> service;
        uint64_t generation = 0;
        std::chrono::steady_clock::time_point deadline;
    };

    std::unique_ptr<Connection> connection_;
    bool searching_ = false;
    bool batchOpen_ = true;  // before the first "all for now" of a search
    std::map<Key, std::shared_ptr<TVOBonjourService>> services_;
    std::vector<std::shared_ptr<TVOBonjourService>> batch_;
    std::map<Key, Resolution> resolutions_;
    std::map<Key, std::weak_ptr<TVOBonjourService>> monitored_;
    uint64_t nextGeneration_ = 1;
};
