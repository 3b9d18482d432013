// Names of the application's life-cycle notifications, posted by the application shell on
// the default NotificationCenter and observed by the models.
#pragma once

inline constexpr char NSApplicationDidFinishLaunchingNotification[] =
    "NSApplicationDidFinishLaunchingNotification";
inline constexpr char NSApplicationWillBecomeActiveNotification[] =
    "NSApplicationWillBecomeActiveNotification";
// The computer is about to sleep, or has woken (TVOSleepWakeMonitor posts them).
inline constexpr char NSWorkspaceWillSleepNotification[] = "NSWorkspaceWillSleepNotification";
inline constexpr char NSWorkspaceDidWakeNotification[] = "NSWorkspaceDidWakeNotification";
