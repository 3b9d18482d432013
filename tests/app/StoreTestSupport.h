// A saved-vederir store over a private home folder and defaults file, with recorders of its
// notifications and delegate calls.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/Stores/TVOSavedConnectionsController.h"
#include "tests/app/AppTestSupport.h"

namespace tevalo::test {

// One announcement as it arrived: a delegate call ("delegate:<what>") or a notification.
struct Announcement {
    std::string what;
    const void* sender = nullptr;
    platform::Value userInfo;
    size_t index = 0;
    std::shared_ptr<TVOScreen> screen;
};

class RecordingDelegate : public TVOSavedConnectionsControllerDelegate {
  public:
    explicit RecordingDelegate(std::vector<Announcement>& log) : log_(log) {}
    void screenConnectionAdded(const std::shared_ptr<TVOScreen>& screen, size_t index) override {
        log_.push_back({"delegate:added", nullptr, {}, index, screen});
    }
    void screenConnectionUpdated(const std::shared_ptr<TVOScreen>& screen, size_t index) override {
        log_.push_back({"delegate:updated", nullptr, {}, index, screen});
    }
    void screenConnectionDeletedAtIndex(size_t index) override {
        log_.push_back({"delegate:deleted", nullptr, {}, index, nullptr});
    }
    void tevaloConnectionsReloaded(const std::shared_ptr<TVOScreenList>& list) override {
        log_.push_back({"delegate:reloaded", list.get(), {}, list->size(), nullptr});
    }

  private:
    std::vector<Announcement>& log_;
};

class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // A store over `defaults` (this fixture's own unless given).
    std::shared_ptr<TVOSavedConnectionsController> makeStore(
        platform::UserDefaults* defaults = nullptr);
    // Runs the main queue until nothing is pending.
    void drain() { mainQueue()->runPending(); }
    // Runs the main queue until `done` holds (5 s at most).
    bool waitFor(const std::function<bool()>& done) {
        return mainQueue()->runUntil(done, std::chrono::seconds(5));
    }
    size_t count(const std::string& what) const;
    std::string localPath() const {
        return (folder_.path() / "data/Tevalo/vederir.plist").string();
    }
    static std::shared_ptr<TVOScreen> screenNamed(const std::string& name);
    static std::vector<std::string> names(const TVOScreenList& list);

    TemporaryFolder folder_;
    std::unique_ptr<platform::UserDefaults> defaults_;
    std::vector<Announcement> log_;
    std::shared_ptr<RecordingDelegate> delegate_;
    platform::NotificationCenter::Token observer_ = 0;
};

}  // namespace tevalo::test
