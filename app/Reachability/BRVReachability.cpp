/*
 * Turns a reachability target into a shared object that reads the flag word afresh for its queries
 * and, once started, passes changes on. A change arrives on the serial queue, enters
 * reachabilityChanged, calls one of the two blocks and ends as a notification on the main queue.
 * The mutex guards the blocks, the queue and the object's hold on itself, but is never held while
 * a block or the target is called. Starting takes the hold before registering with the target;
 * stopping unregisters before letting the hold go.
 */
#include "app/Reachability/BRVReachability.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>

#include "app/Localization/TVOLocalizationBundle.h"
#include "app/Localization/TVOLocalizedString.h"
#include "platform/notifications/NotificationCenter.h"

std::shared_ptr<BRVReachability> BRVReachability::reachabilityWithHostname(
    const std::string& hostname) {
    auto target = TVOReachabilityTarget::createWithName(hostname);
    return target ? initWithReachabilityRef(std::move(target)) : nullptr;
}

std::shared_ptr<BRVReachability> BRVReachability::reachabilityWithAddress(const sockaddr* address) {
    auto target = TVOReachabilityTarget::createWithAddress(address);
    return target ? initWithReachabilityRef(std::move(target)) : nullptr;
}

std::shared_ptr<BRVReachability> BRVReachability::reachabilityForInternetConnection() {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    return reachabilityWithAddress(reinterpret_cast<const sockaddr*>(&any));
}

std::shared_ptr<BRVReachability> BRVReachability::reachabilityForLocalWiFi() {
    sockaddr_in linkLocal{};
    linkLocal.sin_family = AF_INET;
    linkLocal.sin_addr.s_addr = htonl(0xA9FE0000);  // 169.254.0.0
    return reachabilityWithAddress(reinterpret_cast<const sockaddr*>(&linkLocal));
}

std::shared_ptr<BRVReachability> BRVReachability::initWithReachabilityRef(
    std::shared_ptr<TVOReachabilityTarget> reachabilityRef) {
    // Refusing null here lets the other methods use reachabilityRef_ without a check.
    if (!reachabilityRef) return nullptr;
    return std::shared_ptr<BRVReachability>(new BRVReachability(std::move(reachabilityRef)));
}

BRVReachability::BRVReachability(std::shared_ptr<TVOReachabilityTarget> reachabilityRef)
    : reachabilityRef_(std::move(reachabilityRef)) {}

// The registered callback has only a weak pointer, which has expired by now, so a late delivery
// finds no object to call.
BRVReachability::~BRVReachability() {
    // Not notifying any more (the hold would have kept it alive), but the target may still
    // have a callback registered.
    reachabilityRef_->setCallback(nullptr);
    reachabilityRef_->setDispatchQueue(nullptr);
}

void BRVReachability::setReachableBlock(NetworkReachable block) {
    std::lock_guard lock(mutex_);
    reachableBlock_ = std::move(block);
}

void BRVReachability::setUnreachableBlock(NetworkUnreachable block) {
    std::lock_guard lock(mutex_);
    unreachableBlock_ = std::move(block);
}

// The object must be owned by a shared_ptr, or shared_from_this() throws; the private constructor
// and the factories see to that.
bool BRVReachability::startNotifier() {
    std::shared_ptr<platform::DispatchQueue> queue;
    {
        std::lock_guard lock(mutex_);
        reachabilityObject_ = shared_from_this();
        reachabilitySerialQueue_ = platform::DispatchQueue::serial(kQueueLabel);
        // The local copy lets the target be called after the mutex is released.
        queue = reachabilitySerialQueue_;
    }
    // A strong capture would let the target's stored callback keep this object alive as well. With
    // a weak one only the hold does, and lock() keeps the object for the length of one delivery.
    std::weak_ptr<BRVReachability> weak = weak_from_this();
    // The callback goes in before the queue, because setting the queue starts the watch and a host
    // name's first word may follow at once.
    reachabilityRef_->setCallback([weak](TVOReachabilityFlags flags) {
        if (auto self = weak.lock()) self->reachabilityChanged(flags);
    });
    if (reachabilityRef_->setDispatchQueue(queue)) return true;
    reachabilityRef_->setCallback(nullptr);
    std::shared_ptr<BRVReachability> hold;
    {
        std::lock_guard lock(mutex_);
        reachabilitySerialQueue_.reset();
        hold = std::move(reachabilityObject_);
    }
    return false;
}

void BRVReachability::stopNotifier() {
    reachabilityRef_->setCallback(nullptr);
    reachabilityRef_->setDispatchQueue(nullptr);
    std::shared_ptr<BRVReachability> hold;  // released after the lock, maybe the last one
    // Declared after hold and so destroyed before it: the mutex is unlocked by the time hold can
    // destroy the object that contains it.
    std::lock_guard lock(mutex_);
    reachabilitySerialQueue_.reset();
    hold = std::move(reachabilityObject_);
}

std::shared_ptr<platform::DispatchQueue> BRVReachability::reachabilitySerialQueue() const {
    std::lock_guard lock(mutex_);
    return reachabilitySerialQueue_;
}

bool BRVReachability::holdsItself() const {
    std::lock_guard lock(mutex_);
    return reachabilityObject_ != nullptr;
}

// The blocks are copied and then called without the lock, so a block may replace the blocks or
// call stopNotifier() without deadlock.
void BRVReachability::reachabilityChanged(TVOReachabilityFlags flags) {
    NetworkReachable reachable;
    NetworkUnreachable unreachable;
    {
        std::lock_guard lock(mutex_);
        reachable = reachableBlock_;
        unreachable = unreachableBlock_;
    }
    // The notification carries a raw pointer as sender; this reference, captured by the queued
    // task, keeps it valid even if a block has just stopped the notifier.
    const std::shared_ptr<BRVReachability> self = shared_from_this();
    if (isReachableWithFlags(flags)) {
        if (reachable) reachable(self);
    } else if (unreachable) {
        unreachable(self);
    }
    platform::DispatchQueue::main()->async([self] {
        platform::NotificationCenter::defaultCenter().post(kReachabilityChangedNotification,
                                                           self.get());
    });
}

bool BRVReachability::isReachableWithFlags(TVOReachabilityFlags flags) {
    if (!(flags & kTVOReachabilityFlagsReachable)) return false;
    // For example 0x2 and 0x6 (reachable, connection required) pass, since 0x6 & 0x5 is 0x4; 0x7
    // has both bits and fails.
    const TVOReachabilityFlags both =
        kTVOReachabilityFlagsConnectionRequired | kTVOReachabilityFlagsTransientConnection;
    return (flags & both) != both;
}

TVOReachabilityFlags BRVReachability::reachabilityFlags() const {
    TVOReachabilityFlags flags = 0;
    // A failed read becomes 0, so the queries built on this word answer no.
    if (!reachabilityRef_->getFlags(flags)) return 0;
    return flags;
}

bool BRVReachability::isReachable() const {
    TVOReachabilityFlags flags = 0;
    return reachabilityRef_->getFlags(flags) && isReachableWithFlags(flags);
}

bool BRVReachability::isReachableViaWiFi() const {
    return reachabilityFlags() & kTVOReachabilityFlagsReachable;
}

bool BRVReachability::connectionRequired() const {
    return reachabilityFlags() & kTVOReachabilityFlagsConnectionRequired;
}

bool BRVReachability::isConnectionOnDemand() const {
    const TVOReachabilityFlags flags = reachabilityFlags();
    // The on-traffic and on-demand bits count only together with connection-required: 0x24 gives
    // true, 0x20 alone gives false.
    return (flags & kTVOReachabilityFlagsConnectionRequired) &&
           (flags &
            (kTVOReachabilityFlagsConnectionOnTraffic | kTVOReachabilityFlagsConnectionOnDemand));
}

bool BRVReachability::isInterventionRequired() const {
    const TVOReachabilityFlags flags = reachabilityFlags();
    return (flags & kTVOReachabilityFlagsConnectionRequired) &&
           (flags & kTVOReachabilityFlagsInterventionRequired);
}

// The word does not record the kind of network, so a wired connection is also answered with
// ReachableViaWiFi.
NetworkStatus BRVReachability::currentReachabilityStatus() const {
    const TVOReachabilityFlags flags = reachabilityFlags();
    if (isReachableWithFlags(flags) && (flags & kTVOReachabilityFlagsReachable))
        return ReachableViaWiFi;
    return NotReachable;
}

std::string BRVReachability::currentReachabilityString() const {
    return TVOMainBundle().localizedString(
        currentReachabilityStatus() == ReachableViaWiFi ? "WiFi" : "No Connection");
}

// The text is always ten characters long. For example 0x30002 gives "XR -----ld" and 0 gives "X-
// -------".
std::string BRVReachability::flagsText(TVOReachabilityFlags flags) {
    const auto letter = [flags](TVOReachabilityFlags bit, char set) {
        return (flags & bit) ? set : '-';
    };
    std::string text = "X";
    text += letter(kTVOReachabilityFlagsReachable, 'R');
    text += ' ';
    text += letter(kTVOReachabilityFlagsConnectionRequired, 'c');
    text += letter(kTVOReachabilityFlagsTransientConnection, 't');
    text += letter(kTVOReachabilityFlagsInterventionRequired, 'i');
    text += letter(kTVOReachabilityFlagsConnectionOnTraffic, 'C');
    text += letter(kTVOReachabilityFlagsConnectionOnDemand, 'D');
    text += letter(kTVOReachabilityFlagsIsLocalAddress, 'l');
    text += letter(kTVOReachabilityFlagsIsDirect, 'd');
    return text;
}

std::string BRVReachability::currentReachabilityFlags() const {
    return flagsText(reachabilityFlags());
}

std::string BRVReachability::description() const {
    // The longest result, with a 64-bit pointer, is 37 characters and the terminator, so it is not
    // cut off.
    char text[64];
    std::snprintf(text, sizeof text, "<BRVReachability: %#lx>",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)));
    return text;
}
