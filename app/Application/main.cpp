// tevalo: the application. The single-instance check runs first, before anything is read
// or written: a later launch hands its links, documents or "reopen" to the running process
// and ends.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <thread>

#include "app/Application/TVOApplication.h"
#include "app/Application/TVOSingleInstance.h"
#include "app/Diagnostics/TVOCrashReporter.h"
#include "app/TVOMainBundle.h"
#include "platform/qt/QtDispatcher.h"

namespace {

// Termination requests are taken by one thread of their own (sigwait), never by a thread
// in the middle of X11 input, which would take the interruption for a broken connection.
int signalPipe[2] = {-1, -1};

sigset_t terminationSignals() {
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    sigaddset(&termination, SIGINT);
    sigaddset(&termination, SIGHUP);
    return termination;
}

}  // namespace

int main(int argc, char* argv[]) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    const QStringList requests = TVOSingleInstance::requestsFromArguments(arguments);
    // Before any window system is reached: a forwarded link needs no display.
    const QString name = TVOSingleInstance::serverName();
    switch (TVOSingleInstance::forward(name, requests)) {
        case TVOSingleInstance::Claim::Forwarded:
            return 0;
        case TVOSingleInstance::Claim::Unanswered:
            std::fprintf(stderr, "tevalo: Tevalo is running but did not answer\n");
            return 1;
        default:
            break;
    }

    // Blocked before any thread starts, so that every thread inherits the mask.
    const sigset_t termination = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &termination, nullptr);
    QApplication application(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(kTVOBundleExecutable));
    QApplication::setDesktopFileName(QStringLiteral("com.brevant.tevalo"));
    TVOSingleInstance instance(name);
    switch (instance.claim(requests)) {
        case TVOSingleInstance::Claim::Forwarded:
            return 0;
        case TVOSingleInstance::Claim::Unanswered:
            std::fprintf(stderr, "tevalo: Tevalo is running but did not answer\n");
            return 1;
        case TVOSingleInstance::Claim::Failed:
            std::fprintf(stderr, "tevalo: cannot listen on %s: %s\n", qPrintable(instance.name()),
                         qPrintable(instance.errorString()));
            return 1;
        case TVOSingleInstance::Claim::Primary:
            break;
    }
    // Only the process that stays writes crash reports.
    TVOCrashReporter::install();

    platform::installQtMainDispatcher();
    TVOApplication tevalo;
    instance.onRequests = [&tevalo](const QStringList& later) { tevalo.handleRequests(later); };

    // A termination request quits as the menu does, so the open sessions are restored.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) == 0) {
        auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &application);
        QObject::connect(notifier, &QSocketNotifier::activated, &tevalo, [&tevalo] {
            char byte;
            [[maybe_unused]] ssize_t got = read(signalPipe[0], &byte, 1);
            tevalo.quit();
        });
        std::thread([termination] {
            for (;;) {
                int signal = 0;
                if (sigwait(&termination, &signal) != 0) continue;
                const char byte = static_cast<char>(signal);
                [[maybe_unused]] ssize_t written = write(signalPipe[1], &byte, 1);
            }
        }).detach();
    }

    tevalo.launch(requests);
    return application.exec();
}
