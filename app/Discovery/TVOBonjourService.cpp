/*
 * Holds what is known of one announced service and passes requests to resolve or watch it on to
 * its resolver. The resolver is held weakly, so once it is gone these requests do nothing. Results
 * come back through the setters, and TVOAddressText() turns a stored address record into text.
 */
#include "app/Discovery/TVOBonjourService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

TVOBonjourService::TVOBonjourService(std::string name, std::string type, std::string domain,
                                     std::weak_ptr<TVOBonjourServiceResolver> resolver)
    : name_(std::move(name)),
      type_(std::move(type)),
      domain_(std::move(domain)),
      resolver_(std::move(resolver)) {}

bool TVOBonjourService::isEqual(const TVOBonjourService& other) const {
    return name_ == other.name_ && type_ == other.type_ && domain_ == other.domain_;
}

// Fractions of a millisecond are cut off: 25.0 becomes 25000 ms. shared_from_this() requires that
// a shared_ptr owns the service.
void TVOBonjourService::resolveWithTimeout(double seconds) {
    if (auto resolver = resolver_.lock())
        resolver->resolve(shared_from_this(),
                          std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
}

void TVOBonjourService::stop() {
    if (auto resolver = resolver_.lock()) resolver->stopResolving(shared_from_this());
}

void TVOBonjourService::startMonitoring() {
    if (auto resolver = resolver_.lock()) resolver->startMonitoring(shared_from_this());
}

void TVOBonjourService::stopMonitoring() {
    if (auto resolver = resolver_.lock()) resolver->stopMonitoring(shared_from_this());
}

// A copy of the current values: later results do not reach it, and the addresses are not part of
// it.
TVONetService TVOBonjourService::netService() const {
    TVONetService service;
    service.name = name_;
    service.hostName = hostName_;
    service.port = port_;
    service.txtRecordData = txtRecordData_;
    return service;
}

// Leaves addresses_ alone, so addresses gathered earlier stay.
void TVOBonjourService::setResolved(std::string hostName, int port) {
    hostName_ = std::move(hostName);
    port_ = port;
}

// The same address may be reported more than once; it is kept once, at its first position.
void TVOBonjourService::addAddress(const platform::Data& address) {
    if (std::find(addresses_.begin(), addresses_.end(), address) == addresses_.end())
        addresses_.push_back(address);
}

std::optional<std::string> TVOAddressText(const platform::Data& address) {
    sa_family_t family = 0;
    if (address.size() < sizeof family) return std::nullopt;
    // Copied out with memcpy, since the byte buffer need not be aligned for a sockaddr. Each size
    // is checked before its read.
    std::memcpy(&family, address.data(), sizeof family);
    char text[INET6_ADDRSTRLEN] = {};
    if (family == AF_INET && address.size() >= sizeof(sockaddr_in)) {
        sockaddr_in ipv4;
        std::memcpy(&ipv4, address.data(), sizeof ipv4);
        if (!inet_ntop(AF_INET, &ipv4.sin_addr, text, sizeof text)) return std::nullopt;
        return std::string(text);
    }
    if (family == AF_INET6 && address.size() >= sizeof(sockaddr_in6)) {
        // Only the address bytes are turned into text; port and scope are left out, so a
        // link-local address reads "fe80::1" without an interface.
        sockaddr_in6 ipv6;
        std::memcpy(&ipv6, address.data(), sizeof ipv6);
        if (!inet_ntop(AF_INET6, &ipv6.sin6_addr, text, sizeof text)) return std::nullopt;
        return std::string(text);
    }
    return std::nullopt;
}
