#include "app/Library/TVOUpdater.h"

#include <QDesktopServices>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSysInfo>
#include <QUrl>
#include <QUrlQuery>
#include <cctype>

#include "app/Localization/TVOLocalizedString.h"
#include "app/TVOMainBundle.h"
#include "logging/TLLog.h"
#include "platform/defaults/UserDefaults.h"

namespace {

// Every "%@" of the text for `key` filled with `version`; appended when it has none.
QString withVersion(const char* key, const std::string& version) {
    QString text = TVOLocalizedQString(key);
    const QString value = QString::fromStdString(version);
    const QString marker = QStringLiteral("%@");
    return text.contains(marker) ? text.replace(marker, value) : text + QLatin1Char(' ') + value;
}

}  // namespace

TVOUpdater::TVOUpdater() = default;

TVOUpdater::TVOUpdater(Hooks hooks) : hooks_(std::move(hooks)) {}

TVOUpdater::~TVOUpdater() {
    *alive_ = false;
}

TVOUpdater& TVOUpdater::sharedUpdater() {
    static TVOUpdater* updater = new TVOUpdater();
    return *updater;
}

std::string TVOUpdater::description() const {
    return "TVOUpdater(feed " + feedRequestURL() + ", current version " + currentVersion() +
           (checking_ ? ", checking)" : ")");
}

std::string TVOUpdater::currentVersion() const {
    if (!hooks_.currentVersion.empty()) return hooks_.currentVersion;
    return TVOInfoString("CFBundleShortVersionString");
}

std::string TVOUpdater::feedRequestURL() const {
    std::string feed = platform::UserDefaults::standard().string(kFeedURLKey);
    if (feed.empty()) feed = kDefaultFeedURL;
    QUrl url(QString::fromStdString(feed));
    if (sendsSystemProfile_) {
        QUrlQuery query(url);
        query.addQueryItem("appVersion", QString::fromStdString(currentVersion()));
        query.addQueryItem("os", QSysInfo::prettyProductName());
        query.addQueryItem("cpu", QSysInfo::currentCpuArchitecture());
        url.setQuery(query);
    }
    return url.toString(QUrl::FullyEncoded).toStdString();
}

int TVOUpdater::compareVersions(const std::string& a, const std::string& b) {
    auto parts = [](const std::string& text) {
        std::vector<long> numbers;
        size_t i = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
            long value = 0;
            while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
                if (value < 100000000) value = value * 10 + (text[i] - '0');
                ++i;
            }
            numbers.push_back(value);
            if (i < text.size() && text[i] == '.') ++i;
        }
        return numbers;
    };
    const auto x = parts(a), y = parts(b);
    for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
        const long l = i < x.size() ? x[i] : 0;
        const long r = i < y.size() ? y[i] : 0;
        if (l != r) return l < r ? -1 : 1;
    }
    return 0;
}

std::optional<TVOUpdater::Feed> TVOUpdater::parseFeed(const std::string& json) {
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(json));
    if (!document.isObject()) return std::nullopt;
    const QJsonObject object = document.object();
    const QString version = object.value("version").toString();
    const QUrl url(object.value("url").toString());
    if (version.isEmpty() || !version.front().isDigit()) return std::nullopt;
    // Only a web page is ever opened from a feed.
    if (!url.isValid() || (url.scheme() != "https" && url.scheme() != "http")) return std::nullopt;
    return Feed{version.toStdString(), url.toString().toStdString()};
}

void TVOUpdater::show(const TVOAlertSpec& alertSpec, std::function<void(int)> done) {
    if (hooks_.showAlert) return hooks_.showAlert(alertSpec, std::move(done));
    // Without a window to speak through (no library window yet), the log has it.
    TLLog("%@ %@", alertSpec.messageText.toStdString().c_str(),
          alertSpec.informativeText.toStdString().c_str());
}

void TVOUpdater::checkForUpdates() {
    if (checking_) return;
    checking_ = true;
    if (!network_) network_ = std::make_unique<QNetworkAccessManager>();
    QNetworkRequest request(QUrl(QString::fromStdString(feedRequestURL())));
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setTransferTimeout(60000);
    QNetworkReply* reply = network_->get(request);
    auto body = std::make_shared<QByteArray>();
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, body] {
        body->append(reply->readAll());
        // A feed is a few lines; anything larger is not one.
        if (static_cast<size_t>(body->size()) > kMaximumFeedSize) reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply, body, alive = alive_] {
        reply->deleteLater();
        if (!*alive) return;
        body->append(reply->readAll());
        if (reply->error() != QNetworkReply::NoError)
            return finished(std::nullopt, reply->errorString().toStdString());
        finished(body->toStdString(), {});
    });
}

void TVOUpdater::finished(const std::optional<std::string>& body, const std::string& error) {
    checking_ = false;
    const std::optional<Feed> feed = body ? parseFeed(*body) : std::nullopt;
    TVOAlertSpec alertSpec;
    if (!feed) {
        TLLog("Update check failed: %@", body ? "the feed is not readable" : error.c_str());
        alertSpec.style = TVOAlertSpec::Style::Warning;
        alertSpec.messageText = TVOLocalizedQString("UPDATE_CHECK_FAILED");
        alertSpec.informativeText = QString::fromStdString(body ? std::string() : error);
        alertSpec.buttons = {TVOLocalizedQString("STR_OK")};
        return show(alertSpec, nullptr);
    }
    if (compareVersions(feed->version, currentVersion()) <= 0) {
        if (delegate_) delegate_->updaterDidNotFindUpdate(*this);
        alertSpec.style = TVOAlertSpec::Style::Informational;
        alertSpec.messageText = TVOLocalizedQString("UPDATE_UP_TO_DATE");
        alertSpec.informativeText = withVersion("UPDATE_UP_TO_DATE_FORMAT", currentVersion());
        alertSpec.buttons = {TVOLocalizedQString("STR_OK")};
        return show(alertSpec, nullptr);
    }
    alertSpec.style = TVOAlertSpec::Style::Informational;
    alertSpec.messageText = TVOLocalizedQString("UPDATE_AVAILABLE");
    alertSpec.informativeText = withVersion("UPDATE_AVAILABLE_FORMAT", feed->version);
    alertSpec.buttons = {TVOLocalizedQString("UPDATE_DOWNLOAD"),
                         TVOLocalizedQString("UPDATE_LATER")};
    show(alertSpec, [this, url = feed->url, alive = alive_](int code) {
        if (!*alive || code != kAlertFirstButtonReturn) return;
        if (hooks_.openURL)
            hooks_.openURL(url);
        else
            QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
    });
}
