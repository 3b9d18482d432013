// The update check: version order, the feed's form, and whole checks against a feed served
// on 127.0.0.1 (new version, up to date, broken feed, no server).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

#include "app/Library/TVOUpdater.h"
#include "app/Localization/TVOLocalizedString.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/app/TevaloConnectFake.h"

namespace {

TEST(UpdaterTest, VersionOrder) {
    struct Row {
        const char* a;
        const char* b;
        int order;
    };
    const std::vector<Row> rows = {
        {"3.6", "3.6", 0},  {"3.6", "3.6.0", 0}, {"3.6.1", "3.6", 1},
        {"3.10", "3.9", 1}, {"3.9.9", "4", -1},  {"4.0-beta", "4.0", 0},
        {"", "1", -1},      {"10.0", "9.99", 1}, {"99999999999.1", "1", 1},
    };
    for (const Row& row : rows) {
        const int order = TVOUpdater::compareVersions(row.a, row.b);
        EXPECT_EQ((order > 0) - (order < 0), row.order) << row.a << " vs " << row.b;
    }
}

TEST(UpdaterTest, FeedForm) {
    struct Row {
        const char* json;
        bool valid;
    };
    const std::vector<Row> rows = {
        {R"({"version": "3.7", "url": "https://example.com/get"})", true},
        {R"({"version": "3.7", "url": "file:///etc/passwd"})", false},
        {R"j({"version": "3.7", "url": "javascript:alert(1)"})j", false},
        {R"({"version": "", "url": "https://example.com/get"})", false},
        {R"({"version": "soon", "url": "https://example.com/get"})", false},
        {R"({"url": "https://example.com/get"})", false},
        {R"([1, 2])", false},
        {"not json", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(TVOUpdater::parseFeed(row.json).has_value(), row.valid) << row.json;
}

// One HTTP reply to every request; remembers the request lines.
class FeedServer {
  public:
    explicit FeedServer(QByteArray body) : body_(std::move(body)) {
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    const QByteArray request = socket->readAll();
                    requests.push_back(request.left(request.indexOf("\r\n")).toStdString());
                    socket->write(
                        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                        "Connection: close\r\nContent-Length: " +
                        QByteArray::number(body_.size()) + "\r\n\r\n" + body_);
                    socket->disconnectFromHost();
                });
            }
        });
        server_.listen(QHostAddress::LocalHost);
    }
    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(server_.serverPort()) + "/update.json";
    }
    std::vector<std::string> requests;

  private:
    QTcpServer server_;
    QByteArray body_;
};

class UpdaterCheckTest : public ::testing::Test, public TVOUpdaterDelegate {
  protected:
    void SetUp() override { tevalo::test::useQtMainQueue(); }
    void TearDown() override {
        platform::UserDefaults::standard().removeObject(TVOUpdater::kFeedURLKey);
    }
    void updaterDidNotFindUpdate(TVOUpdater&) override { ++notFound; }

    TVOUpdater::Hooks hooks() {
        TVOUpdater::Hooks hooks;
        hooks.showAlert = [this](const TVOAlertSpec& alertSpec, std::function<void(int)> done) {
            alerts.push_back(alertSpec);
            if (done) done(answer);
        };
        hooks.openURL = [this](const std::string& url) { opened.push_back(url); };
        hooks.currentVersion = "3.6.2";
        return hooks;
    }
    // Runs one check against `feedURL` until it has told the user.
    void check(TVOUpdater& updater, const std::string& feedURL) {
        platform::UserDefaults::standard().setObject(TVOUpdater::kFeedURLKey, feedURL);
        const size_t before = alerts.size();
        updater.checkForUpdates();
        EXPECT_TRUE(updater.isChecking());
        ASSERT_TRUE(tevalo::test::runUntil([&] { return alerts.size() > before; }));
        EXPECT_FALSE(updater.isChecking());
    }

    std::vector<TVOAlertSpec> alerts;
    std::vector<std::string> opened;
    int answer = kAlertFirstButtonReturn;
    int notFound = 0;
};

TEST_F(UpdaterCheckTest, ANewerVersionOffersItsDownloadPage) {
    FeedServer server(R"({"version": "3.7.0", "url": "https://example.com/tevalo-3.7"})");
    TVOUpdater updater(hooks());
    updater.setDelegate(this);
    updater.setSendsSystemProfile(true);
    ASSERT_NO_FATAL_FAILURE(check(updater, server.url()));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].messageText.toStdString(), TVOLocalizedString("UPDATE_AVAILABLE"));
    EXPECT_TRUE(alerts[0].informativeText.contains("3.7.0"));
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/tevalo-3.7"});
    EXPECT_EQ(notFound, 0);
    // The profile: the version, the system and the processor, nothing else.
    ASSERT_EQ(server.requests.size(), 1u);
    const QUrl sent(QString::fromStdString(server.requests[0].substr(4)));
    QUrlQuery query(sent.query());
    EXPECT_EQ(query.queryItemValue("appVersion"), "3.6.2");
    EXPECT_FALSE(query.queryItemValue("os").isEmpty());
    EXPECT_FALSE(query.queryItemValue("cpu").isEmpty());
    EXPECT_EQ(query.queryItems().size(), 3);

    // "Later" opens nothing.
    answer = kAlertFirstButtonReturn + 1;
    updater.setSendsSystemProfile(false);
    ASSERT_NO_FATAL_FAILURE(check(updater, server.url()));
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_EQ(server.requests.back(), "GET /update.json HTTP/1.1");
}

TEST_F(UpdaterCheckTest, TheSameVersionIsUpToDateAndTellsTheDelegate) {
    FeedServer server(R"({"version": "3.6.2", "url": "https://example.com/tevalo"})");
    TVOUpdater updater(hooks());
    updater.setDelegate(this);
    ASSERT_NO_FATAL_FAILURE(check(updater, server.url()));
    EXPECT_EQ(alerts.back().messageText.toStdString(), TVOLocalizedString("UPDATE_UP_TO_DATE"));
    EXPECT_EQ(notFound, 1);
    EXPECT_TRUE(opened.empty());
}

TEST_F(UpdaterCheckTest, ABrokenFeedOrNoServerIsReportedAsAFailure) {
    FeedServer server(R"({"version": "9.9", "url": "file:///etc/passwd"})");
    TVOUpdater updater(hooks());
    updater.setDelegate(this);
    ASSERT_NO_FATAL_FAILURE(check(updater, server.url()));
    EXPECT_EQ(alerts.back().messageText.toStdString(), TVOLocalizedString("UPDATE_CHECK_FAILED"));

    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const auto port = closed.serverPort();
    closed.close();
    ASSERT_NO_FATAL_FAILURE(check(updater, "http://127.0.0.1:" + std::to_string(port) + "/u"));
    EXPECT_EQ(alerts.back().messageText.toStdString(), TVOLocalizedString("UPDATE_CHECK_FAILED"));
    EXPECT_FALSE(alerts.back().informativeText.isEmpty());
    EXPECT_EQ(notFound, 0);
    EXPECT_TRUE(opened.empty());
}

}  // namespace
