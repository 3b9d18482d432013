#include "app/Session/TVODesktopNotifications.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QVariantMap>

#include "logging/TLLog.h"

namespace {
constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
}  // namespace

bool TVODeliverDesktopNotification(const std::string& title, const std::string& body) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    const bool served = bus.isConnected() && bus.interface() &&
                        bus.interface()->isServiceRegistered(QString::fromLatin1(kService)).value();
    if (!served) {
        TLLog("Notification (no notification server): %@ - %@", title.c_str(), body.c_str());
        return false;
    }
    QDBusMessage notify =
        QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                       QString::fromLatin1(kService), QStringLiteral("Notify"));
    notify << QStringLiteral("Tevalo") << uint(0) << QString() << QString::fromStdString(title)
           << QString::fromStdString(body) << QStringList() << QVariantMap() << int(-1);
    // Asynchronous: the session window never waits for the desktop.
    return bus.send(notify);
}
