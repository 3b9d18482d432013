// Stands in for NSNetServiceBrowser: searches one service type in one domain and reports
// services as they come and go, on the main thread. The services it reports resolve and
// watch their TXT records through it (TVOBonjourServiceResolver).
//
// A service found while more results are known to be on their way comes with moreComing
// YES; the last of a batch, and every later one, with NO.
#pragma once

#include <memory>
#include <string>

#include "app/Discovery/TVOBonjourService.h"
#include "platform/values/Error.h"

class TVOBonjourServiceBrowser;

// NSNetServiceBrowserDelegate.
class TVOBonjourServiceBrowserDelegate {
  public:
    virtual ~TVOBonjourServiceBrowserDelegate() = default;
    virtual void netServiceBrowserWillSearch(TVOBonjourServiceBrowser&) {}
    virtual void netServiceBrowserDidStopSearch(TVOBonjourServiceBrowser&) {}
    virtual void netServiceBrowserDidNotSearch(TVOBonjourServiceBrowser&, const platform::Error&) {}
    virtual void netServiceBrowserDidFindService(TVOBonjourServiceBrowser&,
                                                 const std::shared_ptr<TVOBonjourService>&,
                                                 bool /*moreComing*/) {}
    virtual void netServiceBrowserDidRemoveService(TVOBonjourServiceBrowser&,
                                                   const std::shared_ptr<TVOBonjourService>&,
                                                   bool /*moreComing*/) {}
};

class TVOBonjourServiceBrowser : public TVOBonjourServiceResolver {
  public:
    ~TVOBonjourServiceBrowser() override = default;

    std::shared_ptr<TVOBonjourServiceBrowserDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<TVOBonjourServiceBrowserDelegate> delegate) {
        delegate_ = std::move(delegate);
    }

    // Type as "_rfb._tcp.", domain as "local.".
    virtual void searchForServicesOfType(const std::string& type, const std::string& domain) = 0;
    // Ends the search; resolutions under way go on.
    virtual void stop() = 0;

  private:
    std::weak_ptr<TVOBonjourServiceBrowserDelegate> delegate_;
};
