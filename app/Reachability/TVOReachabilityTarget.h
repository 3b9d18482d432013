// Stands in for SystemConfiguration's reachability target (SCNetworkReachabilityRef): a host
// name or a socket address whose reachability is read as the platform's 32-bit flag word,
// with a callback when the word changes.
//
// How the word is made here: a host name is resolved (getaddrinfo) and its first address
// with a route decides. An address is reachable when the kernel has a route to it: a UDP
// socket is connected to it, which sends nothing. It is a local address when an interface
// that is up has it, and direct when such an interface's network holds it. The any-address
// (0.0.0.0) is reachable when there is a default route. Nothing here dials on demand, so
// the connection-required, on-demand, on-traffic, intervention and transient bits stay
// clear. Changes are watched through rtnetlink (links, addresses and routes); the callback
// runs on the scheduled queue whenever a change alters the word.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/DispatchQueue.h"

using TVOReachabilityFlags = uint32_t;
inline constexpr TVOReachabilityFlags kTVOReachabilityFlagsTransientConnection = 1u << 0;
inline constexpr TVOReachabilityFlags kTVOReachabilityFlagsReachable = 1u << 1;
inline constexpr TVOReachabilityFlags kTVOReachabilityFlagsConnectionRequired = 1u << 2;
inline constexpr TVOReachabilityFlags kTVOReachabilityFlagsConnectionOnTraffic = 1u << 3;
inline constexpr TVOReachabilityFlags kTVOReachabilityFlagsInterventionRequired = 1u << 4;
inline constexpr TVOReachabilityFlags kTVOReachabilityFlagsConnectionOnDemand = 1u << 5;
inline constexpr TVOReachabilityFlags kTVOReachabilityFlagsIsLocalAddress = 1u << 16;
inline constexpr TVOReachabilityFlags kTVOReachabilityFlagsIsDirect = 1u << 17;

class TVOReachabilityTarget {
  public:
    using Callback = std::function<void(TVOReachabilityFlags flags)>;

    // Nothing for an empty name.
    static std::shared_ptr<TVOReachabilityTarget> createWithName(const std::string& hostname);
    // Nothing for a family other than IPv4 and IPv6.
    static std::shared_ptr<TVOReachabilityTarget> createWithAddress(const sockaddr* address);

    ~TVOReachabilityTarget();
    TVOReachabilityTarget(const TVOReachabilityTarget&) = delete;
    TVOReachabilityTarget& operator=(const TVOReachabilityTarget&) = delete;

    // The current word, worked out now (a name is resolved, which may take a while).
    // False when it cannot be read.
    bool getFlags(TVOReachabilityFlags& flags) const;

    // A null callback unregisters.
    void setCallback(Callback callback);
    // Starts watching for changes, delivering to `queue`; a null queue stops. False when
    // changes cannot be watched (no netlink socket).
    bool setDispatchQueue(std::shared_ptr<platform::DispatchQueue> queue);

    // The word for an address, without resolving anything.
    static TVOReachabilityFlags flagsForAddress(const sockaddr_storage& address);

    struct Monitor;

  private:
    TVOReachabilityTarget() = default;

    std::optional<std::string> hostname_;
    sockaddr_storage address_{};
    mutable std::mutex mutex_;
    Callback callback_;
    std::shared_ptr<Monitor> monitor_;
};
