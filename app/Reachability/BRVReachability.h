// Watches whether a host name or an address can be reached and reports changes through
// blocks (on the object's serial queue "com.orrund.reachability") and the notification
// kReachabilityChangedNotification (on the main queue, the object as sender).
//
// While notifying, the object keeps itself alive; stopNotifier() lets it go. Queries read
// the current flags each time (a host name is resolved then, which may block).
#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/Reachability/TVOReachabilityTarget.h"
#include "platform/dispatch/DispatchQueue.h"

inline constexpr char kReachabilityChangedNotification[] = "kReachabilityChangedNotification";

enum NetworkStatus { NotReachable = 0, ReachableViaWWAN = 1, ReachableViaWiFi = 2 };

class BRVReachability : public std::enable_shared_from_this<BRVReachability> {
  public:
    using NetworkReachable = std::function<void(const std::shared_ptr<BRVReachability>&)>;
    using NetworkUnreachable = std::function<void(const std::shared_ptr<BRVReachability>&)>;

    static constexpr char kQueueLabel[] = "com.orrund.reachability";

    // Each answers nothing when no target can be made.
    static std::shared_ptr<BRVReachability> reachabilityWithHostname(const std::string& hostname);
    static std::shared_ptr<BRVReachability> reachabilityWithHostName(const std::string& hostname) {
        return reachabilityWithHostname(hostname);
    }
    static std::shared_ptr<BRVReachability> reachabilityWithAddress(const sockaddr* address);
    // 0.0.0.0: reachable while there is a default route.
    static std::shared_ptr<BRVReachability> reachabilityForInternetConnection();
    // The IPv4 link-local network 169.254.0.0.
    static std::shared_ptr<BRVReachability> reachabilityForLocalWiFi();
    static std::shared_ptr<BRVReachability> initWithReachabilityRef(
        std::shared_ptr<TVOReachabilityTarget> reachabilityRef);

    ~BRVReachability();
    BRVReachability(const BRVReachability&) = delete;
    BRVReachability& operator=(const BRVReachability&) = delete;

    bool reachableOnWWAN() const { return reachableOnWWAN_; }
    void setReachableOnWWAN(bool reachable) { reachableOnWWAN_ = reachable; }
    void setReachableBlock(NetworkReachable block);
    void setUnreachableBlock(NetworkUnreachable block);

    // YES on success; on failure nothing is left behind (no queue, no hold on itself).
    bool startNotifier();
    void stopNotifier();
    // What startNotifier() made: the queue and the hold, both gone when not notifying.
    std::shared_ptr<platform::DispatchQueue> reachabilitySerialQueue() const;
    bool holdsItself() const;

    // Bit 2 set, and bits 1 and 4 not both set.
    static bool isReachableWithFlags(TVOReachabilityFlags flags);
    bool isReachable() const;
    bool isReachableViaWWAN() const { return false; }
    bool isReachableViaWiFi() const;
    bool connectionRequired() const;
    bool isConnectionRequired() const { return connectionRequired(); }
    bool isConnectionOnDemand() const;
    bool isInterventionRequired() const;
    NetworkStatus currentReachabilityStatus() const;
    // The flag word; empty when it cannot be read.
    TVOReachabilityFlags reachabilityFlags() const;
    // The main bundle's text for "WiFi" when reachable, else for "No Connection".
    std::string currentReachabilityString() const;
    // "X" and, for bits 2, 4, 1, 0x10, 8, 0x20, 0x10000, 0x20000, the letters R, c, t, i,
    // C, D, l, d or a hyphen, with a blank after the second character.
    std::string currentReachabilityFlags() const;
    static std::string flagsText(TVOReachabilityFlags flags);
    // "<BRVReachability: 0x…>".
    std::string description() const;

  private:
    explicit BRVReachability(std::shared_ptr<TVOReachabilityTarget> reachabilityRef);
    void reachabilityChanged(TVOReachabilityFlags flags);

    bool reachableOnWWAN_ = true;
    std::shared_ptr<TVOReachabilityTarget> reachabilityRef_;
    mutable std::mutex mutex_;
    std::shared_ptr<platform::DispatchQueue> reachabilitySerialQueue_;
    NetworkReachable reachableBlock_;
    NetworkUnreachable unreachableBlock_;
    std::shared_ptr<BRVReachability> reachabilityObject_;
};
