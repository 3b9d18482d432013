/*
 * Works out a reachability word from the kernel's routing tables, a UDP connect and the interface
 * addresses, and watches rtnetlink to work it out again after changes. Queries run on the caller's
 * thread. A watch is a Monitor shared by the target, its loop and the deliveries still queued, so
 * any of them may finish last. The loop compares each new word with the last one and hands only
 * differences to the caller's queue. Where both mutexes are held, the target's is taken before the
 * Monitor's.
 */
#include "app/Reachability/TVOReachabilityTarget.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/route.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "logging/TLLog.h"

namespace {

// Changes come in bursts (a link going down takes its addresses and routes along): wait
// this long for the burst to end before reading the word again.
constexpr int kSettleMilliseconds = 50;

// Closes its descriptor when the scope ends, so each return path after the probe socket is opened
// releases it. Copying is forbidden because two owners would close the same number twice.
class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Expects IPv4 or IPv6; connect() is given the size of the actual address, not that of the larger
// storage.
socklen_t lengthOf(const sockaddr_storage& address) {
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

bool isAnyAddress(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr == htonl(INADDR_ANY);
    const auto& ipv6 = reinterpret_cast<const sockaddr_in6&>(address);
    return IN6_IS_ADDR_UNSPECIFIED(&ipv6.sin6_addr);
}

// An up default route in the kernel's table ("/proc/net/route", "/proc/net/ipv6_route").
bool hasDefaultRoute(int family) {
    if (family == AF_INET) {
        std::ifstream table("/proc/net/route");
        std::string line;
        std::getline(table, line);  // the heading
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string interface, destination, gateway, flags, refcnt, use, metric, mask;
            // A line that lacks one of these fields is skipped, not treated as the end of the
            // table.
            if (!(fields >> interface >> destination >> gateway >> flags >> refcnt >> use >>
                  metric >> mask))
                continue;
            // The flags column is hexadecimal: "0003" is up and through a gateway and is accepted,
            // while a value with the reject bit is not.
            const unsigned long bits = std::strtoul(flags.c_str(), nullptr, 16);
            if (destination == "00000000" && mask == "00000000" && (bits & RTF_UP) &&
                !(bits & RTF_REJECT))
                return true;
        }
        return false;
    }
    // Unlike the IPv4 table, this one has no heading, so the first line is already a route.
    std::ifstream table("/proc/net/ipv6_route");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string destination, prefix, source, sourcePrefix, nextHop, metric, refcnt, use, flags;
        if (!(fields >> destination >> prefix >> source >> sourcePrefix >> nextHop >> metric >>
              refcnt >> use >> flags))
            continue;
        const unsigned long bits = std::strtoul(flags.c_str(), nullptr, 16);
        // The table writes an address as 32 hexadecimal digits without colons and the prefix
        // length as two, so ::/0 is 32 zeros and "00".
        if (destination == std::string(32, '0') && prefix == "00" && (bits & RTF_UP) &&
            !(bits & RTF_REJECT))
            return true;
    }
    return false;
}

bool sameNetwork(const sockaddr* a, const sockaddr* b, const sockaddr* mask) {
    if (a->sa_family == AF_INET) {
        const auto x = reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr;
        const auto y = reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
        const auto m = reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr;
        return (x & m) == (y & m);
    }
    const auto& x = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
    const auto& y = reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr;
    const auto& m = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr;
    for (int i = 0; i < 16; ++i)
        if ((x.s6_addr[i] & m.s6_addr[i]) != (y.s6_addr[i] & m.s6_addr[i])) return false;
    return true;
}

bool sameAddress(const sockaddr* a, const sockaddr* b) {
    if (a->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
}

// The local and direct bits from the addresses of the interfaces that are up.
TVOReachabilityFlags interfaceFlags(const sockaddr_storage& target) {
    ifaddrs* interfaces = nullptr;
    // A failure here costs only the two extra bits; the caller still reports the address as
    // reachable.
    if (::getifaddrs(&interfaces) != 0) return 0;
    TVOReachabilityFlags flags = 0;
    const auto* wanted = reinterpret_cast<const sockaddr*>(&target);
    for (const ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
        // An interface entry may have no address. The family test also makes the casts in
        // sameAddress and sameNetwork valid.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != target.ss_family) continue;
        if (!(entry->ifa_flags & IFF_UP)) continue;
        // The machine's own address sets both bits, 0x30000; another host in the same network sets
        // only the direct bit, 0x20000.
        if (sameAddress(entry->ifa_addr, wanted))
            flags |= kTVOReachabilityFlagsIsLocalAddress | kTVOReachabilityFlagsIsDirect;
        else if (entry->ifa_netmask && sameNetwork(entry->ifa_addr, wanted, entry->ifa_netmask))
            flags |= kTVOReachabilityFlagsIsDirect;
    }
    ::freeifaddrs(interfaces);
    return flags;
}

TVOReachabilityFlags flagsForName(const std::string& hostname) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo may list the same address once for each type, and each
    // would be probed again.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(hostname.c_str(), nullptr, &hints, &found) != 0) return 0;
    TVOReachabilityFlags flags = 0;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        sockaddr_storage address{};
        std::memcpy(&address, entry->ai_addr, std::min<size_t>(entry->ai_addrlen, sizeof address));
        flags = TVOReachabilityTarget::flagsForAddress(address);
        // The first address with a route wins. If none has one, the last answer was 0 and so is
        // the result.
        if (flags & kTVOReachabilityFlagsReachable) break;
    }
    ::freeaddrinfo(found);
    return flags;
}

// The messages only say that something changed; the word is read afresh anyway. An
// overrun (ENOBUFS) says the same.
void drain(int fd) {
    char buffer[8192];
    for (;;) {
        // An empty socket gives EAGAIN here, which falls through to the return instead of
        // blocking.
        const ssize_t received = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (received > 0) continue;
        if (received < 0 && (errno == EINTR || errno == ENOBUFS)) continue;
        return;
    }
}

}  // namespace

// One watch of the kernel's changes: a netlink socket and a wake-up, served by a loop on a
// queue of its own. The loop owns them; stopping only asks it to end.
struct TVOReachabilityTarget::Monitor {
    int netlink = -1;
    int wake = -1;
    // Atomic because stop() sets it on one thread while the loop and queued deliveries read it
    // without the mutex.
    std::atomic<bool> stopping{false};
    // Guards callback and queue once the loop has been started.
    std::mutex mutex;
    Callback callback;
    std::shared_ptr<platform::DispatchQueue> queue;

    // Passes one word to the caller's queue. The callback is looked up when the task runs, not
    // when it is queued, so one removed in the meantime is not called; self keeps the Monitor
    // alive until then.
    void deliver(TVOReachabilityFlags flags, const std::shared_ptr<Monitor>& self) {
        std::shared_ptr<platform::DispatchQueue> target;
        {
            std::lock_guard lock(mutex);
            target = queue;
        }
        if (!target) return;
        target->async([self, flags] {
            Callback callback;
            {
                std::lock_guard lock(self->mutex);
                callback = self->callback;
            }
            // Called with the mutex released, so the callback may itself call setCallback() or
            // stop the watch.
            if (!self->stopping && callback) callback(flags);
        });
    }

    // Runs when the last owner lets go. The loop is one of them, so the descriptors are not closed
    // while it is polling them.
    ~Monitor() {
        if (netlink >= 0) ::close(netlink);
        if (wake >= 0) ::close(wake);
    }

    // Returns without waiting for the loop. The flag is set before the write, so the loop finds it
    // set once it wakes.
    void stop() {
        stopping = true;
        // An eventfd takes exactly eight bytes per write. Without this write the loop would sleep
        // in poll() until the next network change.
        const uint64_t one = 1;
        if (::write(wake, &one, sizeof one) < 0) {
            // The loop also ends at its next wake-up; nothing more to do.
        }
    }
};

std::shared_ptr<TVOReachabilityTarget> TVOReachabilityTarget::createWithName(
    const std::string& hostname) {
    if (hostname.empty()) return nullptr;
    std::shared_ptr<TVOReachabilityTarget> target(new TVOReachabilityTarget);
    target->hostname_ = hostname;
    return target;
}

std::shared_ptr<TVOReachabilityTarget> TVOReachabilityTarget::createWithAddress(
    const sockaddr* address) {
    if (!address) return nullptr;
    std::shared_ptr<TVOReachabilityTarget> target(new TVOReachabilityTarget);
    // Only the size that belongs to the family is copied, because the caller's structure may be
    // smaller than sockaddr_storage; the rest stays zero.
    if (address->sa_family == AF_INET)
        std::memcpy(&target->address_, address, sizeof(sockaddr_in));
    else if (address->sa_family == AF_INET6)
        std::memcpy(&target->address_, address, sizeof(sockaddr_in6));
    else
        return nullptr;
    return target;
}

TVOReachabilityTarget::~TVOReachabilityTarget() {
    // The loop may outlive this object. It uses the Monitor and its own copies of the name and
    // address, never the target.
    if (monitor_) monitor_->stop();
}

TVOReachabilityFlags TVOReachabilityTarget::flagsForAddress(const sockaddr_storage& address) {
    if (address.ss_family != AF_INET && address.ss_family != AF_INET6) return 0;
    // The any-address cannot be probed like the others: on Linux, connecting to it reaches the
    // machine itself and would succeed without any route out.
    if (isAnyAddress(address))
        return hasDefaultRoute(address.ss_family) ? kTVOReachabilityFlagsReachable : 0;
    sockaddr_storage destination = address;
    // Connecting needs a port; nothing is ever sent to it.
    auto& port = destination.ss_family == AF_INET
                     ? reinterpret_cast<sockaddr_in&>(destination).sin_port
                     : reinterpret_cast<sockaddr_in6&>(destination).sin6_port;
    if (port == 0) port = htons(9);
    Descriptor probe(::socket(destination.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (probe.get() < 0) return 0;
    // Connecting a UDP socket makes the kernel choose a route, and fails when there is none.
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&destination),
                  lengthOf(destination)) != 0)
        return 0;
    // A neighbour in the same network gives 0x20002, the machine's own address 0x30002, and a host
    // behind a router just 0x2.
    return kTVOReachabilityFlagsReachable | interfaceFlags(address);
}

// Takes no lock: the name and address are set by the factories before the target is handed out and
// do not change afterwards.
bool TVOReachabilityTarget::getFlags(TVOReachabilityFlags& flags) const {
    flags = hostname_ ? flagsForName(*hostname_) : flagsForAddress(address_);
    return true;
}

void TVOReachabilityTarget::setCallback(Callback callback) {
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
    // A running watch has its own copy of the callback, so it is updated too and the change takes
    // effect without a restart.
    if (monitor_) {
        std::lock_guard monitorLock(monitor_->mutex);
        monitor_->callback = callback_;
    }
}

bool TVOReachabilityTarget::setDispatchQueue(std::shared_ptr<platform::DispatchQueue> queue) {
    std::lock_guard lock(mutex_);
    // The old watch ends before anything else, whatever the argument. If starting the new one then
    // fails, no watch is left.
    if (monitor_) {
        monitor_->stop();
        monitor_.reset();
    }
    if (!queue) return true;

    auto monitor = std::make_shared<Monitor>();
    monitor->netlink = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    monitor->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // On this and the next failure the local Monitor is destroyed, which closes whatever was
    // opened.
    if (monitor->netlink < 0 || monitor->wake < 0) {
        TLLog("Reachability: cannot watch the network: %@", std::strerror(errno));
        return false;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Subscribes to link, address and route changes of both IP versions. The port id stays zero,
    // so the kernel picks a free one and several targets can watch at once.
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                      RTMGRP_IPV6_ROUTE;
    if (::bind(monitor->netlink, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        TLLog("Reachability: cannot watch the network: %@", std::strerror(errno));
        return false;
    }
    // No Monitor lock is needed yet, as the loop has not started.
    monitor->callback = callback_;
    monitor->queue = queue;

    // An address's word is taken now, so that any change after this call is reported; a
    // name's is taken by the loop (resolving may take a while) and reported once known.
    const std::optional<std::string> hostname = hostname_;
    const sockaddr_storage address = address_;
    std::optional<TVOReachabilityFlags> baseline;
    // Taken after bind(), so a change that comes while the word is being read is already waiting
    // in the socket. An empty baseline tells the loop that it has a name to resolve.
    if (!hostname) baseline = flagsForAddress(address);
    const auto current = [hostname, address] {
        return hostname ? flagsForName(*hostname) : flagsForAddress(address);
    };

    platform::DispatchQueue::serial("com.orrund.reachability.monitor")
        ->async([monitor, baseline, current] {
            TVOReachabilityFlags last = 0;
            if (baseline) {
                last = *baseline;
            } else {
                last = current();
                if (!monitor->stopping) monitor->deliver(last, monitor);
            }
            pollfd fds[2] = {{monitor->netlink, POLLIN, 0}, {monitor->wake, POLLIN, 0}};
            while (!monitor->stopping) {
                const int ready = ::poll(fds, 2, -1);
                if (ready < 0 && errno == EINTR) continue;
                // The wake-up is not read back, because the first one ends the loop for good.
                if (ready < 0 || (fds[1].revents & POLLIN)) break;
                drain(monitor->netlink);
                // Each message starts the wait again: changes 30 ms apart stay in one burst, and
                // 50 ms of silence ends it. The wake-up is not polled here, so a stop is noticed
                // through the flag once the wait returns.
                while (!monitor->stopping && ::poll(fds, 1, kSettleMilliseconds) > 0)
                    drain(monitor->netlink);
                if (monitor->stopping) break;
                const TVOReachabilityFlags flags = current();
                // A link that drops and returns within one burst leaves the word as it was, and
                // nothing is delivered.
                if (flags == last) continue;
                last = flags;
                monitor->deliver(flags, monitor);
            }
        });
    monitor_ = std::move(monitor);
    return true;
}
