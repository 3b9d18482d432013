// Requests to the service over Qt Network: HTTPS only, the configured authorities, form
// fields percent-encoded strictly, replies read up to a size cap and parsed as property
// lists. Log lines and error texts name the path only, never the query or the body, which
// carry the account password.
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>
#include <memory>

#include "app/Cloud/TQTevaloConnectService.h"
#include "logging/TLLog.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/DispatchQueue.h"

using platform::Dictionary;
using platform::Error;
using platform::UserDefaults;
using platform::Value;

namespace {

// URL-loading error codes (NSURLError…) for the transport failures.
enum : int64_t {
    // The values are the numeric codes a Mac client's URL loading reports. They leave this code as
    // the code of a platform::Error, so changing a number changes what callers see.
    kURLErrorUnknown = -1,
    kURLErrorCancelled = -999,
    kURLErrorBadURL = -1000,
    kURLErrorTimedOut = -1001,
    kURLErrorUnsupportedURL = -1002,
    kURLErrorCannotFindHost = -1003,
    kURLErrorCannotConnectToHost = -1004,
    kURLErrorNetworkConnectionLost = -1005,
    kURLErrorNotConnectedToInternet = -1009,
    kURLErrorBadServerResponse = -1011,
    kURLErrorInsecureConnection = -1022,
    kURLErrorDataLengthExceedsMaximum = -1103,
    kURLErrorSecureConnectionFailed = -1200,
    kURLErrorServerCertificateUntrusted = -1202,
};

// The description goes into the user info, where the failure log line in sendRequest() reads it
// back as localizedDescription(). A text passed here therefore reaches the log and must hold no
// URL, query or field.
Error urlError(int64_t code, const std::string& description) {
    return Error(NSURLErrorDomain, code,
                 Value(Dictionary{{platform::NSLocalizedDescriptionKey, description}}));
}

// Our own words: Qt's error texts may quote the whole URL, query and all.
Error errorForReply(QNetworkReply::NetworkError error, bool certificateRefused) {
    // The refusal comes first because Qt reports an untrusted certificate as a plain
    // SslHandshakeFailedError. Going by the switch alone, it would become -1200 instead of -1202.
    if (certificateRefused)
        return urlError(kURLErrorServerCertificateUntrusted,
                        "The server's certificate is not trusted");
    switch (error) {
        case QNetworkReply::HostNotFoundError:
            return urlError(kURLErrorCannotFindHost, "The server's name could not be resolved");
        case QNetworkReply::ConnectionRefusedError:
            return urlError(kURLErrorCannotConnectToHost, "Could not connect to the server");
        case QNetworkReply::RemoteHostClosedError:
            return urlError(kURLErrorNetworkConnectionLost, "The network connection was lost");
        case QNetworkReply::TimeoutError:
        // abort() leaves the same OperationCanceledError as a time-out, so this case can't tell
        // them apart. The finished handler sorts out oversized and cancelled replies before it
        // calls this function.
        case QNetworkReply::OperationCanceledError:  // the transfer time-out ends this way
            return urlError(kURLErrorTimedOut, "The request timed out");
        case QNetworkReply::SslHandshakeFailedError:
            return urlError(kURLErrorSecureConnectionFailed,
                            "A secure connection to the server could not be made");
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError:
            return urlError(kURLErrorNotConnectedToInternet, "The network is not available");
        case QNetworkReply::ProtocolFailure:
        case QNetworkReply::ProtocolUnknownError:
        case QNetworkReply::ProtocolInvalidOperationError:
            return urlError(kURLErrorBadServerResponse, "The server's reply could not be read");
        default:
            return urlError(kURLErrorUnknown, "The request failed");
    }
}

// HTTP statuses (4xx, 5xx) still come with a body worth reading; every other error means
// the body, if any, is not the server's whole answer.
bool isTransportError(QNetworkReply::NetworkError error) {
    if (error == QNetworkReply::NoError) return false;
    const int code = static_cast<int>(error);
    // The ranges are Qt's own error numbers, not HTTP statuses: 201 to 299 are content errors and
    // 401 to 499 server errors. HTTP 404 arrives as ContentNotFoundError (203) and HTTP 503 as
    // ServiceUnavailableError (403), so both count as answered; ConnectionRefusedError (1) is a
    // transport error.
    const bool contentOrServer = (code >= 201 && code < 300) || (code >= 401 && code < 500);
    return !contentOrServer;
}

// "https://host" gets the service's path; anything else is taken as the whole base.
std::string normalisedBase(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    const size_t scheme = base.find("://");
    if (scheme != std::string::npos && base.find('/', scheme + 3) == std::string::npos)
        base += TQTevaloConnectService::kServicePath;
    return base;
}

// Marks a reply that cancelRequests() ended, as opposed to one that timed out.
constexpr char kCancelledProperty[] = "tevaloCancelled";

// One request in flight: the reply, the body read so far and what went wrong.
struct Transfer {
    // Not owned here: the reply is a child of the network manager and the finished handler
    // releases it with deleteLater(). The handlers that share this Transfer are connected with the
    // reply as context, so they go away with it.
    QNetworkReply* reply = nullptr;
    QByteArray body;
    bool oversized = false;
    bool certificateRefused = false;
};

void finishLater(TQTevaloConnectService::RequestCompletion completion,
                 std::optional<Dictionary> reply, std::optional<Error> error) {
    // Even a request refused before it is sent reports through the queue. A caller of
    // sendRequest() or cancelRequests() is thus never called back before that call returns.
    platform::DispatchQueue::main()->async(
        [completion = std::move(completion), reply = std::move(reply), error = std::move(error)] {
            completion(reply, error);
        });
}

}  // namespace

std::string TQTevaloConnectService::baseURL() {
    std::string base = UserDefaults::standard().string(kBaseURLKey);
    return normalisedBase(base.empty() ? std::string(kDefaultBaseURL) : base);
}

// Read anew for each request, so a changed setting takes effect with the next one. An empty
// setting counts as none and leaves the system's authorities in force.
std::optional<std::string> TQTevaloConnectService::caFile() {
    std::string path = UserDefaults::standard().string(kCAFileKey);
    if (path.empty()) return std::nullopt;
    return path;
}

// Trailing slashes go because the page paths appended to this start with one. Unlike baseURL(), no
// service path is added.
std::string TQTevaloConnectService::accountSiteURL() {
    std::string site = UserDefaults::standard().string(kAccountSiteKey);
    if (site.empty()) site = kDefaultAccountSite;
    while (!site.empty() && site.back() == '/') site.pop_back();
    return site;
}

QNetworkAccessManager& TQTevaloConnectService::network() {
    if (!network_) network_ = std::make_unique<QNetworkAccessManager>();
    return *network_;
}

// Requests refused before sending count too, until their queued error has been delivered. The
// number can therefore be above zero while the network manager has no reply running.
size_t TQTevaloConnectService::requestsInFlight() const {
    return *unansweredRequests_;
}

void TQTevaloConnectService::cancelRequests() {
    // Tested directly rather than through network(), which would create a manager just to find
    // nothing to cancel.
    if (!network_) return;
    // findChildren() returns its own list, and finished replies are deleted later from the event
    // loop, so the pointers stay valid while abort() runs the finished handlers inside this loop.
    for (QNetworkReply* reply : network_->findChildren<QNetworkReply*>()) {
        // A finished reply can still be a child while it waits for deletion. Its outcome is
        // already settled and queued, so it is left as it is.
        if (!reply->isRunning()) continue;
        // Must be set before abort(), which emits finished() at once; the handler reads the
        // property there to report -999 instead of a time-out.
        reply->setProperty(kCancelledProperty, true);
        reply->abort();
    }
}

void TQTevaloConnectService::sendRequest(const Request& request, RequestCompletion completion) {
    // Counted until the completion has run, so that a caller waiting for quiet (the tool
    // before it exits) never ends between a reply and its completion.
    ++*unansweredRequests_;
    // The wrapper shares the counter rather than pointing at the service, and it accepts an empty
    // completion. The count drops after the caller's code, so a follow-up request sent from inside
    // a completion is counted before this one leaves and the total never touches zero between
    // them.
    completion = [count = unansweredRequests_, completion = std::move(completion)](
                     const std::optional<Dictionary>& reply, const std::optional<Error>& error) {
        if (completion) completion(reply, error);
        --*count;
    };
    const std::string base = baseURL();
    const std::string encoded = TVOURLEncodedForm(request.fields);
    const bool inQuery = request.method == "GET";
    // Strict mode makes a malformed address or query yield an invalid URL instead of a silently
    // repaired one; the check below catches both.
    QUrl url = QUrl::fromEncoded(QByteArray::fromStdString(base + request.path), QUrl::StrictMode);
    if (inQuery && !encoded.empty())
        url.setQuery(QString::fromStdString(encoded), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
        TLLog("Tevalo Connect: the base URL is not a URL");
        finishLater(std::move(completion), std::nullopt,
                    urlError(kURLErrorBadURL, "The service's address is not a URL"));
        return;
    }
    if (url.scheme() != "https") {
        TLLog("Tevalo Connect: refusing a base URL that is not https");
        finishLater(
            std::move(completion), std::nullopt,
            urlError(kURLErrorInsecureConnection, "The service must be reached over https"));
        return;
    }

    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Set on this copy explicitly, because the default configuration is process-wide and other
    // code can change it.
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    const std::optional<std::string> authorities = caFile();
    std::string configuration = base;
    if (authorities) {
        const QList<QSslCertificate> certificates =
            QSslCertificate::fromPath(QString::fromStdString(*authorities), QSsl::Pem,
                                      QSslCertificate::PatternSyntax::FixedString);
        if (certificates.isEmpty()) {
            TLLog("Tevalo Connect: no certificate in the CA file %@", authorities->c_str());
            finishLater(std::move(completion), std::nullopt,
                        urlError(kURLErrorSecureConnectionFailed,
                                 "The configured CA file holds no certificate"));
            return;
        }
        tls.setCaCertificates(certificates);
        // The path alone would not show that the file was replaced in place. The modification time
        // and the certificates' digests make the text differ then, which drops the open
        // connections below.
        configuration += "\n" + *authorities + "\n" +
                         QFileInfo(QString::fromStdString(*authorities))
                             .lastModified()
                             .toString(Qt::ISODateWithMs)
                             .toStdString();
        for (const QSslCertificate& certificate : certificates)
            configuration += "\n" + certificate.digest().toHex().toStdString();
    }
    QNetworkAccessManager& manager = network();
    // Open connections were checked against the old authorities: never reuse them.
    if (configuration != networkConfiguration_) {
        manager.clearConnectionCache();
        networkConfiguration_ = configuration;
    }

    QNetworkRequest httpRequest(url);
    httpRequest.setSslConfiguration(tls);
    // Qt restarts this limit whenever bytes move, so it bounds 60 seconds of silence, not the
    // length of the whole transfer.
    httpRequest.setTransferTimeout(kRequestTimeoutMilliseconds);
    QNetworkReply* reply = nullptr;
    if (inQuery) {
        reply = manager.get(httpRequest);
    } else {
        httpRequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                                 QNetworkRequest::AlwaysNetwork);
        httpRequest.setHeader(QNetworkRequest::ContentTypeHeader,
                              "application/x-www-form-urlencoded");
        reply = manager.sendCustomRequest(httpRequest, QByteArray::fromStdString(request.method),
                                          QByteArray::fromStdString(encoded));
    }
    TLLog("Tevalo Connect: %@ %@", request.method.c_str(), request.path.c_str());

    // Connecting after the request was started misses nothing, since the reply's signals arrive
    // through the event loop.
    auto transfer = std::make_shared<Transfer>();
    transfer->reply = reply;
    const auto readAvailable = [transfer] {
        if (transfer->oversized) return;
        transfer->body += transfer->reply->readAll();
        // Exactly 4194304 bytes still pass; one more ends the transfer. The flag is set before
        // abort(), because the finished handler runs inside that call and calls this function
        // again, which must then return at once.
        if (static_cast<size_t>(transfer->body.size()) > kMaximumReplySize) {
            transfer->oversized = true;
            transfer->body.clear();
            transfer->reply->abort();
        }
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [transfer] {
        const QVariant length = transfer->reply->header(QNetworkRequest::ContentLengthHeader);
        // Refuses a reply by its announced length before its body is read. Without a
        // Content-Length the header is invalid, and the running count in readAvailable applies
        // instead.
        if (length.isValid() && length.toULongLong() > kMaximumReplySize) {
            transfer->oversized = true;
            transfer->reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, readAvailable);
    // The errors are noted but not ignored, so Qt still fails the handshake; the flag just selects
    // the error reported afterwards.
    QObject::connect(reply, &QNetworkReply::sslErrors, reply,
                     [transfer](const QList<QSslError>&) { transfer->certificateRefused = true; });
    // Copied because the handler runs after sendRequest() has returned, when the caller's request
    // may be gone.
    const std::string path = request.path;
    QObject::connect(
        reply, &QNetworkReply::finished, reply,
        [transfer, readAvailable, path, completion = std::move(completion)]() mutable {
            QNetworkReply* finished = transfer->reply;
            // Collects bytes that arrived without a readyRead of their own; this can still push
            // the body over the limit, so the size is judged afterwards.
            readAvailable();
            finished->deleteLater();
            // Must come before the error check: the abort that stopped an oversized reply looks
            // like a time-out there and would be reported as -1001 instead of -1103.
            if (transfer->oversized) {
                TLLog("Tevalo Connect: the reply to %@ is larger than %zu bytes", path.c_str(),
                      kMaximumReplySize);
                finishLater(std::move(completion), std::nullopt,
                            urlError(kURLErrorDataLengthExceedsMaximum, "The reply is too large"));
                return;
            }
            const QNetworkReply::NetworkError networkError = finished->error();
            if (isTransportError(networkError)) {
                const Error error = finished->property(kCancelledProperty).toBool()
                                        ? urlError(kURLErrorCancelled, "The request was cancelled")
                                        : errorForReply(networkError, transfer->certificateRefused);
                TLLog("Tevalo Connect: %@ failed: %@ (%lld)", path.c_str(),
                      error.localizedDescription().c_str(), static_cast<long long>(error.code()));
                finishLater(std::move(completion), std::nullopt, error);
                return;
            }
            if (transfer->body.isEmpty()) {
                // The server answered, with nothing usable.
                TLLog("Tevalo Connect: empty reply to %@", path.c_str());
                // Neither reply nor error: completions must expect both to be empty, here and for
                // a body that isn't a dictionary.
                finishLater(std::move(completion), std::nullopt, std::nullopt);
                return;
            }
            const auto* bytes = reinterpret_cast<const uint8_t*>(transfer->body.constData());
            const Value parsed = Value::fromPlistData(
                std::span<const uint8_t>(bytes, static_cast<size_t>(transfer->body.size())));
            if (!parsed.isDictionary()) {
                TLLog("Tevalo Connect: the reply to %@ is not a property-list dictionary",
                      path.c_str());
                finishLater(std::move(completion), std::nullopt, std::nullopt);
                return;
            }
            finishLater(std::move(completion), parsed.asDictionary(), std::nullopt);
        });
}
