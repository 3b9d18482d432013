#include "app/Application/TVOSingleInstance.h"

#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QtEndian>

#include "app/TVOMainBundle.h"

namespace {

// A request list travels as a 4-byte big-endian length and a JSON array of strings; the
// answer is one byte. The limit keeps a stray writer from making us buffer without end.
constexpr quint32 kMaximumMessageSize = 1 << 20;
constexpr char kAnswer = '\n';

QByteArray encoded(const QStringList& requests) {
    const QByteArray body =
        QJsonDocument(QJsonArray::fromStringList(requests)).toJson(QJsonDocument::Compact);
    QByteArray message(4, '\0');
    qToBigEndian<quint32>(static_cast<quint32>(body.size()), message.data());
    return message + body;
}

bool isLink(const QString& argument) {
    // "scheme:" of letters, digits, "+", "-", "." after a letter; a path never starts so
    // unless it holds a ":" of its own, which a link's scheme part never has "/" before.
    const qsizetype colon = argument.indexOf(':');
    if (colon < 1 || !argument.at(0).isLetter()) return false;
    for (qsizetype i = 0; i < colon; ++i) {
        const QChar c = argument.at(i);
        if (!(c.isLetterOrNumber() || c == '+' || c == '-' || c == '.') || c.unicode() > 127)
            return false;
    }
    return true;
}

}  // namespace

QString TVOSingleInstance::serverName() {
    QString name = QStringLiteral("com.brevant.tevalo.%1").arg(getuid());
    const QString dataFolder = QString::fromStdString(TVOApplicationSupportDirectory());
    const QString defaultFolder = QDir::homePath() + "/.local/share/Tevalo";
    if (QDir::cleanPath(dataFolder) != QDir::cleanPath(defaultFolder)) {
        const QByteArray digest =
            QCryptographicHash::hash(dataFolder.toUtf8(), QCryptographicHash::Sha256).toHex();
        name += "." + QString::fromLatin1(digest.left(12));
    }
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo(runtime).isDir()) return runtime + "/" + name;
    return name;
}

QStringList TVOSingleInstance::requestsFromArguments(const QStringList& arguments) {
    QStringList requests;
    for (const QString& argument : arguments) {
        if (argument.isEmpty()) continue;
        if (isLink(argument))
            requests << argument;  // as typed: identifiers and credential keys are made from it
        else
            requests << QFileInfo(argument).absoluteFilePath();
    }
    if (requests.isEmpty()) requests << kReopenRequest;
    return requests;
}

TVOSingleInstance::TVOSingleInstance(QString name, QObject* parent)
    : QObject(parent), name_(std::move(name)) {
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &TVOSingleInstance::acceptConnections);
}

TVOSingleInstance::~TVOSingleInstance() {
    server_.close();
}

TVOSingleInstance::Claim TVOSingleInstance::claim(const QStringList& requests,
                                                  int answerTimeoutMs) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Claim sent = forward(name_, requests, answerTimeoutMs);
        if (sent != Claim::Failed) return sent;
        if (listen()) return Claim::Primary;
        if (server_.serverError() != QAbstractSocket::AddressInUseError) return Claim::Failed;
        // Someone else listens now, or a crashed process left its socket behind: ask once
        // more, and only then take the name over.
        if (attempt == 0) {
            const Claim again = forward(name_, requests, answerTimeoutMs);
            if (again != Claim::Failed) return again;
            QLocalServer::removeServer(name_);
        }
    }
    return Claim::Failed;
}

TVOSingleInstance::Claim TVOSingleInstance::forward(const QString& name,
                                                    const QStringList& requests,
                                                    int answerTimeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(2000)) return Claim::Failed;
    socket.write(encoded(requests));
    if (!socket.waitForBytesWritten(answerTimeoutMs)) return Claim::Unanswered;
    while (socket.bytesAvailable() < 1) {
        if (!socket.waitForReadyRead(answerTimeoutMs)) return Claim::Unanswered;
    }
    return Claim::Forwarded;
}

bool TVOSingleInstance::listen() {
    if (server_.listen(name_)) return true;
    error_ = server_.errorString();
    return false;
}

void TVOSingleInstance::acceptConnections() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            const QByteArray head = socket->peek(4);
            if (head.size() < 4) return;
            const quint32 size = qFromBigEndian<quint32>(head.constData());
            if (size > kMaximumMessageSize) {
                socket->abort();
                return;
            }
            if (socket->bytesAvailable() < 4 + qint64(size)) return;
            socket->read(4);
            const QJsonDocument document = QJsonDocument::fromJson(socket->read(size));
            QStringList requests;
            for (const QJsonValue& value : document.array())
                if (value.isString()) requests << value.toString();
            // Answered first: the later launch may end while the request runs.
            socket->write(&kAnswer, 1);
            socket->flush();
            if (!requests.isEmpty() && onRequests) onRequests(requests);
        });
    }
}
