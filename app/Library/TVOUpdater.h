// The application's update check, behind a small port. A user-started check fetches a
// small JSON feed ({"version": "3.7.1", "url": "https://…"}) and tells the user whether a
// newer version is out, offering its download page. With the system profile on, the
// request carries the application's version, the operating system and the processor
// architecture as query items, nothing else.
//
// Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/Shell/TVOPresenter.h"

class QNetworkAccessManager;
class TVOUpdater;

class TVOUpdaterDelegate {
  public:
    virtual ~TVOUpdaterDelegate() = default;
    virtual void updaterDidNotFindUpdate(TVOUpdater& updater) { (void)updater; }
};

class TVOUpdater {
  public:
    // The user default naming the feed, and the feed used without it.
    static constexpr char kFeedURLKey[] = "updateFeedURL";
    static constexpr char kDefaultFeedURL[] = "https://www.brevant.com/tevalo/update.json";
    static constexpr size_t kMaximumFeedSize = 64 * 1024;

    // How the check talks to the user (the library window sets them); tests answer
    // without windows.
    struct Hooks {
        std::function<void(const TVOAlertSpec&, std::function<void(int)>)> showAlert;
        std::function<void(const std::string& url)> openURL;
        std::string currentVersion;  // empty: the application's version
    };

    TVOUpdater();
    explicit TVOUpdater(Hooks hooks);
    virtual ~TVOUpdater();
    TVOUpdater(const TVOUpdater&) = delete;
    TVOUpdater& operator=(const TVOUpdater&) = delete;

    // The process-wide updater.
    static TVOUpdater& sharedUpdater();

    void setHooks(Hooks hooks) { hooks_ = std::move(hooks); }
    void setDelegate(TVOUpdaterDelegate* delegate) { delegate_ = delegate; }
    void setSendsSystemProfile(bool sends) { sendsSystemProfile_ = sends; }
    bool sendsSystemProfile() const { return sendsSystemProfile_; }
    // Starts a check; a check already running is not started twice.
    virtual void checkForUpdates();
    bool isChecking() const { return checking_; }
    std::string description() const;

    // The feed URL with the profile's query items when they are sent.
    std::string feedRequestURL() const;
    // Negative, zero or positive as dotted version `a` is older, the same or newer than
    // `b`; missing parts count as 0 and anything after the numbers ("-beta") is ignored.
    static int compareVersions(const std::string& a, const std::string& b);
    // The feed's version and download page; nothing for a feed that is not one.
    struct Feed {
        std::string version;
        std::string url;
    };
    static std::optional<Feed> parseFeed(const std::string& json);

  private:
    void finished(const std::optional<std::string>& body, const std::string& error);
    std::string currentVersion() const;
    void show(const TVOAlertSpec& alertSpec, std::function<void(int)> done);

    Hooks hooks_;
    TVOUpdaterDelegate* delegate_ = nullptr;
    bool sendsSystemProfile_ = false;
    bool checking_ = false;
    std::unique_ptr<QNetworkAccessManager> network_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
