// Browses Bonjour for VNC services ("_rfb._tcp." in "local.") and resolves each one it
// finds, keeping the resolved services in the order they resolved. A resolution that fails
// is tried again (25 s each time) for as long as the service exists.
//
// Main thread only: the platform browser and its services call back there.
#pragma once

#include <memory>
#include <vector>

#include "app/Discovery/TVOBonjourServiceBrowser.h"

class TVOServiceBrowser;

class TVOServiceBrowserDelegate {
  public:
    virtual ~TVOServiceBrowserDelegate() = default;
    virtual void serviceBrowserDidResolveService(const std::shared_ptr<TVOBonjourService>&) {}
    virtual void serviceBrowserDidRemoveService(const std::shared_ptr<TVOBonjourService>&) {}
    virtual void serviceBrowserDidEndSearch(TVOServiceBrowser&) {}
};

class TVOServiceBrowser : public TVOBonjourServiceBrowserDelegate,
                          public TVOBonjourServiceDelegate,
                          public std::enable_shared_from_this<TVOServiceBrowser> {
  public:
    static constexpr char kServiceType[] = "_rfb._tcp.";
    static constexpr char kServiceDomain[] = "local.";
    static constexpr double kResolveTimeout = 25.0;

    // Over avahi unless another platform browser is given.
    static std::shared_ptr<TVOServiceBrowser> create(
        std::shared_ptr<TVOBonjourServiceBrowser> platformBrowser = nullptr);

    // NO (doing nothing) while running.
    bool start();
    // Nothing while idle. Empties both lists; resolutions under way go on and still add
    // their service.
    void stop();

    const std::vector<std::shared_ptr<TVOBonjourService>>& screenSharingServices() const {
        return foundScreenSharingServices_;
    }
    const std::vector<std::shared_ptr<TVOBonjourService>>& pendingServices() const {
        return toBeResolved_;
    }
    bool isRunning() const { return running_; }
    bool isSearching() const { return searching_; }

    std::shared_ptr<TVOServiceBrowserDelegate> browserDelegate() const {
        return browserDelegate_.lock();
    }
    void setBrowserDelegate(std::weak_ptr<TVOServiceBrowserDelegate> delegate) {
        browserDelegate_ = std::move(delegate);
    }

    // The platform browser's calls.
    void netServiceBrowserDidNotSearch(TVOBonjourServiceBrowser&, const platform::Error&) override;
    void netServiceBrowserDidFindService(TVOBonjourServiceBrowser&,
                                         const std::shared_ptr<TVOBonjourService>& service,
                                         bool moreComing) override;
    void netServiceBrowserDidRemoveService(TVOBonjourServiceBrowser&,
                                           const std::shared_ptr<TVOBonjourService>& service,
                                           bool moreComing) override;
    // The services' calls.
    void netServiceDidResolveAddress(const std::shared_ptr<TVOBonjourService>& service) override;
    void netServiceDidNotResolve(const std::shared_ptr<TVOBonjourService>& service,
                                 const platform::Error& error) override;

  private:
    explicit TVOServiceBrowser(std::shared_ptr<TVOBonjourServiceBrowser> platformBrowser);

    std::shared_ptr<TVOBonjourServiceBrowser> screenSharingServiceBrowser_;
    std::vector<std::shared_ptr<TVOBonjourService>> foundScreenSharingServices_;
    std::vector<std::shared_ptr<TVOBonjourService>> toBeResolved_;
    bool running_ = false;
    bool searching_ = false;
    std::weak_ptr<TVOServiceBrowserDelegate> browserDelegate_;
};
