// The Tevalo Connect client against the fake HTTPS service on 127.0.0.1, the URL
// credentials and the cloud half of the available computers, on a private keyring.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonObject>

#include "app/Cloud/TQTevaloConnectService.h"
#include "app/Cloud/TVOUrlConnection.h"
#include "app/Discovery/TVOAvailableComputersDataSource.h"
#include "app/Keychain/TVOKeychainStore.h"
#include "app/Models/TVOScreen.h"
#include "app/Utilities/TVOURLEncoding.h"
#include "logging/TLLog.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/app/CapturingLogger.h"
#include "tests/app/TevaloConnectFake.h"

namespace tevalo::test {
namespace {

using platform::Array;
using platform::Dictionary;
using platform::Error;
using platform::NotificationCenter;
using platform::UserDefaults;
using platform::Value;

constexpr char kAccount[] = "ann@example.com";
constexpr char kPassword[] = "p&ss=+word ü";
constexpr char kEncodedPassword[] = "p%26ss%3D%2Bword%20%C3%BC";

// Records the notifications of the given names.
class Notifications {
  public:
    explicit Notifications(std::vector<std::string> names) {
        for (const std::string& name : names)
            tokens_.push_back(NotificationCenter::defaultCenter().addObserver(
                name, nullptr, [this](const platform::Notification& notification) {
                    seen_.push_back(notification);
                }));
    }
    ~Notifications() {
        for (auto token : tokens_) NotificationCenter::defaultCenter().removeObserver(token);
    }
    const std::vector<platform::Notification>& seen() const { return seen_; }
    size_t count(const std::string& name) const {
        return std::count_if(seen_.begin(), seen_.end(),
                             [&](const auto& n) { return n.name == name; });
    }
    const platform::Notification* last(const std::string& name) const {
        for (auto it = seen_.rbegin(); it != seen_.rend(); ++it)
            if (it->name == name) return &*it;
        return nullptr;
    }
    bool waitFor(const std::string& name, size_t times = 1) {
        return runUntil([&] { return count(name) >= times; });
    }
    void clear() { seen_.clear(); }

  private:
    std::vector<NotificationCenter::Token> tokens_;
    std::vector<platform::Notification> seen_;
};

QJsonArray sampleComputers() {
    return QJsonArray{
        QJsonObject{{"name", "beta"},
                    {"hostname", "beta.example.net"},
                    {"port", 5901},
                    {"serverType", 1},
                    {"UUID", "B-UUID"},
                    {"lastMacAddress", dataValue("0011223344bb")}},
        QJsonObject{{"name", "Alpha"},
                    {"hostname", "alpha.example.net"},
                    {"port", 5900},
                    {"serverType", 4},
                    {"remoteHostname", "relay.example.net"},
                    {"remotePort", 443}},
    };
}

class CloudTest : public ::testing::Test {
  protected:
    // One fake service for the whole suite; each test sets its replies and reads its log.
    static void SetUpTestSuite() {
        suiteFolder_ = new TemporaryFolder;
        fake_ = new TevaloConnectFake(suiteFolder_->path());
    }
    static void TearDownTestSuite() {
        delete fake_;
        delete suiteFolder_;
    }

    void SetUp() override {
        useQtMainQueue();
        UserDefaults& defaults = UserDefaults::standard();
        for (const char* key :
             {TQTevaloConnectService::kTevaloConnectAccountKey,
              TQTevaloConnectService::kAvailableRemoteConnectionsKey,
              TQTevaloConnectService::kBaseURLKey, TQTevaloConnectService::kCAFileKey,
              TVOUrlConnection::kLastUrlConnectionUsernamesKey})
            defaults.removeObject(key);
        TVOKeychainStore::removeAllItemsForService(
            std::string(TQTevaloConnectService::kKeychainService));
        ASSERT_TRUE(fake_->running());
        fake_->clearRequests();
        fake_->setControl(QJsonObject{{"accounts", QJsonObject{{kAccount, kPassword}}},
                                      {"computers", sampleComputers()}});
        useFake(*fake_);
    }

    static std::shared_ptr<TQTevaloConnectService> service() {
        return TQTevaloConnectService::sharedService();
    }

    // Signs in for real and waits for the list.
    void signIn() {
        Notifications notes(
            {TQServiceSignedInNotification, TQServiceConnectionsUpdatedNotification});
        service()->signIn(kAccount, kPassword);
        ASSERT_TRUE(notes.waitFor(TQServiceConnectionsUpdatedNotification));
        ASSERT_EQ(notes.count(TQServiceSignedInNotification), 1u);
        fake_->clearRequests();
    }

    // Signed in as the stores see it, without asking the server.
    static void storeAccount() {
        UserDefaults::standard().setObject(TQTevaloConnectService::kTevaloConnectAccountKey,
                                           kAccount);
        ASSERT_TRUE(service()->setPassword(kPassword, kAccount));
    }

    static std::optional<std::string> storedPassword() {
        return TVOKeychainStore::stringForKey(
            kAccount, std::string(TQTevaloConnectService::kKeychainService), std::nullopt);
    }

    // Replaces the service's own reply to `path` (the other overrides stay).
    void overrideReply(const std::string& path, const QJsonObject& reply) {
        overrides_[QString::fromStdString(path)] = reply;
        fake_->setControl(QJsonObject{{"accounts", QJsonObject{{kAccount, kPassword}}},
                                      {"computers", sampleComputers()},
                                      {"override", overrides_}});
    }

    struct Fetch {
        bool done = false;
        bool success = false;
        Error error;
    };
    Fetch fetch() {
        Fetch result;
        service()->fetchAvailableRemoteConnections([&](bool success, const Error& error) {
            result.done = true;
            result.success = success;
            result.error = error;
        });
        EXPECT_TRUE(runUntil([&] { return result.done; }));
        return result;
    }

    struct Share {
        bool done = false;
        std::optional<Dictionary> entry;
        std::optional<Error> error;
    };
    Share share(const std::string& link) {
        Share result;
        service()->sharedRemoteConnection(
            link, [&](const std::optional<Dictionary>& entry, const std::optional<Error>& error) {
                result.done = true;
                result.entry = entry;
                result.error = error;
            });
        EXPECT_TRUE(runUntil([&] { return result.done; }));
        return result;
    }

    // Signed out, a sign-in answered with `reply` fails with `code`.
    void signInFailsWith(const QJsonObject& reply, int64_t code) {
        service()->signOut();
        overrideReply("/app/3.6/user/authenticate.php",
                      QJsonObject{{"kind", "plist"}, {"value", reply}});
        Notifications notes({TQServiceSignInFailedNotification, TQServiceSignedInNotification});
        service()->signIn(kAccount, kPassword);
        ASSERT_TRUE(notes.waitFor(TQServiceSignInFailedNotification));
        EXPECT_EQ(notes.count(TQServiceSignedInNotification), 0u);
        EXPECT_EQ(
            notes.last(TQServiceSignInFailedNotification)->userInfo["errorCode"].integerValue(),
            code);
    }

    static inline TemporaryFolder* suiteFolder_ = nullptr;
    static inline TevaloConnectFake* fake_ = nullptr;
    TemporaryFolder folder_;
    QJsonObject overrides_;
};

TEST(URLEncoding, EncodesEveryByteOutsideTheUnreservedSet) {
    const std::pair<std::string, std::string> cases[] = {
        {kPassword, kEncodedPassword},        {"AZaz09-._~", "AZaz09-._~"},
        {"a/b?c#d%e", "a%2Fb%3Fc%23d%25e"},   {"", ""},
        {std::string("\0\xff", 2), "%00%FF"},
    };
    for (const auto& [text, encoded] : cases) EXPECT_EQ(TVOURLEncodedString(text), encoded) << text;
    EXPECT_EQ(TVOURLEncodedForm({{"email", "a@b"}, {"gone", std::nullopt}, {"p w", "x&y"}}),
              "email=a%40b&p%20w=x%26y");
}

TEST_F(CloudTest, SignInStoresTheAccountAndFetchesTheList) {
    Notifications notes({TQServiceSignedInNotification, TQServiceSignInFailedNotification,
                         TQServiceConnectionsUpdatedNotification});
    EXPECT_FALSE(service()->signedIn());
    service()->signIn(kAccount, kPassword);
    ASSERT_TRUE(notes.waitFor(TQServiceConnectionsUpdatedNotification));

    ASSERT_EQ(notes.count(TQServiceSignedInNotification), 1u);
    EXPECT_EQ(notes.count(TQServiceSignInFailedNotification), 0u);
    const Value& info = notes.last(TQServiceSignedInNotification)->userInfo;
    EXPECT_EQ(info["tevaloID"].stringValue(), kAccount);
    EXPECT_EQ(info["errorCode"].integerValue(), 21);
    EXPECT_EQ(UserDefaults::standard().string(TQTevaloConnectService::kTevaloConnectAccountKey),
              kAccount);
    EXPECT_EQ(storedPassword(), kPassword);
    EXPECT_TRUE(service()->signedIn());
    EXPECT_TRUE(service()->isSignedIn());
    EXPECT_EQ(
        notes.last(TQServiceConnectionsUpdatedNotification)->userInfo["tevaloID"].stringValue(),
        kAccount);
    const std::optional<Array> list = service()->availableRemoteConnections();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0]["name"].stringValue(), "beta");
    EXPECT_EQ((*list)[0]["lastMacAddress"].asData(),
              (platform::Data{0x00, 0x11, 0x22, 0x33, 0x44, 0xbb}));

    // The password reaches the server intact, in the form body and in the query.
    const std::vector<QJsonObject> requests = fake_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["method"].toString(), "POST");
    EXPECT_EQ(requests[0]["path"].toString(), "/app/3.6/user/authenticate.php");
    EXPECT_EQ(requests[0]["contentType"].toString(), "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[0]["form"].toObject()["email"].toString().toStdString(), kAccount);
    EXPECT_EQ(requests[0]["form"].toObject()["password"].toString().toStdString(), kPassword);
    EXPECT_NE(requests[0]["rawBody"].toString().toStdString().find(std::string("password=") +
                                                                   kEncodedPassword),
              std::string::npos);
    EXPECT_EQ(requests[1]["method"].toString(), "GET");
    EXPECT_EQ(requests[1]["path"].toString(), "/app/3.6/computer/get_info.php");
    EXPECT_EQ(requests[1]["query"].toObject()["TevaloID"].toString().toStdString(), kAccount);
    EXPECT_EQ(requests[1]["query"].toObject()["Password"].toString().toStdString(), kPassword);
    EXPECT_NE(requests[1]["rawQuery"].toString().toStdString().find(std::string("Password=") +
                                                                    kEncodedPassword),
              std::string::npos);
}

TEST_F(CloudTest, RefusedSignInPostsTheStatusAndStoresNothing) {
    Notifications notes({TQServiceSignedInNotification, TQServiceSignInFailedNotification});
    service()->signIn(kAccount, "wrong");
    ASSERT_TRUE(notes.waitFor(TQServiceSignInFailedNotification));
    EXPECT_EQ(notes.count(TQServiceSignedInNotification), 0u);
    const Value& info = notes.last(TQServiceSignInFailedNotification)->userInfo;
    EXPECT_EQ(info["tevaloID"].stringValue(), kAccount);
    EXPECT_EQ(info["errorCode"].integerValue(), 20);
    EXPECT_TRUE(
        UserDefaults::standard().object(TQTevaloConnectService::kTevaloConnectAccountKey).isNull());
    EXPECT_FALSE(storedPassword());
    EXPECT_FALSE(service()->signedIn());
    EXPECT_EQ(fake_->requests().size(), 1u);
}

TEST_F(CloudTest, SignInWhileSignedInSendsNoSignIn) {
    signIn();
    Notifications notes({TQServiceSignedInNotification, TQServiceConnectionsUpdatedNotification});
    service()->signIn("someone.else@example.com", "anything");
    // At once, with the ID given, even though another account is stored.
    ASSERT_EQ(notes.count(TQServiceSignedInNotification), 1u);
    EXPECT_EQ(notes.last(TQServiceSignedInNotification)->userInfo["tevaloID"].stringValue(),
              "someone.else@example.com");
    EXPECT_EQ(notes.last(TQServiceSignedInNotification)->userInfo["errorCode"].integerValue(), 21);
    ASSERT_TRUE(notes.waitFor(TQServiceConnectionsUpdatedNotification));
    for (const QJsonObject& request : fake_->requests())
        EXPECT_NE(request["path"].toString(), "/app/3.6/user/authenticate.php");
    EXPECT_EQ(UserDefaults::standard().string(TQTevaloConnectService::kTevaloConnectAccountKey),
              kAccount);
}

TEST_F(CloudTest, UntrustedCertificateFailsTheSignIn) {
    // A server whose certificate the configured authority did not sign.
    TevaloConnectFake stranger(folder_.path(), "stranger");
    ASSERT_TRUE(stranger.running());
    stranger.setControl(QJsonObject{{"accounts", QJsonObject{{kAccount, kPassword}}}});
    UserDefaults::standard().setObject(TQTevaloConnectService::kBaseURLKey, stranger.baseURL());

    Notifications notes({TQServiceSignedInNotification, TQServiceSignInFailedNotification});
    service()->signIn(kAccount, kPassword);
    ASSERT_TRUE(notes.waitFor(TQServiceSignInFailedNotification));
    EXPECT_EQ(notes.count(TQServiceSignedInNotification), 0u);
    EXPECT_EQ(notes.last(TQServiceSignInFailedNotification)->userInfo["errorCode"].integerValue(),
              -1202);
    EXPECT_TRUE(stranger.requests().empty());
    EXPECT_FALSE(storedPassword());

    // The same server is fine once its own certificate is the authority.
    UserDefaults::standard().setObject(TQTevaloConnectService::kCAFileKey,
                                       stranger.certificateFile());
    Notifications list({TQServiceConnectionsUpdatedNotification});
    service()->signIn(kAccount, kPassword);
    ASSERT_TRUE(notes.waitFor(TQServiceSignedInNotification));
    ASSERT_TRUE(list.waitFor(TQServiceConnectionsUpdatedNotification));
}

TEST_F(CloudTest, OnlyHttpsIsSpokenAndAServiceWithoutPathGetsTheServicePath) {
    Notifications notes({TQServiceSignedInNotification, TQServiceSignInFailedNotification});
    UserDefaults::standard().setObject(TQTevaloConnectService::kBaseURLKey,
                                       "http://127.0.0.1:" + std::to_string(fake_->port()));
    service()->signIn(kAccount, kPassword);
    ASSERT_TRUE(notes.waitFor(TQServiceSignInFailedNotification));
    EXPECT_EQ(notes.last(TQServiceSignInFailedNotification)->userInfo["errorCode"].integerValue(),
              -1022);
    EXPECT_TRUE(fake_->requests().empty());

    UserDefaults::standard().setObject(TQTevaloConnectService::kBaseURLKey,
                                       "https://127.0.0.1:" + std::to_string(fake_->port()) + "/");
    EXPECT_EQ(TQTevaloConnectService::baseURL(),
              "https://127.0.0.1:" + std::to_string(fake_->port()) + "/app/3.6");
    Notifications list({TQServiceConnectionsUpdatedNotification});
    service()->signIn(kAccount, kPassword);
    ASSERT_TRUE(notes.waitFor(TQServiceSignedInNotification));
    ASSERT_TRUE(list.waitFor(TQServiceConnectionsUpdatedNotification));
}

// A sign-in the server accepted is no sign-in when the keyring will not keep the password.
TEST_F(CloudTest, KeyringThatWillNotStoreThePasswordFailsTheSignIn) {
    CountingKeyringScope keyring;
    keyring->failWrites = true;
    Notifications notes({TQServiceSignedInNotification, TQServiceSignInFailedNotification});
    service()->signIn(kAccount, kPassword);
    ASSERT_TRUE(notes.waitFor(TQServiceSignInFailedNotification));
    runFor(std::chrono::milliseconds(200));
    EXPECT_EQ(notes.count(TQServiceSignedInNotification), 0u);
    EXPECT_EQ(notes.last(TQServiceSignInFailedNotification)->userInfo["errorCode"].integerValue(),
              kTVOKeyringInternalError);
    EXPECT_TRUE(
        UserDefaults::standard().object(TQTevaloConnectService::kTevaloConnectAccountKey).isNull());
    EXPECT_FALSE(service()->signedIn());
    EXPECT_EQ(fake_->requests().size(), 1u);  // no list fetched for an account not kept
}

TEST_F(CloudTest, NoServerMeansAFailedSignInAndAFailedFetch) {
    // A port nobody listens on.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(probe);
    UserDefaults::standard().setObject(
        TQTevaloConnectService::kBaseURLKey,
        "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/app/3.6");

    Notifications notes({TQServiceSignInFailedNotification});
    service()->signIn(kAccount, kPassword);
    ASSERT_TRUE(notes.waitFor(TQServiceSignInFailedNotification));
    EXPECT_EQ(notes.last(TQServiceSignInFailedNotification)->userInfo["errorCode"].integerValue(),
              -1004);

    storeAccount();
    UserDefaults::standard().setObject(TQTevaloConnectService::kAvailableRemoteConnectionsKey,
                                       Value(Array{Value(Dictionary{{"name", "kept"}})}));
    const Fetch result = fetch();
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error.domain(), NSURLErrorDomain);
    EXPECT_EQ(service()->availableRemoteConnections()->size(), 1u);
}

TEST_F(CloudTest, TheListIsCachedAndServedByTheLookups) {
    signIn();
    const auto service = CloudTest::service();
    EXPECT_EQ(Value(*service->remoteInfoForUUID("B-UUID"))["name"].stringValue(), "beta");
    EXPECT_EQ(Value(*service->remoteInfoForMacAddress({0x00, 0x11, 0x22, 0x33, 0x44, 0xbb}))["name"]
                  .stringValue(),
              "beta");
    EXPECT_EQ(Value(*service->remoteInfoForHostname("alpha.example.net"))["name"].stringValue(),
              "Alpha");
    EXPECT_FALSE(service->remoteInfoForUUID(""));
    EXPECT_FALSE(service->remoteInfoForHostname("nowhere"));
    EXPECT_FALSE(service->remoteInfoForMacAddress({}));

    // A saved screen: by UUID first, then MAC, then host name, and only of its own kind.
    auto screen = TVOScreen::newScreen();
    screen->settings()["UUID"] = "B-UUID";
    screen->settings()["serverType"] = 1;
    EXPECT_EQ(Value(*service->remoteInfoForScreen(*screen))["name"].stringValue(), "beta");
    screen->settings()["serverType"] = 4;
    EXPECT_FALSE(service->remoteInfoForScreen(*screen));
    screen->settings().erase("UUID");
    screen->settings()["hostname"] = "alpha.example.net";
    EXPECT_EQ(Value(*service->remoteInfoForScreen(*screen))["name"].stringValue(), "Alpha");
    screen->settings()["createdFromURLSchemeKey"] = "vnc://alpha.example.net";
    EXPECT_FALSE(service->remoteInfoForScreen(*screen));
    auto linux = TVOScreen::newScreen();
    linux->settings()["hostname"] = "alpha.example.net";
    linux->settings()["serverType"] = 3;
    EXPECT_FALSE(service->remoteInfoForScreen(*linux));

    // Signing out keeps the ID and the cache for the lookups, not for the list.
    Notifications notes({TQServiceSignedOutNotification});
    service->signOut();
    ASSERT_EQ(notes.count(TQServiceSignedOutNotification), 1u);
    EXPECT_EQ(notes.last(TQServiceSignedOutNotification)->userInfo["tevaloID"].stringValue(),
              kAccount);
    EXPECT_FALSE(service->signedIn());
    EXPECT_FALSE(service->availableRemoteConnections());
    EXPECT_EQ(service->username(), kAccount);
    EXPECT_TRUE(service->remoteInfoForUUID("B-UUID"));

    // Signed out, a fetch does nothing at all.
    bool called = false;
    service->fetchAvailableRemoteConnections([&](bool, const Error&) { called = true; });
    runFor(std::chrono::milliseconds(300));
    EXPECT_FALSE(called);
    EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(CloudTest, AReplyWithoutAListRemovesTheCacheAndStillTells) {
    signIn();
    overrideReply("/app/3.6/computer/get_info.php",
                  QJsonObject{{"kind", "plist"}, {"value", QJsonObject{{"StatusCode", 0}}}});
    Notifications notes({TQServiceConnectionsUpdatedNotification});
    const Fetch result = fetch();
    EXPECT_TRUE(result.success);
    EXPECT_EQ(notes.count(TQServiceConnectionsUpdatedNotification), 1u);
    EXPECT_FALSE(service()->availableRemoteConnections());
}

// A fetch asks with the password that made it signed in: a keyring that stops answering
// right after that read must not turn it into a request without one, whose refusal would
// clear the list the user sees.
TEST_F(CloudTest, AFetchSendsThePasswordItFoundSignedInWith) {
    signIn();
    CountingKeyringScope keyring;
    keyring->searchesAnswered = 1;
    const Fetch result = fetch();
    EXPECT_TRUE(result.success);
    ASSERT_EQ(fake_->requests().size(), 1u);
    EXPECT_EQ(fake_->requests()[0]["query"].toObject()["Password"].toString().toStdString(),
              kPassword);
    keyring->searchesAnswered = -1;
    ASSERT_TRUE(service()->availableRemoteConnections());
    EXPECT_EQ(service()->availableRemoteConnections()->size(), 2u);
}

TEST_F(CloudTest, TheHttpStatusIsNotExamined) {
    overrideReply(
        "/app/3.6/user/authenticate.php",
        QJsonObject{
            {"kind", "plist"}, {"status", 500}, {"value", QJsonObject{{"StatusCode", 21}}}});
    Notifications notes({TQServiceSignedInNotification, TQServiceConnectionsUpdatedNotification});
    service()->signIn(kAccount, kPassword);
    ASSERT_TRUE(notes.waitFor(TQServiceSignedInNotification));
    ASSERT_TRUE(notes.waitFor(TQServiceConnectionsUpdatedNotification));
}

// Every malformed reply ends in the error path of each request, and changes nothing.
TEST_F(CloudTest, MalformedRepliesEndInTheErrorPath) {
    const size_t tooLarge = TQTevaloConnectService::kMaximumReplySize + 1;
    const std::pair<const char*, QJsonObject> replies[] = {
        {"not a plist", {{"kind", "raw"}, {"body", "<html><body>Server error</body></html>"}}},
        {"root an array", {{"kind", "plist"}, {"value", QJsonArray{1, 2}}}},
        {"empty", {{"kind", "empty"}}},
        {"truncated binary", {{"kind", "truncated"}}},
        {"reset", {{"kind", "reset"}}},
        {"oversized", {{"kind", "oversized"}, {"size", static_cast<qint64>(tooLarge)}}},
        {"oversized, no length", {{"kind", "endless"}, {"size", static_cast<qint64>(tooLarge)}}},
    };
    storeAccount();
    const Value cached(Array{Value(Dictionary{{"name", "kept"}})});
    for (const auto& [name, reply] : replies) {
        SCOPED_TRACE(name);
        for (const char* path : {"/app/3.6/user/authenticate.php", "/app/3.6/computer/get_info.php",
                                 "/app/3.6/sharing/get.php"})
            overrideReply(path, reply);
        UserDefaults::standard().setObject(TQTevaloConnectService::kAvailableRemoteConnectionsKey,
                                           cached);
        Notifications notes({TQServiceSignInFailedNotification, TQServiceSignedInNotification,
                             TQServiceConnectionsUpdatedNotification});

        // Signed in: the list cannot be read, the cache stays, nobody is told.
        const Fetch result = fetch();
        EXPECT_FALSE(result.success);
        EXPECT_FALSE(result.error.isEmpty());
        EXPECT_EQ(
            UserDefaults::standard().object(TQTevaloConnectService::kAvailableRemoteConnectionsKey),
            cached);

        const Share link = share("anything");
        EXPECT_FALSE(link.entry);
        ASSERT_TRUE(link.error);
        EXPECT_EQ(link.error->domain(), TQErrorDomain);
        EXPECT_EQ(link.error->code(), 0);

        // Signed out: the sign-in fails.
        TVOKeychainStore::removeItemForKey(
            kAccount, std::string(TQTevaloConnectService::kKeychainService), std::nullopt);
        service()->signIn(kAccount, kPassword);
        EXPECT_TRUE(notes.waitFor(TQServiceSignInFailedNotification));
        EXPECT_EQ(notes.count(TQServiceSignedInNotification), 0u);
        EXPECT_EQ(notes.count(TQServiceConnectionsUpdatedNotification), 0u);
        ASSERT_TRUE(service()->setPassword(kPassword, kAccount));
    }
}

TEST_F(CloudTest, WrongTypedValuesReadAsEmpty) {
    signIn();
    overrideReply(
        "/app/3.6/computer/get_info.php",
        QJsonObject{
            {"kind", "plist"},
            {"value", QJsonObject{{"computers", QJsonArray{"text", 5, QJsonObject{{"name", 7}},
                                                           QJsonArray{}}}}}});
    ASSERT_TRUE(fetch().success);
    const std::optional<Array> list = service()->availableRemoteConnections();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);  // the one dictionary
    EXPECT_FALSE(service()->remoteInfoForHostname("7"));

    overrideReply("/app/3.6/computer/get_info.php",
                  QJsonObject{{"kind", "plist"}, {"value", QJsonObject{{"computers", "none"}}}});
    ASSERT_TRUE(fetch().success);
    EXPECT_FALSE(service()->availableRemoteConnections());

    overrideReply("/app/3.6/sharing/get.php",
                  QJsonObject{{"kind", "plist"},
                              {"value", QJsonObject{{"StatusCode", QJsonArray{1}},
                                                    {"computer", "not a computer"}}}});
    const Share link = share("x");
    ASSERT_TRUE(link.entry);
    EXPECT_TRUE(link.entry->empty());

    signInFailsWith(QJsonObject{{"StatusCode", QJsonObject{{"a", 21}}}}, 0);
    signInFailsWith(QJsonObject{{"StatusCode", "20"}}, 20);
}

TEST_F(CloudTest, SharedLinksResolve) {
    fake_->setControl(QJsonObject{
        {"links", QJsonObject{{"good-link", QJsonObject{{"name", "Shared"}, {"port", 5905}}}}}});
    const Share good = share("good-link");
    ASSERT_TRUE(good.entry);
    EXPECT_FALSE(good.error);
    EXPECT_EQ(Value(*good.entry)["name"].stringValue(), "Shared");
    EXPECT_EQ(fake_->requests().back()["form"].toObject()["link"].toString(), "good-link");

    const Share bad = share("bad link&x=1");
    EXPECT_FALSE(bad.entry);
    ASSERT_TRUE(bad.error);
    EXPECT_EQ(bad.error->domain(), TQErrorDomain);
    EXPECT_EQ(bad.error->code(), 404);
    EXPECT_EQ(bad.error->userInfo()["StatusCode"].integerValue(), 404);
    EXPECT_EQ(fake_->requests().back()["form"].toObject()["link"].toString(), "bad link&x=1");
}

TEST_F(CloudTest, ThePasswordIsNeverLogged) {
    auto logger = std::make_shared<tevalo::test::CapturingLogger>();
    logging::TLLog::addLogger(logger);
    Notifications notes({TQServiceSignInFailedNotification});
    service()->signIn(kAccount, "wrong p&ss");
    ASSERT_TRUE(notes.waitFor(TQServiceSignInFailedNotification));
    signIn();
    overrideReply("/app/3.6/computer/get_info.php",
                  QJsonObject{{"kind", "plist"}, {"status", 404}, {"value", QJsonArray{}}});
    fetch();
    logging::TLLog::flushLog();
    logging::TLLog::removeLogger(logger);
    const std::vector<std::string> lines = logger->lines();
    EXPECT_FALSE(lines.empty());
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
        EXPECT_EQ(line.find(kEncodedPassword), std::string::npos) << line;
        EXPECT_EQ(line.find("wrong"), std::string::npos) << line;
    }
}

// The cloud half of the available computers: sorted by name, gone after sign-out.
class NoBonjour : public TVOBonjourServiceBrowser {
  public:
    void searchForServicesOfType(const std::string&, const std::string&) override {}
    void stop() override {}
    void resolve(const std::shared_ptr<TVOBonjourService>&, std::chrono::milliseconds) override {}
    void stopResolving(const std::shared_ptr<TVOBonjourService>&) override {}
    void startMonitoring(const std::shared_ptr<TVOBonjourService>&) override {}
    void stopMonitoring(const std::shared_ptr<TVOBonjourService>&) override {}
};

TEST_F(CloudTest, AvailableComputersFollowTheAccount) {
    auto dataSource = TVOAvailableComputersDataSource::create(
        TVOServiceBrowser::create(std::make_shared<NoBonjour>()));
    Notifications notes({kTVOAvailableComputersUpdatedNotification});
    EXPECT_TRUE(dataSource->tevaloConnectItems().empty());
    signIn();
    EXPECT_GE(notes.count(kTVOAvailableComputersUpdatedNotification), 2u);  // signed in, list
    const auto items = dataSource->tevaloConnectItems();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]->name(), "Alpha");
    EXPECT_EQ(items[1]->name(), "beta");
    EXPECT_TRUE(items[0]->isRemote());
    EXPECT_EQ(items[0]->hostName(), "alpha.example.net");
    EXPECT_EQ(items[0]->port(), 5900);
    EXPECT_EQ(items[0]->remoteHostName(), "relay.example.net");
    EXPECT_EQ(items[0]->remotePort(), 443);
    EXPECT_EQ(items[1]->remoteHostName(), "");
    EXPECT_EQ(items[1]->remotePort(), 0);
    EXPECT_TRUE(items[0]->tevaloConnectImage());
    EXPECT_EQ(items[0]->uniqueIdentifier(), items[0]->uniqueIdentifier());
    EXPECT_NE(items[0]->uniqueIdentifier(), items[1]->uniqueIdentifier());

    notes.clear();
    service()->signOut();
    EXPECT_EQ(notes.count(kTVOAvailableComputersUpdatedNotification), 1u);
    EXPECT_TRUE(dataSource->tevaloConnectItems().empty());
}

TEST_F(CloudTest, UrlConnectionsKeepNamesAndPasswordsPerUrl) {
    const std::string office = "vnc://office.example.net:5901";
    EXPECT_EQ(TVOUrlConnection::usernameForUrl(office), "");
    TVOUrlConnection::setUsername("ann", office);
    TVOUrlConnection::setPassword("secret-1", office, "ann");
    EXPECT_EQ(TVOUrlConnection::usernameForUrl(office), "ann");
    EXPECT_EQ(TVOUrlConnection::passwordForUrl(office, "ann"), "secret-1");
    EXPECT_EQ(TVOUrlConnection::count(), 1u);
    TVOUrlConnection::setPassword("", office, "ann");
    EXPECT_FALSE(TVOUrlConnection::passwordForUrl(office, "ann"));

    for (int i = 2; i <= 3; ++i) {
        const std::string url = "vnc://host" + std::to_string(i);
        TVOUrlConnection::setUsername("user" + std::to_string(i), url);
        TVOUrlConnection::setPassword("pw" + std::to_string(i), url, "user" + std::to_string(i));
    }
    TVOUrlConnection::setPassword("secret-1", office, "ann");
    EXPECT_EQ(TVOUrlConnection::count(), 3u);
    TVOUrlConnection::setUsername("", "vnc://host2");  // only that entry goes
    EXPECT_EQ(TVOUrlConnection::count(), 2u);
    EXPECT_EQ(TVOUrlConnection::usernameForUrl("vnc://host3"), "user3");
    TVOUrlConnection::setUsername("user2", "vnc://host2");

    TVOUrlConnection::reset();
    EXPECT_EQ(TVOUrlConnection::count(), 0u);
    EXPECT_FALSE(TVOUrlConnection::passwordForUrl(office, "ann"));
    EXPECT_FALSE(TVOUrlConnection::passwordForUrl("vnc://host2", "user2"));
    EXPECT_FALSE(TVOUrlConnection::passwordForUrl("vnc://host3", "user3"));
    TVOUrlConnection::setUsername("x", std::nullopt);
    EXPECT_EQ(TVOUrlConnection::count(), 0u);
}

// A password in the URL never becomes a defaults key or a keyring service name.
TEST_F(CloudTest, UrlPasswordsStayOutOfKeysAndServiceNames) {
    const std::pair<std::string, std::string> cases[] = {
        {"vnc://ann:hunter2@office:5901", "vnc://ann@office:5901"},
        {"vnc://office?password=hunter2&name=Desk", "vnc://office?name=Desk"},
        {"ssh://ann:hunter2@gw?PassWord=hunter2", "ssh://ann@gw"},
        {"vnc://ann@[fe80::1]:5900", "vnc://ann@[fe80::1]:5900"},
        {"vnc://office:5900", "vnc://office:5900"},
        {"office.local", "office.local"},
    };
    for (const auto& [url, key] : cases) EXPECT_EQ(TVOUrlConnection::urlWithoutPassword(url), key);

    const std::string url = "vnc://ann:hunter2@office:5901?password=hunter2";
    TVOUrlConnection::setUsername("ann", url);
    TVOUrlConnection::setPassword("typed", url, "ann");
    EXPECT_EQ(TVOUrlConnection::usernameForUrl(url), "ann");
    EXPECT_EQ(TVOUrlConnection::passwordForUrl(url, "ann"), "typed");
    EXPECT_EQ(
        TVOKeychainStore::stringForKey("ann", std::string("vnc://ann@office:5901"), std::nullopt),
        "typed");
    UserDefaults::standard().synchronize();
    EXPECT_EQ(readText(UserDefaults::standard().path()).find("hunter2"), std::string::npos);
    for (const Value& item :
         TVOKeychainStore::allItemsWithItemClass(TVOKeychainStoreItemClassGenericPassword))
        EXPECT_EQ(item.description().find("hunter2"), std::string::npos);
    TVOUrlConnection::reset();
}

}  // namespace
}  // namespace tevalo::test
