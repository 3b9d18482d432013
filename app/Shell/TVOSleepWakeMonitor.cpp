#include "app/Shell/TVOSleepWakeMonitor.h"

#include <QCoreApplication>
#include <QDBusConnection>

#include "app/Utilities/TVOApplicationNotifications.h"
#include "platform/notifications/NotificationCenter.h"

TVOSleepWakeMonitor& TVOSleepWakeMonitor::shared() {
    static auto* monitor = new TVOSleepWakeMonitor;  // lives as long as the process
    return *monitor;
}

TVOSleepWakeMonitor::TVOSleepWakeMonitor() {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return;
    listening_ =
        bus.connect(kService, kPath, kInterface, kSignal, this, SLOT(prepareForSleep(bool)));
}

void TVOSleepWakeMonitor::prepareForSleep(bool start) {
    platform::NotificationCenter::defaultCenter().post(start ? NSWorkspaceWillSleepNotification
                                                             : NSWorkspaceDidWakeNotification);
}
