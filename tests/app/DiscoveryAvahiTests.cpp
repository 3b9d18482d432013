// Bonjour discovery against a real avahi-daemon in a private network namespace
// (scripts/with-avahi.sh --two-interfaces: lo and tv0), with services published by
// avahi-publish and by the AvahiPublisher helper.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdlib>
#include <set>

#include "app/Discovery/TVOAvailableComputersDataSource.h"
#include "app/Models/TVOScreen.h"
#include "platform/notifications/NotificationCenter.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/BackgroundProcess.h"
#include "tests/support/PeerReadyLimit.h"

namespace tevalo::test {
namespace {

using namespace std::chrono_literals;
using testsupport::kPeerReadyLimit;

// With -c the daemon program just checks: exit code 0 means that a daemon is running. The output
// is of no interest.
bool daemonRunning() {
    std::string ignored;
    return runProcess({"avahi-daemon", "-c"}, "", &ignored) == 0;
}

// Polls every 100 ms until the daemon is in the wanted state. The state is checked before the
// deadline, so there is at least one check, and the steady clock keeps a change of the system time
// from altering the limit.
bool waitForDaemon(bool running) {
    const auto deadline = std::chrono::steady_clock::now() + kPeerReadyLimit;
    for (;;) {
        if (daemonRunning() == running) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::usleep(100000);
    }
}

// Returns void because ASSERT needs it. A failed ASSERT leaves this helper but not the test that
// called it. The exit code of -k is not looked at; the wait decides whether the daemon has gone.
void stopDaemon() {
    std::string ignored;
    runProcess({"avahi-daemon", "-k"}, "", &ignored);
    ASSERT_TRUE(waitForDaemon(false));
}

// Needs TEVALO_AVAHI_CONFIG from the wrapper script and stops with a message if it is not set. It
// returns once the daemon answers the check, so a publisher started on the next line finds it.
void startDaemon() {
    const char* config = std::getenv("TEVALO_AVAHI_CONFIG");
    ASSERT_NE(config, nullptr) << "run under scripts/with-avahi.sh";
    std::string ignored;
    ASSERT_EQ(runProcess({"avahi-daemon", "-D", "-f", config, "--no-drop-root", "--no-chroot",
                          "--no-rlimits"},
                         "", &ignored),
              0);
    ASSERT_TRUE(waitForDaemon(true));
}

// Runs the ip tool with these arguments and returns its exit code. The tests use it to take tv0
// down and up.
int ip(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"ip"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::string ignored;
    return runProcess(command, "", &ignored);
}

// The service lasts as long as the avahi-publish process, so the returned object must be kept:
// resetting it withdraws the service. `txt` is one TXT entry such as "platform=windows".
std::unique_ptr<BackgroundProcess> publish(const std::string& name, int port,
                                           const std::string& txt) {
    return std::make_unique<BackgroundProcess>(std::vector<std::string>{
        "avahi-publish", "-s", name, "_rfb._tcp", std::to_string(port), txt});
}

// Waits by running the main queue, so that work posted there gets its turn while the condition is
// being checked. A plain sleep would hold it up.
bool runUntil(const std::function<bool()>& done,
              std::chrono::milliseconds timeout = kPeerReadyLimit) {
    return mainQueue()->runUntil(done, timeout);
}

// A screen with nothing but a host name set, as the argument for screenIsAvailableLocally.
std::shared_ptr<TVOScreen> screenAt(const std::string& host) {
    auto screen = TVOScreen::newScreen();
    screen->settings()["hostname"] = host;
    return screen;
}

class AvahiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Clears work left from an earlier test before the observer exists, so it cannot add to
        // `updates_`.
        mainQueue()->runPending();
        // A test that failed between stopDaemon and startDaemon leaves no daemon behind; the next
        // one starts it here.
        if (!daemonRunning()) startDaemon();
        token_ = platform::NotificationCenter::defaultCenter().addObserver(
            kTVOAvailableComputersUpdatedNotification, nullptr,
            [this](const platform::Notification&) { ++updates_; });
    }
    void TearDown() override {
        // The observer's lambda holds `this`, so it goes before the fixture does, and before the
        // data source, whose release can then no longer change the count.
        platform::NotificationCenter::defaultCenter().removeObserver(token_);
        dataSource_.reset();
        // Lets work queued by the release run here and not in the next test.
        mainQueue()->runFor(100ms);
    }

    // Called by each test and not by SetUp, because some tests must first take an interface down,
    // stop the daemon or publish a service.
    void makeDataSource() {
        dataSource_ = TVOAvailableComputersDataSource::create(TVOServiceBrowser::create());
    }

    // Returns null when no computer has the name. The shared pointer keeps a computer alive even
    // after it has left the list. makeDataSource must have run.
    std::shared_ptr<TVOFoundComputer> nearby(const std::string& name) const {
        for (const auto& item : dataSource_->nearbyComputersItems())
            if (item->name() == name) return item;
        return nullptr;
    }

    std::shared_ptr<TVOAvailableComputersDataSource> dataSource_;
    platform::NotificationCenter::Token token_ = 0;
    int updates_ = 0;
};

TEST_F(AvahiTest, APublishedWindowsServiceIsANearbyWindowsScreen) {
    makeDataSource();
    auto publisher = publish("Probe Desk", 5999, "platform=windows");
    ASSERT_TRUE(runUntil([&] { return nearby("Probe Desk") != nullptr; }));
    auto computer = nearby("Probe Desk");
    // Seen on lo and on tv0: one computer with the addresses of both.
    const auto hasAddress = [&](const std::string& text) {
        // Asks the service for its addresses on each call, so one that arrives later is seen
        // through the same `computer`.
        for (const auto& address : computer->service()->addresses())
            if (TVOAddressText(address) == text) return true;
        return false;
    };
    // The computer may be listed as soon as one interface has answered, so the second address has
    // to be waited for.
    ASSERT_TRUE(runUntil([&] { return hasAddress("127.0.0.1") && hasAddress("192.0.2.10"); }));
    EXPECT_EQ(dataSource_->nearbyComputersItems().size(), 1u);
    EXPECT_EQ(computer->hostName(), "tvtest-host.local");
    EXPECT_EQ(computer->port(), 5999);
    EXPECT_FALSE(computer->isRemote());

    auto screen = TVOScreen::initWithService(computer->service()->netService());
    // The TXT entry decides the server type: "platform=windows" gives 4 here, while "platform=mac"
    // gives 1 in the TXT test below.
    EXPECT_EQ(screen->settings()["serverType"].integerValue(), 4);
    EXPECT_EQ(screen->settings()["authType"].integerValue(), 2);
    EXPECT_EQ(screen->settings()["hostname"].stringValue(), "tvtest-host.local");
    EXPECT_EQ(screen->settings()["port"].integerValue(), 5999);

    // A trailing dot makes no difference, and either address finds the computer as well as its
    // name does.
    EXPECT_TRUE(dataSource_->screenIsAvailableLocally(*screenAt("tvtest-host.local.")));
    EXPECT_TRUE(dataSource_->screenIsAvailableLocally(*screenAt("tvtest-host.local")));
    EXPECT_TRUE(dataSource_->screenIsAvailableLocally(*screenAt("127.0.0.1")));
    EXPECT_TRUE(dataSource_->screenIsAvailableLocally(*screenAt("192.0.2.10")));
    EXPECT_FALSE(dataSource_->screenIsAvailableLocally(*screenAt("elsewhere.local.")));

    // One interface going leaves the computer in place until its last instance goes.
    const int before = updates_;
    ASSERT_EQ(ip({"link", "set", "tv0", "down"}), 0);
    // Something that must not happen cannot be waited for with a condition, so the queue runs for
    // a fixed two seconds to give a wrong update time to show.
    mainQueue()->runFor(2s);
    EXPECT_EQ(updates_, before);
    EXPECT_NE(nearby("Probe Desk"), nullptr);
    // Later tests expect both interfaces to be up.
    ASSERT_EQ(ip({"link", "set", "tv0", "up"}), 0);

    publisher.reset();  // unpublished
    ASSERT_TRUE(runUntil([&] { return dataSource_->nearbyComputersItems().empty(); }));
    // Greater than, not an exact count: tv0 coming back and the service going may cause more than
    // one update.
    EXPECT_GT(updates_, before);
    // The addresses stop counting once the computer that had them is gone.
    EXPECT_FALSE(dataSource_->screenIsAvailableLocally(*screenAt("127.0.0.1")));
}

// An instance seen only after the service resolved (its interface came up later) still
// brings its address.
TEST_F(AvahiTest, AnInstanceSeenAfterTheResolveAddsItsAddress) {
    ASSERT_EQ(ip({"link", "set", "tv0", "down"}), 0);
    // Brings tv0 up again when the test ends, even if an ASSERT returns early. On the normal path
    // the link is already up by then and the command changes nothing.
    struct LinkBackUp {
        ~LinkBackUp() { ip({"link", "set", "tv0", "up"}); }
    } linkBackUp;
    makeDataSource();
    auto publisher = publish("Late Desk", 5997, "platform=windows");
    // Waits for an address as well as the name, so that the service has resolved over lo before
    // tv0 appears. That order is the point of the test.
    ASSERT_TRUE(runUntil([&] {
        auto computer = nearby("Late Desk");
        return computer && !computer->service()->addresses().empty();
    }));
    // Keeps the service object itself: the new address must show up on it, without looking the
    // computer up again.
    const auto service = nearby("Late Desk")->service();
    const auto addresses = [&] {
        // A set, so the same address reported twice counts once. An address that cannot be turned
        // into text shows as "?".
        std::set<std::string> texts;
        for (const auto& address : service->addresses())
            texts.insert(TVOAddressText(address).value_or("?"));
        return texts;
    };
    EXPECT_TRUE(addresses().contains("127.0.0.1"));
    // Checked while tv0 is down, so that finding this address later proves it came with the link.
    EXPECT_FALSE(addresses().contains("192.0.2.10"));
    ASSERT_EQ(ip({"link", "set", "tv0", "up"}), 0);
    ASSERT_TRUE(runUntil([&] { return addresses().contains("192.0.2.10"); }));
    // The late address is added to the first one and does not replace it.
    EXPECT_TRUE(addresses().contains("127.0.0.1"));
    EXPECT_EQ(dataSource_->nearbyComputersItems().size(), 1u);
}

TEST_F(AvahiTest, TxtRecordChangesAreFollowed) {
    makeDataSource();
    // The helper is used in place of avahi-publish because its TXT record can be changed while it
    // runs: it reads a new entry from a line of input and answers "updated".
    BackgroundProcess publisher({TEVALO_AVAHI_PUBLISHER, "Txt Desk", "5998", "platform=mac"});
    ASSERT_EQ(publisher.readLine(kPeerReadyLimit), "published");
    ASSERT_TRUE(runUntil([&] { return nearby("Txt Desk") != nullptr; }));
    const auto service = nearby("Txt Desk")->service();
    const auto platformOf = [&] {
        // A missing record or key gives an empty string, so a wait on this value simply goes on.
        // The value is stored as bytes and is turned into text here.
        auto record = TVONetService::dictionaryFromTXTRecordData(service->TXTRecordData());
        if (!record || !record->contains("platform")) return std::string();
        const platform::Data& value = record->at("platform");
        return std::string(value.begin(), value.end());
    };
    EXPECT_EQ(platformOf(), "mac");
    EXPECT_EQ(
        TVOScreen::initWithService(service->netService())->settings()["serverType"].integerValue(),
        1);

    ASSERT_TRUE(publisher.writeLine("platform=windows"));
    ASSERT_EQ(publisher.readLine(kPeerReadyLimit), "updated");
    // "updated" speaks for the publisher's side alone. The change still has to travel through the
    // daemon to the browser, so it is waited for on the same service object.
    ASSERT_TRUE(runUntil([&] { return platformOf() == "windows"; }));
    EXPECT_EQ(
        TVOScreen::initWithService(service->netService())->settings()["serverType"].integerValue(),
        4);
}

TEST_F(AvahiTest, ARestartedDaemonIsSurvived) {
    makeDataSource();
    auto publisher = publish("Restart Desk", 5997, "platform=linux");
    ASSERT_TRUE(runUntil([&] { return nearby("Restart Desk") != nullptr; }));

    stopDaemon();
    // The list must empty itself when the daemon goes, though no removal of this one service was
    // asked for.
    ASSERT_TRUE(runUntil([&] { return dataSource_->nearbyComputersItems().empty(); }));
    // The old publisher goes before the daemon returns, so what is found next comes from the new
    // one.
    publisher.reset();

    startDaemon();
    // Published after startDaemon has seen the daemon running, since avahi-publish needs it. The
    // same data source must find the service again, without being made anew.
    publisher = publish("Restart Desk", 5997, "platform=linux");
    ASSERT_TRUE(runUntil([&] { return nearby("Restart Desk") != nullptr; }));
}

TEST_F(AvahiTest, ADaemonMissingAtTheStartIsWaitedFor) {
    // Stopped before the data source is made, so its first attempt to browse meets no daemon.
    stopDaemon();
    makeDataSource();
    mainQueue()->runFor(1s);
    EXPECT_TRUE(dataSource_->nearbyComputersItems().empty());
    // Still searching with an empty list: a missing daemon counts neither as the end of the search
    // nor as a failure.
    EXPECT_TRUE(dataSource_->isSearchingForNearbyComputers());

    startDaemon();
    auto publisher = publish("Late Desk", 5996, "platform=windows");
    ASSERT_TRUE(runUntil([&] { return nearby("Late Desk") != nullptr; }));
}

TEST_F(AvahiTest, TheToolListsWhatItDiscovers) {
    auto publisher = publish("Tool Desk", 5995, "platform=windows");
    // Published once avahi-browse sees it resolved.
    makeDataSource();
    // The tool below listens for a few seconds only, so the service must already be visible when
    // it starts.
    ASSERT_TRUE(runUntil([&] { return nearby("Tool Desk") != nullptr; }));

    std::string output;
    ASSERT_EQ(runProcess({TEVALO_TOOL, "discover", "--seconds", "4", "--json"}, "", &output), 0);
    const QJsonArray found = QJsonDocument::fromJson(QByteArray::fromStdString(output)).array();
    // One entry although the service is seen on two interfaces; both addresses are expected inside
    // it. Output that is not valid JSON parses to an empty array and fails here, with the text
    // shown.
    ASSERT_EQ(found.size(), 1) << output;
    const QJsonObject desk = found[0].toObject();
    EXPECT_EQ(desk["name"].toString(), "Tool Desk");
    EXPECT_EQ(desk["hostName"].toString(), "tvtest-host.local");
    EXPECT_EQ(desk["port"].toInt(), 5995);
    EXPECT_EQ(desk["txt"].toObject()["platform"].toString(), "windows");
    EXPECT_TRUE(desk["addresses"].toArray().contains("127.0.0.1"));
    EXPECT_TRUE(desk["addresses"].toArray().contains("192.0.2.10"));

    ASSERT_EQ(runProcess({TEVALO_TOOL, "discover", "--seconds", "3"}, "", &output), 0);
    // The plain form has the name, a tab, then host and port joined by a colon.
    EXPECT_NE(output.find("Tool Desk\ttvtest-host.local:5995"), std::string::npos) << output;
}

TEST_F(AvahiTest, TheToolSaysWhenItFoundNothing) {
    std::string errors;
    // The order of the redirections matters: 2>&1 first sends errors to the captured output, then
    // >/dev/null drops the normal output, so `errors` holds the error text alone. The tool's path
    // arrives as $0, and exec makes the exit code the tool's own. Finding nothing still counts as
    // success.
    ASSERT_EQ(
        runProcess({"sh", "-c", "exec \"$0\" discover --seconds 2 2>&1 >/dev/null", TEVALO_TOOL},
                   "", &errors),
        0);
    EXPECT_NE(errors.find("tevalo-tool: no VNC services found in 2 seconds"), std::string::npos)
        << errors;
    std::string json;
    ASSERT_EQ(runProcess({TEVALO_TOOL, "discover", "--seconds", "1", "--json"}, "", &json), 0);
    // An empty result is still valid JSON, and no message is mixed into it.
    EXPECT_EQ(json, "[]\n");
}

}  // namespace
}  // namespace tevalo::test
