// The service browser, found computers and the data source over a scripted platform
// browser: the cases a real daemon cannot be made to show on cue (a resolution that keeps
// failing, a service found again while it resolves, a resolution that ends after stop).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <map>

#include "app/Discovery/TVOAvailableComputersDataSource.h"
#include "app/Discovery/TVOFoundComputer.h"
#include "app/Discovery/TVOServiceBrowser.h"
#include "app/Models/TVOScreen.h"
#include "platform/notifications/NotificationCenter.h"
#include "tests/app/AppTestSupport.h"

namespace tevalo::test {
namespace {

// Builds an address record as a browser delivers it: the raw bytes of a sockaddr_in, with the port
// in network order. `text` must be a numeric address, as inet_pton looks up no names.
platform::Data ipv4(const char* text, uint16_t port = 5900) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, text, &address.sin_addr);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&address);
    return platform::Data(bytes, bytes + sizeof address);
}

// The same for IPv6. The record is longer, 28 bytes on Linux against 16 for IPv4, which the
// truncation test relies on.
platform::Data ipv6(const char* text, uint16_t port = 5900) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    ::inet_pton(AF_INET6, text, &address.sin6_addr);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&address);
    return platform::Data(bytes, bytes + sizeof address);
}

// Plays the platform browser: the test says what the network does.
class ScriptedBrowser : public TVOBonjourServiceBrowser,
                        public std::enable_shared_from_this<ScriptedBrowser> {
  public:
    // Keeps type and domain as one string, so a test can check both and the number of searches in
    // one comparison.
    void searchForServicesOfType(const std::string& type, const std::string& domain) override {
        searches.push_back(type + " " + domain);
    }
    void stop() override { ++stops; }
    // Notes the timeout and answers nothing. The outcome comes when the test calls resolved() or
    // failed(), which lets it place other events in between.
    void resolve(const std::shared_ptr<TVOBonjourService>& service,
                 std::chrono::milliseconds timeout) override {
        resolves[service->name()].push_back(timeout);
    }
    void stopResolving(const std::shared_ptr<TVOBonjourService>&) override {}
    void startMonitoring(const std::shared_ptr<TVOBonjourService>& service) override {
        monitored[service->name()] = true;
    }
    void stopMonitoring(const std::shared_ptr<TVOBonjourService>& service) override {
        monitored[service->name()] = false;
    }

    // Hands out one object per name until remove() drops it, so finding a name twice reports the
    // same service twice. The service gets a weak pointer back to this browser, because the map
    // here owns the service and a strong one would form a cycle. shared_from_this needs the
    // browser to be held by a shared_ptr, as SetUp does.
    std::shared_ptr<TVOBonjourService> service(const std::string& name) {
        auto& service = services[name];
        if (!service)
            service = std::make_shared<TVOBonjourService>(
                name, "_rfb._tcp", "local",
                std::weak_ptr<TVOBonjourServiceResolver>(shared_from_this()));
        return service;
    }
    // `moreComing` false marks the last service of a batch, which ends the search. It is the
    // default, so each plain find() ends one.
    void find(const std::string& name, bool moreComing = false) {
        delegate()->netServiceBrowserDidFindService(*this, service(name), moreComing);
    }
    // Fills in host, addresses and TXT record before telling the delegate, which may read them
    // during the call. The port is fixed at 5900.
    void resolved(const std::string& name, const std::string& host,
                  std::vector<platform::Data> addresses = {}, std::string txt = "") {
        auto found = service(name);
        found->setResolved(host, 5900);
        for (const auto& address : addresses) found->addAddress(address);
        // Splits at the first "=": "platform=windows" gives the key platform and the value
        // windows. Text without "=" becomes both key and value, since npos + 1 wraps round to 0.
        found->setTXTRecordData(TVONetService::dataFromTXTRecordDictionary(
            {{txt.substr(0, txt.find('=')),
              platform::dataFromString(txt.substr(txt.find('=') + 1))}}));
        // The service browser takes its delegate off a service once it has resolved, so there may
        // be nobody to tell.
        if (auto delegate = found->delegate()) delegate->netServiceDidResolveAddress(found);
    }
    // Reports a timeout to whoever is listening on the service. The service stays in the map and
    // can fail again or resolve later.
    void failed(const std::string& name) {
        auto found = service(name);
        if (auto delegate = found->delegate())
            delegate->netServiceDidNotResolve(
                found,
                platform::Error(TVOBonjourService::kErrorDomain, TVOBonjourService::kErrorTimeout));
    }
    // The delegate is told before the entry is erased. The other way round, service(name) would
    // make a new object and the removal would name a service the browser had not been given. A
    // later find() of the name starts with a fresh object.
    void remove(const std::string& name) {
        delegate()->netServiceBrowserDidRemoveService(*this, service(name), false);
        services.erase(name);
    }

    std::vector<std::string> searches;
    int stops = 0;
    // One timeout for each resolve call, so the length of the list is the number of attempts.
    std::map<std::string, std::vector<std::chrono::milliseconds>> resolves;
    // Holds the last state for each name. A name that was not monitored reads as false too.
    std::map<std::string, bool> monitored;
    std::map<std::string, std::shared_ptr<TVOBonjourService>> services;
};

// Writes the three callbacks into one list of strings, so a test can compare their order as well
// as their number.
class Delegate : public TVOServiceBrowserDelegate {
  public:
    void serviceBrowserDidResolveService(const std::shared_ptr<TVOBonjourService>& s) override {
        events.push_back("resolved " + s->name());
    }
    void serviceBrowserDidRemoveService(const std::shared_ptr<TVOBonjourService>& s) override {
        events.push_back("removed " + s->name());
    }
    void serviceBrowserDidEndSearch(TVOServiceBrowser&) override { events.push_back("end"); }
    std::vector<std::string> events;
};

std::vector<std::string> names(const std::vector<std::shared_ptr<TVOBonjourService>>& list) {
    std::vector<std::string> result;
    for (const auto& service : list) result.push_back(service->name());
    return result;
}

class DiscoveryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Runs work left over from an earlier test before the new browser exists.
        mainQueue()->runPending();
        scripted_ = std::make_shared<ScriptedBrowser>();
        // The browser works on the scripted one from here on; the fixture keeps its own pointer to
        // drive it.
        browser_ = TVOServiceBrowser::create(scripted_);
        delegate_ = std::make_shared<Delegate>();
        browser_->setBrowserDelegate(delegate_);
    }

    std::shared_ptr<ScriptedBrowser> scripted_;
    std::shared_ptr<TVOServiceBrowser> browser_;
    std::shared_ptr<Delegate> delegate_;
};

using Strings = std::vector<std::string>;

TEST_F(DiscoveryTest, StartSearchesOnceAndStopEndsIt) {
    EXPECT_FALSE(browser_->isRunning());
    browser_->stop();  // idle: nothing happens
    EXPECT_EQ(scripted_->stops, 0);
    EXPECT_TRUE(browser_->start());
    // A second start is refused and must not search again; the list of searches below has a single
    // entry.
    EXPECT_FALSE(browser_->start());
    EXPECT_EQ(scripted_->searches, Strings{"_rfb._tcp. local."});
    EXPECT_TRUE(browser_->isRunning());
    EXPECT_TRUE(browser_->isSearching());

    scripted_->find("Desk");
    scripted_->resolved("Desk", "desk.local");
    // Found but not resolved, so it is still pending when stop comes.
    scripted_->find("Pending");
    browser_->stop();
    EXPECT_EQ(scripted_->stops, 1);
    EXPECT_FALSE(browser_->isRunning());
    EXPECT_FALSE(browser_->isSearching());
    // Stop clears the resolved Desk and the pending service alike.
    EXPECT_TRUE(browser_->screenSharingServices().empty());
    EXPECT_TRUE(browser_->pendingServices().empty());

    // A resolution under way at stop still adds its service.
    scripted_->resolved("Pending", "pending.local");
    // resolved() reaches the browser only through the service's delegate, so this also shows that
    // stop leaves the delegate in place on a pending service.
    EXPECT_EQ(names(browser_->screenSharingServices()), Strings{"Pending"});
    EXPECT_EQ(delegate_->events.back(), "resolved Pending");
}

TEST_F(DiscoveryTest, ServicesResolveInTheOrderTheyResolve) {
    browser_->start();
    scripted_->find("One", true);
    // "One" came with more to follow, so the search goes on. "Two" ends it, and "end" is told
    // once.
    EXPECT_TRUE(browser_->isSearching());
    scripted_->find("Two", false);
    EXPECT_FALSE(browser_->isSearching());
    EXPECT_EQ(delegate_->events, Strings{"end"});
    // Pending services stand in the order they were found, while the resolved list further down
    // has the order in which they resolved: Two, then One.
    EXPECT_EQ(names(browser_->pendingServices()), (Strings{"One", "Two"}));
    EXPECT_TRUE(scripted_->monitored["One"]);
    ASSERT_EQ(scripted_->resolves["One"].size(), 1u);
    EXPECT_EQ(scripted_->resolves["One"][0], std::chrono::milliseconds(25000));

    scripted_->resolved("Two", "two.local");
    scripted_->resolved("One", "one.local");
    EXPECT_EQ(names(browser_->screenSharingServices()), (Strings{"Two", "One"}));
    EXPECT_TRUE(browser_->pendingServices().empty());
    EXPECT_EQ(delegate_->events, (Strings{"end", "resolved Two", "resolved One"}));
    // The delegate is taken off after the resolution, so a second answer for the same service
    // would not be reported.
    EXPECT_FALSE(scripted_->service("One")->delegate());
}

TEST_F(DiscoveryTest, AServiceFoundAgainWhileResolvingIsResolvedOnce) {
    browser_->start();
    scripted_->find("Desk", true);
    scripted_->find("Desk", false);
    // The second find starts no new resolution and adds no second pending entry, yet its
    // `moreComing` of false still ends the search.
    EXPECT_EQ(scripted_->resolves["Desk"].size(), 1u);
    EXPECT_EQ(browser_->pendingServices().size(), 1u);
    EXPECT_FALSE(browser_->isSearching());
}

TEST_F(DiscoveryTest, AFailedResolutionStaysPendingAndIsTriedAgain) {
    browser_->start();
    scripted_->find("Flaky");
    for (int attempt = 0; attempt < 3; ++attempt) scripted_->failed("Flaky");
    // Four calls: the first one from find() and one after each of the three failures. The retry
    // happens inside the failure callback, as no queue is run in between. Had a failure taken the
    // delegate off, the count would have stopped at 2.
    EXPECT_EQ(scripted_->resolves["Flaky"].size(), 4u);
    EXPECT_EQ(scripted_->resolves["Flaky"].back(), std::chrono::milliseconds(25000));
    // Listed once, not once per attempt.
    EXPECT_EQ(names(browser_->pendingServices()), Strings{"Flaky"});
    EXPECT_TRUE(browser_->screenSharingServices().empty());
    scripted_->resolved("Flaky", "flaky.local");
    EXPECT_EQ(names(browser_->screenSharingServices()), Strings{"Flaky"});
}

TEST_F(DiscoveryTest, ARemovedServiceLeavesBothLists) {
    browser_->start();
    scripted_->find("Gone");
    scripted_->find("Pending");
    scripted_->resolved("Gone", "gone.local");
    scripted_->remove("Gone");
    scripted_->remove("Pending");
    EXPECT_TRUE(browser_->screenSharingServices().empty());
    EXPECT_TRUE(browser_->pendingServices().empty());
    EXPECT_FALSE(scripted_->monitored["Gone"]);
    // "end" comes twice because both find() calls used the default of nothing more coming. Pending
    // is reported as removed though it was never reported as resolved.
    EXPECT_EQ(delegate_->events,
              (Strings{"end", "end", "resolved Gone", "removed Gone", "removed Pending"}));
}

TEST(AddressText, ReadsIPv4AndIPv6RecordsOnly) {
    EXPECT_EQ(TVOAddressText(ipv4("192.0.2.7")), "192.0.2.7");
    EXPECT_EQ(TVOAddressText(ipv6("fe80::1:2")), "fe80::1:2");
    platform::Data truncated = ipv6("::1");
    // The family still says IPv6 but 12 bytes cannot hold the record, so the length has to be
    // checked before the address is read.
    truncated.resize(12);
    EXPECT_FALSE(TVOAddressText(truncated));
    EXPECT_FALSE(TVOAddressText({}));
    platform::Data other = ipv4("10.0.0.1");
    // Overwrites the two family bytes of an otherwise complete IPv4 record, so the family is the
    // one reason to refuse it.
    other[0] = AF_UNIX;
    other[1] = 0;
    EXPECT_FALSE(TVOAddressText(other));
}

TEST(FoundComputer, DerivesItsValuesFromItsSource) {
    // The resolver pointer is empty: the service gets its host and port by hand and asks nobody
    // for them.
    auto service = std::make_shared<TVOBonjourService>("Desk", "_rfb._tcp", "local",
                                                       std::weak_ptr<TVOBonjourServiceResolver>());
    service->setResolved("desk.local", 5901);
    auto nearby = TVOFoundComputer::initWithService(service);
    EXPECT_EQ(nearby->name(), "Desk");
    EXPECT_EQ(nearby->hostName(), "desk.local");
    EXPECT_EQ(nearby->port(), 5901);
    EXPECT_EQ(nearby->remoteHostName(), "");
    // A nearby computer reports -1 for the remote port, whereas the remote one below, whose entry
    // has no such key, reports 0.
    EXPECT_EQ(nearby->remotePort(), -1);
    EXPECT_FALSE(nearby->isRemote());
    EXPECT_FALSE(nearby->tevaloConnectImage());
    // 36 characters is the length of a UUID written with hyphens. The next line shows that it is
    // kept and not made anew on each call.
    EXPECT_EQ(nearby->uniqueIdentifier().size(), 36u);
    EXPECT_EQ(nearby->uniqueIdentifier(), nearby->uniqueIdentifier());

    // The values have the wrong types on purpose: the number 42 becomes the name "42", the text
    // "5902" becomes the port 5902, and the array as host name must still give some text.
    auto cloud = TVOFoundComputer::initWithTevaloConnectInfo(
        {{"name", 42}, {"hostname", platform::Value(platform::Array{1})}, {"port", "5902"}});
    EXPECT_EQ(cloud->name(), "42");
    EXPECT_FALSE(cloud->hostName().empty());  // the value's description, never a crash
    EXPECT_EQ(cloud->port(), 5902);
    EXPECT_EQ(cloud->remotePort(), 0);
    EXPECT_TRUE(cloud->isRemote());
    EXPECT_NE(cloud->uniqueIdentifier(), nearby->uniqueIdentifier());
}

// Puts a data source on top of the scripted browser. Creating it also starts the browser, so tests
// here can report services at once.
class DataSourceTest : public DiscoveryTest {
  protected:
    void SetUp() override {
        DiscoveryTest::SetUp();
        dataSource_ = TVOAvailableComputersDataSource::create(browser_);
        token_ = platform::NotificationCenter::defaultCenter().addObserver(
            kTVOAvailableComputersUpdatedNotification, nullptr,
            [this](const platform::Notification& n) {
                // Counts each update notice and checks on every one that it carries no sender and
                // no details: an observer has to ask the data source for the new list.
                ++updates_;
                EXPECT_EQ(n.sender, nullptr);
                EXPECT_TRUE(n.userInfo.isNull());
            });
    }
    void TearDown() override {
        // The lambda holds `this`, so it must not stay registered after the fixture has gone.
        platform::NotificationCenter::defaultCenter().removeObserver(token_);
    }

    static std::shared_ptr<TVOScreen> screenAt(const std::string& host) {
        auto screen = TVOScreen::newScreen();
        screen->settings()["hostname"] = host;
        return screen;
    }

    std::shared_ptr<TVOAvailableComputersDataSource> dataSource_;
    platform::NotificationCenter::Token token_ = 0;
    int updates_ = 0;
};

TEST_F(DataSourceTest, NearbyComputersAreSortedByNameAndEachChangeIsTold) {
    EXPECT_TRUE(browser_->isRunning());  // the data source started its browser
    EXPECT_TRUE(dataSource_->isSearchingForNearbyComputers());
    scripted_->find("beta", true);
    scripted_->find("Alpha", false);  // the end of the search: a rebuild
    // One update for two finds: beta announced more to come, so just the end of the search caused
    // a rebuild.
    EXPECT_EQ(updates_, 1);
    EXPECT_FALSE(dataSource_->isSearchingForNearbyComputers());
    scripted_->resolved("beta", "beta.local");
    scripted_->resolved("Alpha", "alpha.local", {}, "platform=windows");
    // 1 from the end of the search plus one for each of the two resolutions.
    EXPECT_EQ(updates_, 3);
    const auto items = dataSource_->nearbyComputersItems();
    ASSERT_EQ(items.size(), 2u);
    // beta resolved first, so Alpha at the front shows sorting by name and not the order of
    // arrival.
    EXPECT_EQ(items[0]->name(), "Alpha");
    EXPECT_EQ(items[1]->name(), "beta");
    EXPECT_TRUE(dataSource_->tevaloConnectItems().empty());

    // Every rebuild makes new computers.
    const std::string before = items[0]->uniqueIdentifier();
    dataSource_->refresh();
    // An explicit refresh sends a notice as well, though nothing has changed on the network.
    EXPECT_EQ(updates_, 4);
    // The identifier belongs to the computer object, not to the service, so it does not outlast a
    // rebuild and cannot serve as a lasting key.
    EXPECT_NE(dataSource_->nearbyComputersItems()[0]->uniqueIdentifier(), before);

    // A Windows computer becomes a Windows screen with a VNC password.
    auto screen = TVOScreen::initWithService(items[0]->service()->netService());
    EXPECT_EQ(screen->settings()["serverType"].integerValue(), 4);
    EXPECT_EQ(screen->settings()["authType"].integerValue(), 2);

    scripted_->remove("Alpha");
    // 3 after the resolutions, 4 after the refresh, 5 after the removal.
    EXPECT_EQ(updates_, 5);
    EXPECT_EQ(dataSource_->nearbyComputersItems().size(), 1u);
}

TEST_F(DataSourceTest, LocalAvailabilityMatchesHostNamesAndAddresses) {
    // The data source has already started the browser, so this call returns false and starts no
    // second search.
    browser_->start();
    EXPECT_FALSE(dataSource_->screenIsAvailableLocally(*screenAt("desk.local")));
    scripted_->find("Desk");
    scripted_->resolved("Desk", "desk.local", {ipv4("192.0.2.7"), ipv6("fe80::7")});
    scripted_->find("Mac");
    // Announced with a trailing dot, to test the dot on the service's side as well as on the
    // screen's.
    scripted_->resolved("Mac", "mac.local.");

    // One trailing dot is ignored on either side; otherwise the whole name must be equal,
    // including case, so "Desk.local" and the short "desk" do not match. Numeric hosts are
    // compared with the text of the service's addresses, and an empty host matches nothing.
    const std::pair<const char*, bool> cases[] = {
        {"desk.local", true},  {"desk.local.", true}, {"mac.local", true}, {"mac.local.", true},
        {"Desk.local", false}, {"192.0.2.7", true},   {"fe80::7", true},   {"192.0.2.8", false},
        {"desk", false},       {"", false},
    };
    for (const auto& [host, expected] : cases)
        EXPECT_EQ(dataSource_->screenIsAvailableLocally(*screenAt(host)), expected) << host;
    auto numeric = TVOScreen::newScreen();
    // A host name stored as a number counts as no match and must not throw.
    numeric->settings()["hostname"] = 5;
    EXPECT_FALSE(dataSource_->screenIsAvailableLocally(*numeric));
}

}  // namespace
}  // namespace tevalo::test
