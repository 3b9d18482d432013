// Reachability in a network namespace of the test's own (scripts/with-private-network.sh):
// only lo, down at the start, no routes, so every link and route change is the test's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <regex>

#include "app/Reachability/BRVReachability.h"
#include "platform/notifications/NotificationCenter.h"
#include "tests/app/AppTestSupport.h"

namespace tevalo::test {
namespace reachability_tests {

namespace {

using namespace std::chrono_literals;

int ip(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"ip"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::string ignored;
    return runProcess(command, "", &ignored);
}

sockaddr_in ipv4(const char* text) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, text, &address.sin_addr);
    return address;
}

TEST(ReachabilityFlags, ReachableMeansBitTwoWithoutATransientConnectionToMake) {
    const std::pair<TVOReachabilityFlags, bool> cases[] = {
        {0, false},
        {0x2, true},
        {0x2 | 0x4, true},
        {0x2 | 0x1, true},
        {0x2 | 0x1 | 0x4, false},
        {0x1 | 0x4, false},
        {0x30000, false},
    };
    for (const auto& [flags, reachable] : cases)
        EXPECT_EQ(BRVReachability::isReachableWithFlags(flags), reachable) << flags;
}

TEST(ReachabilityFlags, TextNamesEveryBitInItsPlace) {
    const std::pair<TVOReachabilityFlags, const char*> cases[] = {
        {0, "X- -------"},
        {0x2, "XR -------"},
        {0x2 | 0x10000 | 0x20000, "XR -----ld"},
        {0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x10000 | 0x20000, "XR ctiCDld"},
        {0x4 | 0x20, "X- c---D--"},
        {0x1 | 0x8, "X- -t-C---"},
        {0x10, "X- --i----"},
    };
    for (const auto& [flags, text] : cases) EXPECT_EQ(BRVReachability::flagsText(flags), text);
}

TEST(Reachability, TargetsThatCannotBeMadeGiveNothing) {
    EXPECT_FALSE(BRVReachability::reachabilityWithHostname(""));
    EXPECT_FALSE(BRVReachability::reachabilityWithAddress(nullptr));
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    EXPECT_FALSE(BRVReachability::reachabilityWithAddress(reinterpret_cast<sockaddr*>(&local)));
    EXPECT_FALSE(BRVReachability::initWithReachabilityRef(nullptr));
    auto reachability = BRVReachability::reachabilityWithHostName("example.invalid");
    ASSERT_TRUE(reachability);
    EXPECT_TRUE(reachability->reachableOnWWAN());
    EXPECT_TRUE(std::regex_match(reachability->description(),
                                 std::regex("<BRVReachability: 0x[0-9a-f]+>")));
}

TEST(Reachability, FlagsOfLoopbackUnresolvableAndUnreachableTargets) {
    ASSERT_EQ(ip({"link", "set", "lo", "up"}), 0);
    const sockaddr_in unreachable = ipv4("192.0.2.1");
    const std::pair<std::shared_ptr<BRVReachability>, const char*> cases[] = {
        {BRVReachability::reachabilityWithHostname("127.0.0.1"), "XR -----ld"},
        {BRVReachability::reachabilityWithHostname("::1"), "XR -----ld"},
        {BRVReachability::reachabilityWithHostname("nothing.invalid"), "X- -------"},
        {BRVReachability::reachabilityWithAddress(reinterpret_cast<const sockaddr*>(&unreachable)),
         "X- -------"},
        {BRVReachability::reachabilityForInternetConnection(), "X- -------"},
        {BRVReachability::reachabilityForLocalWiFi(), "X- -------"},
    };
    for (const auto& [reachability, text] : cases) {
        ASSERT_TRUE(reachability);
        EXPECT_EQ(reachability->currentReachabilityFlags(), text);
        const bool reachable = text[1] == 'R';
        EXPECT_EQ(reachability->isReachable(), reachable) << text;
        EXPECT_EQ(reachability->isReachableViaWiFi(), reachable);
        EXPECT_FALSE(reachability->isReachableViaWWAN());
        EXPECT_FALSE(reachability->connectionRequired());
        EXPECT_FALSE(reachability->isConnectionOnDemand());
        EXPECT_FALSE(reachability->isInterventionRequired());
        EXPECT_EQ(reachability->currentReachabilityStatus(),
                  reachable ? ReachableViaWiFi : NotReachable);
        EXPECT_EQ(reachability->currentReachabilityString(), reachable ? "WiFi" : "No Connection");
    }

    // A default route makes the internet reachable, through nothing direct.
    ASSERT_EQ(ip({"route", "add", "default", "dev", "lo"}), 0);
    EXPECT_EQ(BRVReachability::reachabilityForInternetConnection()->currentReachabilityFlags(),
              "XR -------");
    EXPECT_EQ(
        BRVReachability::reachabilityWithAddress(reinterpret_cast<const sockaddr*>(&unreachable))
            ->currentReachabilityFlags(),
        "XR -------");
    ASSERT_EQ(ip({"route", "del", "default", "dev", "lo"}), 0);
}

// Records what a notifying object reports, and on which queue.
struct Reports {
    std::mutex mutex;
    std::vector<std::string> blocks;
    std::atomic<int> notifications{0};

    size_t count() {
        std::lock_guard lock(mutex);
        return blocks.size();
    }
    std::string last() {
        std::lock_guard lock(mutex);
        return blocks.empty() ? "" : blocks.back();
    }
    void watch(const std::shared_ptr<BRVReachability>& reachability) {
        const auto record = [this](const char* what) {
            return [this, what](const std::shared_ptr<BRVReachability>& object) {
                std::lock_guard lock(mutex);
                blocks.push_back(std::string(what) + " " + object->currentReachabilityFlags() +
                                 " on " + platform::DispatchQueue::currentLabel());
            };
        };
        reachability->setReachableBlock(record("reachable"));
        reachability->setUnreachableBlock(record("unreachable"));
    }
};

class ReachabilityNotifier : public ::testing::Test {
  protected:
    void SetUp() override {
        mainQueue()->runPending();
        token_ = platform::NotificationCenter::defaultCenter().addObserver(
            kReachabilityChangedNotification, nullptr, [this](const platform::Notification& n) {
                senders_.push_back(n.sender);
                ++reports_.notifications;
            });
    }
    void TearDown() override {
        platform::NotificationCenter::defaultCenter().removeObserver(token_);
    }
    bool waitFor(const std::function<bool()>& done) { return mainQueue()->runUntil(done, 10s); }
    bool waitForReports(size_t count) {
        return mainQueue()->runUntil(
            [&] { return reports_.count() >= count && reports_.notifications >= int(count); }, 10s);
    }

    Reports reports_;
    std::vector<const void*> senders_;
    platform::NotificationCenter::Token token_ = 0;
};

TEST_F(ReachabilityNotifier, FiresOnALinkChange) {
    ASSERT_EQ(ip({"link", "set", "lo", "down"}), 0);
    auto reachability = BRVReachability::reachabilityWithHostname("127.0.0.1");
    ASSERT_TRUE(reachability);
    reports_.watch(reachability);
    ASSERT_TRUE(reachability->startNotifier());
    ASSERT_TRUE(reachability->reachabilitySerialQueue());
    EXPECT_EQ(reachability->reachabilitySerialQueue()->label(), "com.orrund.reachability");
    EXPECT_TRUE(reachability->holdsItself());
    // A name's first word is reported once it is known.
    ASSERT_TRUE(waitForReports(1));

    const std::string up = "reachable XR -----ld on com.orrund.reachability";
    ASSERT_EQ(ip({"link", "set", "lo", "up"}), 0);
    ASSERT_TRUE(waitFor([&] { return reports_.last() == up; }));
    ASSERT_EQ(ip({"link", "set", "lo", "down"}), 0);
    ASSERT_TRUE(waitFor([&] { return reports_.last() != up; }));
    mainQueue()->runFor(100ms);
    EXPECT_EQ(int(reports_.count()), reports_.notifications.load());
    for (const void* sender : senders_) EXPECT_EQ(sender, reachability.get());

    reachability->stopNotifier();
    EXPECT_FALSE(reachability->reachabilitySerialQueue());
    EXPECT_FALSE(reachability->holdsItself());
    const size_t reported = reports_.count();
    ASSERT_EQ(ip({"link", "set", "lo", "up"}), 0);
    mainQueue()->runFor(500ms);
    EXPECT_EQ(reports_.count(), reported);
}

TEST_F(ReachabilityNotifier, AnAddressGoesUnreachableWithItsRoute) {
    ASSERT_EQ(ip({"link", "set", "lo", "up"}), 0);
    const sockaddr_in address = ipv4("192.0.2.1");
    auto reachability =
        BRVReachability::reachabilityWithAddress(reinterpret_cast<const sockaddr*>(&address));
    reports_.watch(reachability);
    ASSERT_TRUE(reachability->startNotifier());
    ASSERT_EQ(ip({"route", "add", "192.0.2.0/24", "dev", "lo"}), 0);
    ASSERT_TRUE(waitFor(
        [&] { return reports_.last() == "reachable XR ------- on com.orrund.reachability"; }));
    ASSERT_EQ(ip({"route", "del", "192.0.2.0/24", "dev", "lo"}), 0);
    ASSERT_TRUE(waitFor(
        [&] { return reports_.last() == "unreachable X- ------- on com.orrund.reachability"; }));
    reachability->stopNotifier();
}

// A notifier that cannot watch the network leaves nothing behind.
TEST_F(ReachabilityNotifier, AFailedStartLeavesNoQueueAndNoHold) {
    auto reachability = BRVReachability::reachabilityWithHostname("127.0.0.1");
    std::weak_ptr<BRVReachability> weak = reachability;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest = ::dup(0);  // the lowest free descriptor: no new one beyond it
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const bool started = reachability->startNotifier();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_FALSE(started);
    EXPECT_FALSE(reachability->reachabilitySerialQueue());
    EXPECT_FALSE(reachability->holdsItself());
    reachability.reset();
    EXPECT_TRUE(weak.expired());
}

TEST(ReachabilityTool, PrintsFlagsAndStatus) {
    ASSERT_EQ(ip({"link", "set", "lo", "up"}), 0);
    std::string output;
    ASSERT_EQ(runProcess({TEVALO_TOOL, "reachability", "127.0.0.1"}, "", &output), 0);
    EXPECT_EQ(output, "XR -----ld\tWiFi\n");
    ASSERT_EQ(runProcess({TEVALO_TOOL, "reachability", "192.0.2.1"}, "", &output), 0);
    EXPECT_EQ(output, "X- -------\tNo Connection\n");
}

}  // namespace

}  // namespace reachability_tests
}  // namespace tevalo::test
