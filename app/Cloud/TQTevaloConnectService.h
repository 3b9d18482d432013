// The process-wide client of Tevalo Connect, the cloud service that lists the computers of
// the user's account and resolves shared links. It signs the user in and out (the account
// ID in the user defaults, its password in the keyring), fetches the account's computer
// list and caches it in the user defaults, answers which cached entry belongs to a saved
// screen, and tells the rest of the application about every change by notification.
//
// The service speaks HTTPS only, through Qt Network: the main thread must run a Qt event
// loop that also drives the main queue (platform/qt's QtDispatcher). Where it is and which
// certificate authority vouches for it come from the user defaults (keys below); without a
// CA file the system's authorities are trusted. Certificate checks are never skipped.
// Replies are property lists (XML or binary) of at most kMaximumReplySize bytes.
//
// Main thread only: requests start there, completions run on the main queue and every
// notification is posted there. The account password never appears in a log line or in an
// error's text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/Utilities/TVOURLEncoding.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/values/Error.h"
#include "platform/values/Value.h"

class QNetworkAccessManager;
class TVOScreen;

inline constexpr char TQServiceSignedInNotification[] = "TQServiceSignedInNotification";
inline constexpr char TQServiceSignInFailedNotification[] = "TQServiceSignInFailedNotification";
inline constexpr char TQServiceSignedOutNotification[] = "TQServiceSignedOutNotification";
inline constexpr char TQServiceConnectionsUpdatedNotification[] =
    "TQServiceConnectionsUpdatedNotification";

// Errors of sharedRemoteConnection: code = the reply's "StatusCode" (0 without a usable
// reply), user info = the reply dictionary.
inline constexpr char TQErrorDomain[] = "TQErrorDomain";
// Transport failures carry the URL-loading codes a Mac client would see (-1001 timed out,
// -1004 cannot connect, -1202 untrusted certificate, …).
inline constexpr char NSURLErrorDomain[] = "NSURLErrorDomain";

class TQTevaloConnectService : public std::enable_shared_from_this<TQTevaloConnectService> {
  public:
    // Persistent state.
    static constexpr char kTevaloConnectAccountKey[] = "kTevaloConnectAccount";
    static constexpr char kAvailableRemoteConnectionsKey[] = "kAvailableRemoteConnectionsKey";
    static constexpr char kKeychainService[] = "Tevalo Connect Account Keychain";

    // Configuration (user defaults). The base URL is "https://<host>[:port]/app/3.6"; a URL
    // without a path gets "/app/3.6". The CA file is a PEM file of the authorities to trust
    // instead of the system's. The account site serves "/en/forgot.html" and
    // "/en/create.html".
    static constexpr char kBaseURLKey[] = "tevaloConnectBaseURL";
    static constexpr char kCAFileKey[] = "tevaloConnectCAFile";
    static constexpr char kAccountSiteKey[] = "tevaloConnectAccountSiteURL";
    static constexpr char kDefaultBaseURL[] = "https://connect.brevant.com/app/3.6";
    static constexpr char kDefaultAccountSite[] = "https://connect.brevant.com";
    static constexpr char kServicePath[] = "/app/3.6";

    // "StatusCode" of a successful sign-in, also the "errorCode" of the signed-in
    // notification.
    static constexpr int64_t kStatusSignedIn = 21;
    static constexpr size_t kMaximumReplySize = 4u << 20;
    static constexpr int kRequestTimeoutMilliseconds = 60000;

    using FetchCompletion = std::function<void(bool success, const platform::Error& error)>;
    using SharedConnectionCompletion =
        std::function<void(const std::optional<platform::Dictionary>& entry,
                           const std::optional<platform::Error>& error)>;
    // The reply dictionary, or nothing (no reply, or one that is not a property-list
    // dictionary); the error when the request failed without a reply.
    using RequestCompletion = std::function<void(const std::optional<platform::Dictionary>& reply,
                                                 const std::optional<platform::Error>& error)>;

    struct Request {
        std::string method;  // "GET" (fields in the query) or "POST" (fields in the body)
        std::string path;    // below the base URL, e.g. "/user/authenticate.php"
        TVOFormFields fields;
    };

    // The one client, made on first call; never destroyed. A client that starts signed in
    // fetches the list at once and again whenever the application becomes active.
    static std::shared_ptr<TQTevaloConnectService> sharedService();

    TQTevaloConnectService(const TQTevaloConnectService&) = delete;
    TQTevaloConnectService& operator=(const TQTevaloConnectService&) = delete;

    // Account.

    // A stored, non-empty account ID with a non-empty password in the keyring (read on
    // every call); records the answer.
    bool signedIn();
    // The answer of the last signedIn() or sign-in.
    bool isSignedIn() const { return isSignedIn_; }
    // The stored account ID ("kTevaloConnectAccount"); nothing when absent or not text.
    std::optional<std::string> username() const;
    // The keyring's password for the stored account ID.
    std::optional<std::string> password() const;
    // Stores `password` in the account's keyring item; false with `error` when the keyring
    // refused.
    bool setPassword(const std::string& password, const std::string& user,
                     platform::Error* error = nullptr);

    // Signs in; the outcome arrives only as TQServiceSignedInNotification or
    // TQServiceSignInFailedNotification ("tevaloID", "errorCode"). While signed in nothing
    // is sent: the signed-in notification comes at once and the list is fetched again. A
    // password the keyring will not keep fails the sign-in ("errorCode" = the keyring's
    // status) and stores nothing.
    void signIn(const std::string& tevaloID, const std::string& password);
    // Deletes the account's password (the ID and the cached list stay) and posts
    // TQServiceSignedOutNotification.
    void signOut();

    // Fetches the computer list: nothing at all (no completion either) when signed out.
    // A reply is cached ("computers" entries that are dictionaries; a reply without a list
    // removes the cache) and TQServiceConnectionsUpdatedNotification posted; then the
    // completion runs: YES when the server answered with a property-list dictionary, NO
    // with the error otherwise (the cache is then left alone).
    void fetchAvailableRemoteConnections(FetchCompletion completion = nullptr);
    // The cached list while signed in, else nothing.
    std::optional<platform::Array> availableRemoteConnections();

    // The cached entry of a saved screen (by "UUID", else "lastMacAddress", else
    // "hostname"), when its "serverType" matches; never for a screen made from a URL or of
    // server type 3. The lookups below read the cache whether or not the user is signed
    // in; an empty argument finds nothing.
    std::optional<platform::Dictionary> remoteInfoForScreen(const TVOScreen& screen) const;
    std::optional<platform::Dictionary> remoteInfoForUUID(const std::string& uuid) const;
    std::optional<platform::Dictionary> remoteInfoForMacAddress(const platform::Data& mac) const;
    std::optional<platform::Dictionary> remoteInfoForHostname(const std::string& hostname) const;

    // Resolves a shared link into a computer entry, or an error in TQErrorDomain.
    void sharedRemoteConnection(const std::string& link, SharedConnectionCompletion completion);

    // Configuration as it stands in the user defaults.
    static std::string baseURL();
    static std::optional<std::string> caFile();
    static std::string accountSiteURL();
    static std::string forgotPasswordURL() { return accountSiteURL() + "/en/forgot.html"; }
    static std::string createAccountURL() { return accountSiteURL() + "/en/create.html"; }

    // Sends `request` to the service; `completion` runs exactly once, later, on the main
    // queue.
    void sendRequest(const Request& request, RequestCompletion completion);
    // Requests sent whose completion has not run yet (a reply that has finished still
    // counts until its completion, posted to the main queue, is done).
    size_t requestsInFlight() const;
    // Ends every request in flight: each completion reports the cancel (NSURLErrorDomain
    // -999 cancelled, as a Mac client would see it).
    void cancelRequests();

  private:
    TQTevaloConnectService();
    void start();

    // signedIn(), answering the password read for it (nothing when signed out).
    std::optional<std::string> signedInPassword();
    void postSignedIn(const std::string& tevaloID) const;
    void postSignInFailed(const std::string& tevaloID, int64_t errorCode) const;
    void didSignIn(const std::string& tevaloID, const std::string& password,
                   const std::optional<platform::Dictionary>& reply,
                   const std::optional<platform::Error>& error);
    std::optional<platform::Dictionary> firstCachedEntry(const std::string& key,
                                                         const platform::Value& value) const;
    // Network access, made on first use on the main thread.
    QNetworkAccessManager& network();

    bool isSignedIn_ = false;
    std::optional<std::string> cachedUsername_;
    platform::NotificationCenter::Token activationObserver_ = 0;
    std::unique_ptr<QNetworkAccessManager> network_;
    std::shared_ptr<size_t> unansweredRequests_ = std::make_shared<size_t>(0);
    std::string networkConfiguration_;  // what network_'s open connections were made with
};
