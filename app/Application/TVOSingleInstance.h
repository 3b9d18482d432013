// One process per user and store. The first launch listens on a per-user local socket; a
// later launch (every opened link, every opened ".screen" file, every relaunch) hands its
// requests to that process and ends, so that two processes never write the saved vederir,
// the recents and the defaults at once. Runs first thing in main, before anything is read
// or written.
//
// Main thread only.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QStringList>
#include <functional>

class TVOSingleInstance : public QObject {
    Q_OBJECT

  public:
    // What a launch without links or files asks of the running process.
    static constexpr char kReopenRequest[] = "reopen";

    // "com.brevant.tevalo.<uid>" in $XDG_RUNTIME_DIR (else the temporary folder), with a
    // digest of the data folder added when it is not the default one: a run over a store of
    // its own (scripts/run, tests) is a process of its own.
    static QString serverName();

    // The launch's own arguments (without the program) as requests: links as typed, files
    // as absolute paths (the running process has another working folder), and "reopen"
    // when there are none.
    static QStringList requestsFromArguments(const QStringList& arguments);

    enum class Claim {
        Primary,     // this process listens and goes on
        Forwarded,   // a running process took the requests: end with status 0
        Unanswered,  // a running process took the connection but did not answer in time
        Failed,      // neither listening nor forwarding worked
    };

    // Only hands `requests` to a running process (no application object needed, so a
    // launch without a display can still pass on a link): Forwarded, Unanswered, or
    // Failed when nothing listens.
    static Claim forward(const QString& name, const QStringList& requests,
                         int answerTimeoutMs = 10000);

    explicit TVOSingleInstance(QString name = serverName(), QObject* parent = nullptr);
    ~TVOSingleInstance() override;

    // Hands `requests` to a running process, or else becomes the one that listens. Two
    // launches at the same moment end with one of each.
    Claim claim(const QStringList& requests, int answerTimeoutMs = 10000);
    const QString& errorString() const { return error_; }
    const QString& name() const { return name_; }

    // Requests of later launches, in the order they arrive.
    std::function<void(const QStringList&)> onRequests;

  private:
    bool listen();
    void acceptConnections();

    QString name_;
    QLocalServer server_;
    QString error_;
};
