// The single-instance check with two real local sockets in one test: the first claim
// listens, a later one hands its requests over and learns they arrived; a socket left
// behind by a crashed process is taken over; requests are made from a launch's arguments.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <future>
#include <thread>

#include "app/Application/TVOSingleInstance.h"
#include "tests/app/AppTestSupport.h"

namespace {

QString socketName(const tevalo::test::TemporaryFolder& folder) {
    return QString::fromStdString(folder / "instance");
}

// Runs the Qt event loop until `done` holds (or 60 s pass).
bool spinUntil(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

TEST(SingleInstance, ALaterLaunchHandsItsRequestsToTheFirst) {
    tevalo::test::TemporaryFolder folder;
    TVOSingleInstance first(socketName(folder));
    std::vector<QStringList> received;
    first.onRequests = [&received](const QStringList& requests) { received.push_back(requests); };
    ASSERT_EQ(first.claim({"reopen"}), TVOSingleInstance::Claim::Primary)
        << first.errorString().toStdString();

    // The later launch blocks on its socket, as a real one does: in a thread of its own.
    const QStringList links{"vnc://[::1]:5901", "vnc://ann@host?password=x y", "/tmp/a b.screen"};
    for (int launch = 0; launch < 2; ++launch) {
        auto later = std::async(std::launch::async, [&folder, &links] {
            return TVOSingleInstance::forward(socketName(folder), links);
        });
        ASSERT_TRUE(spinUntil([&] {
            return later.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
        }));
        EXPECT_EQ(later.get(), TVOSingleInstance::Claim::Forwarded);
    }
    ASSERT_TRUE(spinUntil([&] { return received.size() == 2; }));
    EXPECT_EQ(received[0], links);
    EXPECT_EQ(received[1], links);

    // A second claim while the first listens never becomes a second listener.
    auto second = std::async(std::launch::async, [&folder] {
        TVOSingleInstance other(socketName(folder));
        return other.claim({"reopen"});
    });
    ASSERT_TRUE(spinUntil([&] {
        return second.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    }));
    EXPECT_EQ(second.get(), TVOSingleInstance::Claim::Forwarded);
    ASSERT_TRUE(spinUntil([&] { return received.size() == 3; }));
    EXPECT_EQ(received[2], QStringList{"reopen"});
}

TEST(SingleInstance, NothingListeningMeansNothingForwarded) {
    tevalo::test::TemporaryFolder folder;
    EXPECT_EQ(TVOSingleInstance::forward(socketName(folder), {"reopen"}),
              TVOSingleInstance::Claim::Failed);
}

TEST(SingleInstance, ASocketLeftByACrashedProcessIsTakenOver) {
    tevalo::test::TemporaryFolder folder;
    const std::string path = folder / "instance";
    // Bound, never listening, never removed: what a killed process leaves.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);

    TVOSingleInstance instance(socketName(folder));
    EXPECT_EQ(instance.claim({"reopen"}), TVOSingleInstance::Claim::Primary)
        << instance.errorString().toStdString();
}

TEST(SingleInstance, RequestsKeepLinksAsTypedAndMakePathsAbsolute) {
    const QString here = QDir::currentPath();
    struct Case {
        QStringList arguments;
        QStringList requests;
    } cases[] = {
        {{}, {"reopen"}},
        {{""}, {"reopen"}},
        {{"vnc://[::1]:5901"}, {"vnc://[::1]:5901"}},
        {{"VNC://Host%20Name:5900"}, {"VNC://Host%20Name:5900"}},
        {{"tevalo://My%20Mac", "ssh://ann@gw"}, {"tevalo://My%20Mac", "ssh://ann@gw"}},
        {{"office.screen"}, {here + "/office.screen"}},
        {{"/abs/Lab.screen"}, {"/abs/Lab.screen"}},
        {{"./sub/../x.screen"}, {here + "/x.screen"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        EXPECT_EQ(TVOSingleInstance::requestsFromArguments(c.arguments), c.requests);
    }
}

TEST(SingleInstance, TheNameIsPerUserAndPerStore) {
    const QString name = TVOSingleInstance::serverName();
    EXPECT_TRUE(name.contains(QStringLiteral("com.brevant.tevalo.%1").arg(getuid())));
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", "/somewhere/else");
    const QString other = TVOSingleInstance::serverName();
    qputenv("XDG_DATA_HOME", saved);
    EXPECT_NE(name, other);
}

}  // namespace
