// The base of loggers that store records in a database: it batches the records and
// schedules the saves and the deletion of old entries; a subclass supplies the storage
// (db_log, db_save, db_delete, db_saveAndDelete), always called on the logger's queue.
//
// Records are saved when `saveThreshold` of them are pending, or `saveInterval` seconds
// after the first pending one; every `deleteInterval` seconds entries older than `maxAge`
// are deleted. The save timer runs only while records are pending.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "logging/TLAbstractLogger.h"
#include "platform/dispatch/DispatchTimer.h"

namespace logging {

class TLAbstractDatabaseLogger : public TLAbstractLogger {
  public:
    static constexpr uint64_t kDefaultSaveThreshold = 500;
    static constexpr double kDefaultSaveInterval = 60;
    static constexpr double kDefaultMaxAge = 7 * 24 * 60 * 60;
    static constexpr double kDefaultDeleteInterval = 5 * 60;

    explicit TLAbstractDatabaseLogger(std::string loggerName = "TLAbstractDatabaseLogger");
    ~TLAbstractDatabaseLogger() override;

    void logMessage(const TLLogMessagePtr& logMessage) override;
    void flush() override;
    void didAddLogger() override;
    void willRemoveLogger() override;

    // At once on the logger's queue, else asynchronously on it.
    void savePendingLogEntries();
    void deleteOldLogEntries();

    // Getters wait for the logging queue and the logger's queue. Setters return at once
    // (acting at once on the logger's queue).
    uint64_t saveThreshold();
    void setSaveThreshold(uint64_t saveThreshold);  // 0: no save by count
    double saveInterval();
    void setSaveInterval(double saveInterval);  // seconds; 0 or less: no save timer
    double maxAge();
    void setMaxAge(double maxAge);  // seconds; 0 or less: nothing deleted
    double deleteInterval();
    void setDeleteInterval(double deleteInterval);  // seconds; 0 or less: no delete timer
    bool deleteOnEverySave();
    void setDeleteOnEverySave(bool deleteOnEverySave);

  protected:
    // Takes one record; answers whether it is pending now.
    virtual bool db_log(const TLLogMessagePtr& /*logMessage*/) { return false; }
    virtual void db_save() {}
    virtual void db_delete() {}
    virtual void db_saveAndDelete() {}

  private:
    using Clock = std::chrono::steady_clock;

    void performSaveAndSuspendSaveTimer();
    void performDelete();
    void createSuspendedSaveTimer();
    void updateAndResumeSaveTimer();
    void destroySaveTimer();
    void createAndStartDeleteTimer();
    void updateDeleteTimer();
    void destroyDeleteTimer();
    void change(std::function<void(TLAbstractDatabaseLogger&)> work);
    std::weak_ptr<TLAbstractDatabaseLogger> weakSelf();

    // The logger's queue only.
    uint64_t saveThreshold_ = kDefaultSaveThreshold;
    double saveInterval_ = kDefaultSaveInterval;
    double maxAge_ = kDefaultMaxAge;
    double deleteInterval_ = kDefaultDeleteInterval;
    bool deleteOnEverySave_ = false;
    bool saveTimerSuspended_ = false;
    uint64_t unsavedCount_ = 0;
    std::optional<Clock::time_point> unsavedTime_;
    std::shared_ptr<platform::DispatchTimer> saveTimer_;
    std::optional<Clock::time_point> lastDeleteTime_;
    std::shared_ptr<platform::DispatchTimer> deleteTimer_;
};

}  // namespace logging
