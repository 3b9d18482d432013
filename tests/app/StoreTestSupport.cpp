/*
 * Sets up a private home folder and defaults file for each test and gathers the store's delegate
 * calls and notifications in one log. Since both go into `log_`, a test can check the order
 * between them as well as their number. Announcements arrive through the main queue, which the
 * test's own thread runs, so a test drains it before it reads the log.
 */
#include "tests/app/StoreTestSupport.h"

#include <algorithm>

namespace tevalo::test {

void StoreTest::SetUp() {
    mainQueue()->runPending();  // the test's thread runs the main queue
    useHomeFolder(folder_.path());
    defaults_ = std::make_unique<platform::UserDefaults>(
        (folder_.path() / "config/defaults.plist").string());
    delegate_ = std::make_shared<RecordingDelegate>(log_);
    observer_ = platform::NotificationCenter::defaultCenter().addObserver(
        "", nullptr, [this](const platform::Notification& notification) {
            // A prefix test, since this observer is not tied to one name: rfind from position 0
            // can only match at the start.
            if (notification.name.rfind("TVOSavedConnections", 0) == 0)
                log_.push_back(
                    {notification.name, notification.sender, notification.userInfo, 0, nullptr});
        });
}

void StoreTest::TearDown() {
    // Runs what is still queued while the log and the observer exist.
    mainQueue()->runPending();
    platform::NotificationCenter::defaultCenter().removeObserver(observer_);
}

std::shared_ptr<TVOSavedConnectionsController> StoreTest::makeStore(
    platform::UserDefaults* defaults) {
    return TVOSavedConnectionsController::create(defaults ? *defaults : *defaults_, delegate_);
}

size_t StoreTest::count(const std::string& what) const {
    return static_cast<size_t>(std::count_if(
        log_.begin(), log_.end(), [&](const Announcement& a) { return a.what == what; }));
}

std::shared_ptr<TVOScreen> StoreTest::screenNamed(const std::string& name) {
    auto screen = TVOScreen::newScreen();
    screen->settings()["name"] = name;
    screen->settings()["hostname"] = name + ".local";
    return screen;
}

std::vector<std::string> StoreTest::names(const TVOScreenList& list) {
    std::vector<std::string> result;
    for (const auto& screen : list) result.push_back(screen->name().value_or("?"));
    return result;
}

}  // namespace tevalo::test
