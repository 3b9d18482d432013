// Sleep and wake from logind, on a private system bus: the monitor turns PrepareForSleep
// from the owner of "org.freedesktop.login1" into the will-sleep and did-wake
// notifications, and ignores the same signal from anyone else.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <chrono>
#include <fstream>

#include "app/Shell/TVOSleepWakeMonitor.h"
#include "app/Utilities/TVOApplicationNotifications.h"
#include "platform/notifications/NotificationCenter.h"
#include "tests/support/PeerProcess.h"

using testsupport::PeerProcess;
using testsupport::TemporaryFolder;

namespace {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

void sendPrepareForSleep(QDBusConnection& connection, bool start) {
    QDBusMessage signal = QDBusMessage::createSignal(
        TVOSleepWakeMonitor::kPath, TVOSleepWakeMonitor::kInterface, TVOSleepWakeMonitor::kSignal);
    signal << start;
    ASSERT_TRUE(connection.send(signal));
    // A round trip to the bus: the signal has been routed before this returns.
    ASSERT_TRUE(connection.interface()->isServiceRegistered("org.freedesktop.DBus").value());
}

}  // namespace

TEST(SleepWakeMonitor, LogindsSignalBecomesTheNotificationsOthersAreIgnored) {
    TemporaryFolder folder;
    const std::string config = folder.path() + "/bus.conf";
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>unix:path="
        << folder.path()
        << "/system_bus_socket</listen><auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/><allow "
           "user=\"*\"/></policy></busconfig>\n";
    PeerProcess bus({"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile",
                     "--print-address"});
    const std::string address = bus.waitForLine("unix:", 60s);
    ASSERT_FALSE(address.empty()) << "dbus-daemon did not start";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);

    std::vector<std::string> seen;
    auto& center = platform::NotificationCenter::defaultCenter();
    const auto sleepToken =
        center.addObserver(NSWorkspaceWillSleepNotification, nullptr,
                           [&](const platform::Notification&) { seen.push_back("sleep"); });
    const auto wakeToken =
        center.addObserver(NSWorkspaceDidWakeNotification, nullptr,
                           [&](const platform::Notification&) { seen.push_back("wake"); });

    // logind first, so the monitor knows the name's owner from the start.
    QDBusConnection logind =
        QDBusConnection::connectToBus(QString::fromStdString(address), "fake-logind");
    ASSERT_TRUE(logind.isConnected());
    ASSERT_TRUE(logind.registerService(TVOSleepWakeMonitor::kService));
    QDBusConnection impostor =
        QDBusConnection::connectToBus(QString::fromStdString(address), "impostor");
    ASSERT_TRUE(impostor.isConnected());

    ASSERT_TRUE(TVOSleepWakeMonitor::shared().isListening());
    QCoreApplication::processEvents();

    sendPrepareForSleep(impostor, true);
    sendPrepareForSleep(logind, true);
    ASSERT_TRUE(waitFor([&] { return !seen.empty(); }));
    sendPrepareForSleep(impostor, false);
    sendPrepareForSleep(logind, false);
    ASSERT_TRUE(waitFor([&] { return seen.size() >= 2; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(seen, (std::vector<std::string>{"sleep", "wake"}));

    center.removeObserver(sleepToken);
    center.removeObserver(wakeToken);
    QDBusConnection::disconnectFromBus("fake-logind");
    QDBusConnection::disconnectFromBus("impostor");
}
