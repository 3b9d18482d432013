// Notifications of the desktop (the freedesktop notification service over the session
// bus), the way a session window tells the user it has connected. Without a service on
// the bus the notification is logged instead.
#pragma once

#include <string>

// Answers whether a notification server took it (false: logged only).
bool TVODeliverDesktopNotification(const std::string& title, const std::string& body);
