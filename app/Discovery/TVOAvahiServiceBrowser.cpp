#include "app/Discovery/TVOAvahiServiceBrowser.h"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <netinet/in.h>

#include <cstring>
#include <functional>
#include <set>
#include <utility>

#include "logging/TLLog.h"
#include "platform/dispatch/DispatchQueue.h"

using Key = TVOAvahiServiceBrowser::Key;

namespace {

// Without a system bus avahi cannot even make a client: try again this often.
constexpr unsigned kReconnectDelayMilliseconds = 2000;
// A resolver that gave up before the time-out is started again after this pause.
constexpr auto kResolveRetryDelay = std::chrono::seconds(1);

std::string withoutTrailingDot(std::string text) {
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

platform::Data socketAddress(const AvahiAddress& address, uint16_t port, AvahiIfIndex interface) {
    if (address.proto == AVAHI_PROTO_INET) {
        sockaddr_in ipv4{};
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(port);
        ipv4.sin_addr.s_addr = address.data.ipv4.address;
        const auto* bytes = reinterpret_cast<const uint8_t*>(&ipv4);
        return platform::Data(bytes, bytes + sizeof ipv4);
    }
    sockaddr_in6 ipv6{};
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_port = htons(port);
    std::memcpy(&ipv6.sin6_addr, address.data.ipv6.address, sizeof ipv6.sin6_addr);
    if (IN6_IS_ADDR_LINKLOCAL(&ipv6.sin6_addr))
        ipv6.sin6_scope_id = static_cast<uint32_t>(interface);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&ipv6);
    return platform::Data(bytes, bytes + sizeof ipv6);
}

platform::Data txtRecordData(AvahiStringList* list) {
    const size_t size = avahi_string_list_serialize(list, nullptr, 0);
    platform::Data data(size);
    data.resize(avahi_string_list_serialize(list, data.data(), data.size()));
    return data;
}

}  // namespace

// What the poll thread tells the main thread.
struct TVOAvahiServiceBrowser::Event {
    enum class Kind {
        Found,
        Removed,
        AllForNow,
        SearchFailed,
        ConnectionLost,
        Resolved,
        ResolveFailed,
        TXTChanged
    };
    explicit Event(Kind kind, Key key = {}) : kind(kind), key(std::move(key)) {}
    Kind kind;
    Key key;
    std::string hostName;
    int port = -1;
    platform::Data address;
    platform::Data txt;
    std::string message;
};

// The avahi side. Every member is touched only with the poll's lock held: avahi holds it
// while it runs a callback on its thread, the main thread takes it around each call.
struct TVOAvahiServiceBrowser::Connection {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiTimeout* reconnectTimer = nullptr;
    AvahiServiceBrowser* browser = nullptr;
    bool searching = false;
    std::string type;
    std::string domain;
    std::map<Key, std::set<std::pair<AvahiIfIndex, AvahiProtocol>>> instances;
    std::map<Key, std::set<AvahiServiceResolver*>> resolvers;
    // Services whose addresses were asked for: an instance seen later (another interface)
    // is resolved too, so its addresses join the others.
    std::set<Key> wanted;
    std::map<AvahiServiceResolver*, Key> resolverKeys;
    std::map<Key, AvahiRecordBrowser*> monitors;
    std::map<AvahiRecordBrowser*, Key> monitorKeys;
    std::function<void(Event)> deliver;

    class Lock {
      public:
        explicit Lock(AvahiThreadedPoll* poll) : poll_(poll) { avahi_threaded_poll_lock(poll_); }
        ~Lock() { avahi_threaded_poll_unlock(poll_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        AvahiThreadedPoll* poll_;
    };

    bool connected() const {
        if (!client) return false;
        const AvahiClientState state = avahi_client_get_state(client);
        return state == AVAHI_CLIENT_S_RUNNING || state == AVAHI_CLIENT_S_REGISTERING ||
               state == AVAHI_CLIENT_S_COLLISION;
    }

    void connect() {
        int error = 0;
        AvahiClient* made = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL,
                                             &Connection::clientChanged, this, &error);
        if (!made) {
            scheduleReconnect(kReconnectDelayMilliseconds);
            return;
        }
        client = made;
        if (connected() && searching && !browser) startBrowsing();
    }

    void scheduleReconnect(unsigned milliseconds) {
        const AvahiPoll* api = avahi_threaded_poll_get(poll);
        timeval when{};
        avahi_elapse_time(&when, milliseconds, 0);
        if (reconnectTimer)
            api->timeout_update(reconnectTimer, &when);
        else
            reconnectTimer = api->timeout_new(api, &when, &Connection::reconnect, this);
    }

    static void reconnect(AvahiTimeout* timer, void* context) {
        auto* self = static_cast<Connection*>(context);
        avahi_threaded_poll_get(self->poll)->timeout_update(timer, nullptr);
        if (self->client) {
            avahi_client_free(self->client);  // with every browser and resolver of it
            self->client = nullptr;
        }
        self->connect();
    }

    static void clientChanged(AvahiClient* client, AvahiClientState state, void* context) {
        auto* self = static_cast<Connection*>(context);
        self->client = client;  // also during avahi_client_new, before it returns
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING:
            case AVAHI_CLIENT_S_REGISTERING:
            case AVAHI_CLIENT_S_COLLISION:
                if (self->searching && !self->browser) self->startBrowsing();
                break;
            case AVAHI_CLIENT_FAILURE:
                self->lost();
                break;
            case AVAHI_CLIENT_CONNECTING:
                break;
        }
    }

    // The daemon is gone: what it told us no longer holds. The client cannot be freed from
    // its own callback, so a new one is made from the poll a moment later.
    void lost() {
        TLLog("Bonjour: lost avahi-daemon (%@); reconnecting",
              avahi_strerror(avahi_client_errno(client)));
        browser = nullptr;
        instances.clear();
        resolvers.clear();
        resolverKeys.clear();
        wanted.clear();
        monitors.clear();
        monitorKeys.clear();
        deliver(Event(Event::Kind::ConnectionLost));
        scheduleReconnect(0);
    }

    void startBrowsing() {
        browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                            type.c_str(), domain.c_str(), AvahiLookupFlags(0),
                                            &Connection::browsed, this);
        if (!browser) {
            Event event(Event::Kind::SearchFailed);
            event.message = avahi_strerror(avahi_client_errno(client));
            deliver(std::move(event));
        }
    }

    void stopBrowsing() {
        searching = false;
        if (browser) avahi_service_browser_free(browser);
        browser = nullptr;
        instances.clear();
        wanted.clear();
    }

    static void browsed(AvahiServiceBrowser* browser, AvahiIfIndex interface,
                        AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                        const char* type, const char* domain, AvahiLookupResultFlags,
                        void* context) {
        auto* self = static_cast<Connection*>(context);
        switch (event) {
            case AVAHI_BROWSER_NEW: {
                Key key{name, type, domain};
                auto& seen = self->instances[key];
                const bool added = seen.insert({interface, protocol}).second;
                if (seen.size() == 1) self->deliver(Event(Event::Kind::Found, key));
                // A resolve may already have run on the instances seen so far.
                if (added && self->wanted.contains(key))
                    self->addResolvers(key, interface, protocol);
                break;
            }
            case AVAHI_BROWSER_REMOVE: {
                Key key{name, type, domain};
                auto it = self->instances.find(key);
                if (it == self->instances.end()) break;
                it->second.erase({interface, protocol});
                if (it->second.empty()) {
                    self->instances.erase(it);
                    self->wanted.erase(key);
                    self->deliver(Event(Event::Kind::Removed, key));
                }
                break;
            }
            case AVAHI_BROWSER_ALL_FOR_NOW:
                self->deliver(Event(Event::Kind::AllForNow));
                break;
            case AVAHI_BROWSER_FAILURE: {
                Event failed(Event::Kind::SearchFailed);
                failed.message = avahi_strerror(avahi_client_errno(self->client));
                avahi_service_browser_free(browser);
                self->browser = nullptr;
                self->deliver(std::move(failed));
                break;
            }
            case AVAHI_BROWSER_CACHE_EXHAUSTED:
                break;
        }
    }

    void startResolvers(const Key& key) {
        stopResolvers(key);
        wanted.insert(key);
        if (!connected()) return;  // the caller's time-out covers a daemon that is away
        std::set<std::pair<AvahiIfIndex, AvahiProtocol>> targets;
        if (auto it = instances.find(key); it != instances.end()) targets = it->second;
        if (targets.empty())
            targets = {{AVAHI_IF_UNSPEC, AVAHI_PROTO_INET}, {AVAHI_IF_UNSPEC, AVAHI_PROTO_INET6}};
        for (const auto& [interface, protocol] : targets) addResolvers(key, interface, protocol);
        if (!resolvers.contains(key)) deliver(Event(Event::Kind::ResolveFailed, key));
    }

    // Both kinds of address on the instance: a service has them all, as on a Mac.
    void addResolvers(const Key& key, AvahiIfIndex interface, AvahiProtocol protocol) {
        if (!connected()) return;
        const auto& [name, type, domain] = key;
        for (const AvahiProtocol addressProtocol : {AVAHI_PROTO_INET, AVAHI_PROTO_INET6}) {
            AvahiServiceResolver* resolver = avahi_service_resolver_new(
                client, interface, protocol, name.c_str(), type.c_str(), domain.c_str(),
                addressProtocol, AvahiLookupFlags(0), &Connection::resolvedCallback, this);
            if (!resolver) continue;
            resolvers[key].insert(resolver);
            resolverKeys[resolver] = key;
        }
    }

    // Nobody wants the service's addresses any more.
    void forget(const Key& key) {
        wanted.erase(key);
        stopResolvers(key);
    }

    void stopResolvers(const Key& key) {
        auto it = resolvers.find(key);
        if (it == resolvers.end()) return;
        for (AvahiServiceResolver* resolver : it->second) {
            resolverKeys.erase(resolver);
            avahi_service_resolver_free(resolver);
        }
        resolvers.erase(it);
    }

    static void resolvedCallback(AvahiServiceResolver* resolver, AvahiIfIndex interface,
                                 AvahiProtocol, AvahiResolverEvent event, const char*, const char*,
                                 const char*, const char* hostName, const AvahiAddress* address,
                                 uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                                 void* context) {
        auto* self = static_cast<Connection*>(context);
        auto found = self->resolverKeys.find(resolver);
        if (found == self->resolverKeys.end()) return;
        const Key key = found->second;
        self->resolverKeys.erase(found);
        auto& pending = self->resolvers[key];
        pending.erase(resolver);
        const bool last = pending.empty();
        if (last) self->resolvers.erase(key);

        if (event == AVAHI_RESOLVER_FOUND && hostName && address) {
            Event resolved(Event::Kind::Resolved, key);
            resolved.hostName = hostName;
            resolved.port = port;
            resolved.address = socketAddress(*address, port, interface);
            resolved.txt = txtRecordData(txt);
            self->deliver(std::move(resolved));
        } else if (last) {
            self->deliver(Event(Event::Kind::ResolveFailed, key));
        }
        avahi_service_resolver_free(resolver);
    }

    void startMonitor(const Key& key) {
        if (monitors.contains(key) || !connected()) return;
        const auto& [name, type, domain] = key;
        char fullName[AVAHI_DOMAIN_NAME_MAX];
        if (avahi_service_name_join(fullName, sizeof fullName, name.c_str(), type.c_str(),
                                    domain.c_str()) < 0)
            return;
        AvahiRecordBrowser* records = avahi_record_browser_new(
            client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, fullName, AVAHI_DNS_CLASS_IN,
            AVAHI_DNS_TYPE_TXT, AvahiLookupFlags(0), &Connection::recordChanged, this);
        if (!records) return;
        monitors[key] = records;
        monitorKeys[records] = key;
    }

    void stopMonitor(const Key& key) {
        auto it = monitors.find(key);
        if (it == monitors.end()) return;
        monitorKeys.erase(it->second);
        avahi_record_browser_free(it->second);
        monitors.erase(it);
    }

    static void recordChanged(AvahiRecordBrowser* records, AvahiIfIndex, AvahiProtocol,
                              AvahiBrowserEvent event, const char*, uint16_t, uint16_t,
                              const void* rdata, size_t size, AvahiLookupResultFlags,
                              void* context) {
        auto* self = static_cast<Connection*>(context);
        auto it = self->monitorKeys.find(records);
        if (it == self->monitorKeys.end() || event != AVAHI_BROWSER_NEW || !rdata) return;
        Event changed(Event::Kind::TXTChanged, it->second);
        const auto* bytes = static_cast<const uint8_t*>(rdata);
        changed.txt.assign(bytes, bytes + size);
        self->deliver(std::move(changed));
    }
};

// The main thread's side.

std::shared_ptr<TVOAvahiServiceBrowser> TVOAvahiServiceBrowser::create() {
    std::shared_ptr<TVOAvahiServiceBrowser> browser(new TVOAvahiServiceBrowser);
    Connection& connection = *browser->connection_;
    std::weak_ptr<TVOAvahiServiceBrowser> weak = browser;
    connection.deliver = [weak](Event event) {
        platform::DispatchQueue::main()->async([weak, event = std::move(event)] {
            if (auto self = weak.lock()) self->handle(event);
        });
    };
    connection.poll = avahi_threaded_poll_new();
    if (!connection.poll) {
        TLLog("Bonjour: cannot make avahi's poll; browsing is off");
        return browser;
    }
    if (avahi_threaded_poll_start(connection.poll) < 0) {
        TLLog("Bonjour: cannot start avahi's poll thread; browsing is off");
        avahi_threaded_poll_free(connection.poll);
        connection.poll = nullptr;
        return browser;
    }
    Connection::Lock lock(connection.poll);
    connection.connect();
    return browser;
}

TVOAvahiServiceBrowser::TVOAvahiServiceBrowser() : connection_(std::make_unique<Connection>()) {}

TVOAvahiServiceBrowser::~TVOAvahiServiceBrowser() {
    if (!connection_->poll) return;
    avahi_threaded_poll_stop(connection_->poll);
    if (connection_->client) avahi_client_free(connection_->client);
    avahi_threaded_poll_free(connection_->poll);
}

void TVOAvahiServiceBrowser::searchForServicesOfType(const std::string& type,
                                                     const std::string& domain) {
    searching_ = true;
    batchOpen_ = true;
    if (auto delegate = this->delegate()) delegate->netServiceBrowserWillSearch(*this);
    if (!connection_->poll) return;
    Connection::Lock lock(connection_->poll);
    connection_->stopBrowsing();
    connection_->type = withoutTrailingDot(type);
    connection_->domain = withoutTrailingDot(domain);
    connection_->searching = true;
    if (connection_->connected()) connection_->startBrowsing();
}

void TVOAvahiServiceBrowser::stop() {
    if (!searching_) return;
    searching_ = false;
    services_.clear();
    batch_.clear();
    if (connection_->poll) {
        Connection::Lock lock(connection_->poll);
        connection_->stopBrowsing();
    }
    if (auto delegate = this->delegate()) delegate->netServiceBrowserDidStopSearch(*this);
}

static Key keyOf(const TVOBonjourService& service) {
    return {service.name(), service.type(), service.domain()};
}

void TVOAvahiServiceBrowser::resolve(const std::shared_ptr<TVOBonjourService>& service,
                                     std::chrono::milliseconds timeout) {
    const Key key = keyOf(*service);
    const uint64_t generation = nextGeneration_++;
    resolutions_[key] = {service, generation, std::chrono::steady_clock::now() + timeout};
    std::weak_ptr<TVOAvahiServiceBrowser> weak = weak_from_this();
    platform::DispatchQueue::main()->asyncAfter(timeout, [weak, key, generation] {
        if (auto self = weak.lock()) self->resolutionTimedOut(key, generation);
    });
    if (!connection_->poll) return;
    Connection::Lock lock(connection_->poll);
    connection_->startResolvers(key);
}

void TVOAvahiServiceBrowser::stopResolving(const std::shared_ptr<TVOBonjourService>& service) {
    const Key key = keyOf(*service);
    resolutions_.erase(key);
    if (!connection_->poll) return;
    Connection::Lock lock(connection_->poll);
    connection_->forget(key);
}

void TVOAvahiServiceBrowser::startMonitoring(const std::shared_ptr<TVOBonjourService>& service) {
    const Key key = keyOf(*service);
    monitored_[key] = service;
    if (!connection_->poll) return;
    Connection::Lock lock(connection_->poll);
    connection_->startMonitor(key);
}

void TVOAvahiServiceBrowser::stopMonitoring(const std::shared_ptr<TVOBonjourService>& service) {
    const Key key = keyOf(*service);
    monitored_.erase(key);
    if (!connection_->poll) return;
    Connection::Lock lock(connection_->poll);
    connection_->stopMonitor(key);
}

void TVOAvahiServiceBrowser::handle(const Event& event) {
    switch (event.kind) {
        case Event::Kind::Found:
            found(event.key);
            break;
        case Event::Kind::Removed:
            removed(event.key);
            break;
        case Event::Kind::AllForNow:
            allForNow();
            break;
        case Event::Kind::SearchFailed:
            TLLog("Bonjour: the search did not start: %@", event.message.c_str());
            if (auto delegate = this->delegate())
                delegate->netServiceBrowserDidNotSearch(
                    *this, platform::Error(
                               TVOBonjourService::kErrorDomain, TVOBonjourService::kErrorNotFound,
                               platform::Value(platform::Dictionary{
                                   {platform::NSLocalizedDescriptionKey, event.message}})));
            break;
        case Event::Kind::ConnectionLost:
            connectionLost();
            break;
        case Event::Kind::Resolved:
            resolved(event);
            break;
        case Event::Kind::ResolveFailed:
            resolveFailed(event.key);
            break;
        case Event::Kind::TXTChanged:
            if (auto it = monitored_.find(event.key); it != monitored_.end())
                if (auto service = it->second.lock()) service->setTXTRecordData(event.txt);
            break;
    }
}

void TVOAvahiServiceBrowser::found(const Key& key) {
    if (!searching_ || services_.contains(key)) return;
    const auto& [name, type, domain] = key;
    auto service = std::make_shared<TVOBonjourService>(
        name, type, domain, std::weak_ptr<TVOBonjourServiceResolver>(weak_from_this()));
    services_[key] = service;
    if (batchOpen_) {
        batch_.push_back(service);
        return;
    }
    if (auto delegate = this->delegate())
        delegate->netServiceBrowserDidFindService(*this, service, false);
}

void TVOAvahiServiceBrowser::removed(const Key& key) {
    auto it = services_.find(key);
    if (it == services_.end()) return;
    const std::shared_ptr<TVOBonjourService> service = it->second;
    services_.erase(it);
    resolutions_.erase(key);
    if (connection_->poll) {
        Connection::Lock lock(connection_->poll);
        connection_->forget(key);
    }
    // Gone before it was ever reported: nobody needs to hear of it.
    if (std::erase(batch_, service) > 0) return;
    if (auto delegate = this->delegate())
        delegate->netServiceBrowserDidRemoveService(*this, service, false);
}

void TVOAvahiServiceBrowser::allForNow() {
    if (!batchOpen_) return;
    batchOpen_ = false;
    const std::vector<std::shared_ptr<TVOBonjourService>> batch = std::move(batch_);
    batch_.clear();
    for (size_t i = 0; i < batch.size(); ++i) {
        if (!searching_) return;
        if (auto delegate = this->delegate())
            delegate->netServiceBrowserDidFindService(*this, batch[i], i + 1 < batch.size());
    }
}

void TVOAvahiServiceBrowser::connectionLost() {
    batch_.clear();
    batchOpen_ = true;
    std::vector<std::shared_ptr<TVOBonjourService>> gone;
    for (const auto& [key, service] : services_) gone.push_back(service);
    services_.clear();
    for (size_t i = 0; i < gone.size(); ++i)
        if (auto delegate = this->delegate())
            delegate->netServiceBrowserDidRemoveService(*this, gone[i], i + 1 < gone.size());
}

std::shared_ptr<TVOBonjourService> TVOAvahiServiceBrowser::serviceFor(const Key& key) const {
    if (auto it = services_.find(key); it != services_.end()) return it->second;
    if (auto it = monitored_.find(key); it != monitored_.end()) return it->second.lock();
    return nullptr;
}

void TVOAvahiServiceBrowser::resolved(const Event& event) {
    auto it = resolutions_.find(event.key);
    if (it == resolutions_.end()) {
        // Another instance of a service already resolved: one more address.
        if (auto service = serviceFor(event.key); service && service->hostName())
            service->addAddress(event.address);
        return;
    }
    const std::shared_ptr<TVOBonjourService> service = it->second.service;
    resolutions_.erase(it);
    service->setResolved(event.hostName, event.port);
    service->addAddress(event.address);
    service->setTXTRecordData(event.txt);
    if (auto delegate = service->delegate()) delegate->netServiceDidResolveAddress(service);
}

void TVOAvahiServiceBrowser::resolveFailed(const Key& key) {
    auto it = resolutions_.find(key);
    if (it == resolutions_.end()) return;
    if (std::chrono::steady_clock::now() + kResolveRetryDelay >= it->second.deadline) return;
    const uint64_t generation = it->second.generation;
    std::weak_ptr<TVOAvahiServiceBrowser> weak = weak_from_this();
    platform::DispatchQueue::main()->asyncAfter(kResolveRetryDelay, [weak, key, generation] {
        auto self = weak.lock();
        if (!self || !self->connection_->poll) return;
        auto again = self->resolutions_.find(key);
        if (again == self->resolutions_.end() || again->second.generation != generation) return;
        Connection::Lock lock(self->connection_->poll);
        self->connection_->startResolvers(key);
    });
}

void TVOAvahiServiceBrowser::resolutionTimedOut(const Key& key, uint64_t generation) {
    auto it = resolutions_.find(key);
    if (it == resolutions_.end() || it->second.generation != generation) return;
    const std::shared_ptr<TVOBonjourService> service = it->second.service;
    resolutions_.erase(it);
    if (connection_->poll) {
        Connection::Lock lock(connection_->poll);
        connection_->forget(key);
    }
    if (auto delegate = service->delegate())
        delegate->netServiceDidNotResolve(
            service,
            platform::Error(TVOBonjourService::kErrorDomain, TVOBonjourService::kErrorTimeout));
}
