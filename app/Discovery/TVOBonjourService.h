// Stands in for NSNetService: one service announced on the local network, named by name,
// type and domain, with what resolving it found (host name, port, socket addresses, TXT
// record). The browser that found it resolves it and watches its TXT record; the results
// go to the service's delegate.
//
// One service seen on several interfaces or over both IP versions is one object. Main
// thread only.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Models/TVONetService.h"
#include "platform/values/Data.h"
#include "platform/values/Error.h"

class TVOBonjourService;

// NSNetServiceDelegate, as far as resolving goes.
class TVOBonjourServiceDelegate {
  public:
    virtual ~TVOBonjourServiceDelegate() = default;
    virtual void netServiceDidResolveAddress(const std::shared_ptr<TVOBonjourService>&) {}
    virtual void netServiceDidNotResolve(const std::shared_ptr<TVOBonjourService>&,
                                         const platform::Error&) {}
};

// What resolves and watches services: the browser that found them.
class TVOBonjourServiceResolver {
  public:
    virtual ~TVOBonjourServiceResolver() = default;
    virtual void resolve(const std::shared_ptr<TVOBonjourService>& service,
                         std::chrono::milliseconds timeout) = 0;
    virtual void stopResolving(const std::shared_ptr<TVOBonjourService>& service) = 0;
    virtual void startMonitoring(const std::shared_ptr<TVOBonjourService>& service) = 0;
    virtual void stopMonitoring(const std::shared_ptr<TVOBonjourService>& service) = 0;
};

class TVOBonjourService : public std::enable_shared_from_this<TVOBonjourService> {
  public:
    // NSNetServicesErrorDomain codes.
    static constexpr char kErrorDomain[] = "NSNetServicesErrorDomain";
    static constexpr int64_t kErrorTimeout = -72007;
    static constexpr int64_t kErrorNotFound = -72002;

    TVOBonjourService(std::string name, std::string type, std::string domain,
                      std::weak_ptr<TVOBonjourServiceResolver> resolver);

    const std::string& name() const { return name_; }
    const std::string& type() const { return type_; }
    const std::string& domain() const { return domain_; }
    // Resolved values: no host name, port -1 and no addresses before resolution.
    const std::optional<std::string>& hostName() const { return hostName_; }
    int port() const { return port_; }
    // Socket-address records (sockaddr_in or sockaddr_in6 bytes).
    const std::vector<platform::Data>& addresses() const { return addresses_; }
    // Wire form: length-prefixed "key=value" strings.
    const platform::Data& TXTRecordData() const { return txtRecordData_; }

    // Same name, type and domain.
    bool isEqual(const TVOBonjourService& other) const;

    std::shared_ptr<TVOBonjourServiceDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<TVOBonjourServiceDelegate> delegate) {
        delegate_ = std::move(delegate);
    }

    // Resolves within `seconds`; the delegate hears of success or failure.
    void resolveWithTimeout(double seconds);
    void stop();
    void startMonitoring();
    void stopMonitoring();

    // What TVOScreen::initWithService takes.
    TVONetService netService() const;

    // The browser's side: resolution results and TXT updates.
    void setResolved(std::string hostName, int port);
    void addAddress(const platform::Data& address);
    void setTXTRecordData(platform::Data data) { txtRecordData_ = std::move(data); }

  private:
    std::string name_;
    std::string type_;
    std::string domain_;
    std::weak_ptr<TVOBonjourServiceResolver> resolver_;
    std::weak_ptr<TVOBonjourServiceDelegate> delegate_;
    std::optional<std::string> hostName_;
    int port_ = -1;
    std::vector<platform::Data> addresses_;
    platform::Data txtRecordData_;
};

// The text of a socket-address record: dotted decimal for IPv4, the standard IPv6 form;
// nothing for another family or a record too short for its family.
std::optional<std::string> TVOAddressText(const platform::Data& address);
