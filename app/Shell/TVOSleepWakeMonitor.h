// Tells the application when the computer goes to sleep and wakes: logind's PrepareForSleep
// signal on the system bus (true before sleeping, false after waking) becomes
// NSWorkspaceWillSleepNotification or NSWorkspaceDidWakeNotification on the default
// NotificationCenter. Only signals from the owner of "org.freedesktop.login1" count.
// Without a system bus or logind nothing is posted, and nothing else changes.
#pragma once

#include <QObject>

class TVOSleepWakeMonitor : public QObject {
    Q_OBJECT

  public:
    static constexpr char kService[] = "org.freedesktop.login1";
    static constexpr char kPath[] = "/org/freedesktop/login1";
    static constexpr char kInterface[] = "org.freedesktop.login1.Manager";
    static constexpr char kSignal[] = "PrepareForSleep";

    // The process's monitor, listening from its first use on. Main thread.
    static TVOSleepWakeMonitor& shared();
    // Whether the signal is subscribed (a system bus was there).
    bool isListening() const { return listening_; }

  private slots:
    void prepareForSleep(bool start);

  private:
    TVOSleepWakeMonitor();
    bool listening_ = false;
};
