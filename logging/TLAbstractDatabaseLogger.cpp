/*
 * Counts the pending records and decides when the subclass must save them or delete old entries.
 * The first pending record starts the save timer; a reached threshold, a flush or removal saves
 * without waiting for it, and each save resets the count and suspends the timer. Timer handlers
 * and setters both run their work on the logger's queue, so the counters and settings need no
 * lock. didAddLogger() creates the timers, and willRemoveLogger() saves what is left before it
 * destroys them.
 */
#include "logging/TLAbstractDatabaseLogger.h"

#include <cmath>

#include "logging/TLLoggingWork.h"

namespace logging {

namespace {

// Keeps fractions of a second: 0.25 becomes 250,000,000 ns.
std::chrono::nanoseconds secondsToNanoseconds(double seconds) {
    return std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
}

// Equal values, and any comparison with a NaN, are no change.
bool differs(double a, double b) {
    return a < b || a > b;
}

}  // namespace

TLAbstractDatabaseLogger::TLAbstractDatabaseLogger(std::string loggerName)
    : TLAbstractLogger(std::move(loggerName)) {}

TLAbstractDatabaseLogger::~TLAbstractDatabaseLogger() {
    destroySaveTimer();
    destroyDeleteTimer();
}

// The timer handlers hold this weak pointer, so a timer doesn't keep its logger alive. It needs a
// std::shared_ptr owner already in place, so it can't be called from a constructor.
std::weak_ptr<TLAbstractDatabaseLogger> TLAbstractDatabaseLogger::weakSelf() {
    return std::static_pointer_cast<TLAbstractDatabaseLogger>(shared_from_this());
}

void TLAbstractDatabaseLogger::logMessage(const TLLogMessagePtr& logMessage) {
    // A record the subclass doesn't keep pending neither counts towards the threshold nor starts
    // the timer.
    if (!db_log(logMessage)) return;
    ++unsavedCount_;
    // Checked before the timer branch, so with a threshold of 1 each record is saved here and the
    // timer never starts. With 500, the 500th pending record triggers the save.
    if (saveThreshold_ > 0 && unsavedCount_ >= saveThreshold_) {
        performSaveAndSuspendSaveTimer();
    } else if (unsavedCount_ == 1) {
        // Only the first pending record sets the time, so later ones can't push the save back: at
        // 60 seconds, a record taken at 0 is due at 60 however many follow.
        unsavedTime_ = Clock::now();
        updateAndResumeSaveTimer();
    }
}

void TLAbstractDatabaseLogger::flush() {
    performSaveAndSuspendSaveTimer();
}

void TLAbstractDatabaseLogger::didAddLogger() {
    createSuspendedSaveTimer();
    createAndStartDeleteTimer();
}

void TLAbstractDatabaseLogger::willRemoveLogger() {
    performSaveAndSuspendSaveTimer();
    destroySaveTimer();
    destroyDeleteTimer();
}

void TLAbstractDatabaseLogger::savePendingLogEntries() {
    // The queued work holds this pointer, which keeps the logger alive until the save has run.
    auto self = std::static_pointer_cast<TLAbstractDatabaseLogger>(shared_from_this());
    if (isOnInternalLoggerQueue())
        performSaveAndSuspendSaveTimer();
    else
        loggerQueue()->async([self] { self->performSaveAndSuspendSaveTimer(); });
}

void TLAbstractDatabaseLogger::deleteOldLogEntries() {
    auto self = std::static_pointer_cast<TLAbstractDatabaseLogger>(shared_from_this());
    if (isOnInternalLoggerQueue())
        performDelete();
    else
        loggerQueue()->async([self] { self->performDelete(); });
}

void TLAbstractDatabaseLogger::performSaveAndSuspendSaveTimer() {
    if (unsavedCount_ > 0) {
        if (deleteOnEverySave_)
            db_saveAndDelete();
        else
            db_save();
    }
    // Back to the empty state even when nothing was pending, so the next record counts as the
    // first again and restarts the timer.
    unsavedCount_ = 0;
    unsavedTime_.reset();
    // The flag keeps suspend() and resume() paired: a flush with the timer already suspended must
    // not suspend it twice.
    if (saveTimer_ && !saveTimerSuspended_) {
        saveTimer_->suspend();
        saveTimerSuspended_ = true;
    }
}

void TLAbstractDatabaseLogger::performDelete() {
    if (maxAge_ <= 0) return;
    db_delete();
    // updateDeleteTimer() counts the next run from here, so a changed interval takes the last
    // deletion into account.
    lastDeleteTime_ = Clock::now();
}

void TLAbstractDatabaseLogger::createSuspendedSaveTimer() {
    if (saveTimer_ || saveInterval_ <= 0) return;
    auto weak = weakSelf();
    saveTimer_ = platform::DispatchTimer::create(loggerQueue(), [weak] {
        TLLoggingWork work;
        if (auto self = weak.lock()) self->performSaveAndSuspendSaveTimer();
    });
    saveTimerSuspended_ = true;  // a new timer starts suspended
}

void TLAbstractDatabaseLogger::updateAndResumeSaveTimer() {
    // With nothing pending there is no time to count from, and the timer stays suspended until
    // logMessage() sets one.
    if (!saveTimer_ || saveInterval_ <= 0 || !unsavedTime_) return;
    const auto interval = secondsToNanoseconds(saveInterval_);
    // Counted from the first pending record, not from now. If that record is 45 seconds old, an
    // interval of 50 leaves a delay of 5 seconds, while 20 gives a time already past, which is
    // raised to 0.
    const auto firstFire = *unsavedTime_ + interval;
    const auto delay =
        std::max(std::chrono::nanoseconds(0),
                 std::chrono::duration_cast<std::chrono::nanoseconds>(firstFire - Clock::now()));
    saveTimer_->scheduleRepeating(interval, delay);
    if (saveTimerSuspended_) {
        saveTimer_->resume();
        saveTimerSuspended_ = false;
    }
}

void TLAbstractDatabaseLogger::destroySaveTimer() {
    if (!saveTimer_) return;
    saveTimer_->cancel();
    saveTimerSuspended_ = false;
    saveTimer_.reset();
}

void TLAbstractDatabaseLogger::createAndStartDeleteTimer() {
    if (deleteTimer_ || deleteInterval_ <= 0 || maxAge_ <= 0) return;
    auto weak = weakSelf();
    deleteTimer_ = platform::DispatchTimer::create(loggerQueue(), [weak] {
        TLLoggingWork work;
        if (auto self = weak.lock()) self->performDelete();
    });
    updateDeleteTimer();
    deleteTimer_->resume();
}

void TLAbstractDatabaseLogger::updateDeleteTimer() {
    if (!deleteTimer_ || deleteInterval_ <= 0 || maxAge_ <= 0) return;
    const auto interval = secondsToNanoseconds(deleteInterval_);
    // Before any deletion the first run is a whole interval away. With an interval of 300 seconds
    // and a deletion 100 seconds ago, the delay is 200.
    const auto firstFire = lastDeleteTime_.value_or(Clock::now()) + interval;
    const auto delay =
        std::max(std::chrono::nanoseconds(0),
                 std::chrono::duration_cast<std::chrono::nanoseconds>(firstFire - Clock::now()));
    deleteTimer_->scheduleRepeating(interval, delay);
}

void TLAbstractDatabaseLogger::destroyDeleteTimer() {
    if (!deleteTimer_) return;
    deleteTimer_->cancel();
    deleteTimer_.reset();
}

void TLAbstractDatabaseLogger::change(std::function<void(TLAbstractDatabaseLogger&)> work) {
    auto self = std::static_pointer_cast<TLAbstractDatabaseLogger>(shared_from_this());
    changeOnLoggerQueue([self, work = std::move(work)] { work(*self); }, true);
}

uint64_t TLAbstractDatabaseLogger::saveThreshold() {
    return readOnLoggerQueue([this] { return saveThreshold_; });
}

void TLAbstractDatabaseLogger::setSaveThreshold(uint64_t saveThreshold) {
    change([saveThreshold](TLAbstractDatabaseLogger& logger) {
        if (logger.saveThreshold_ != saveThreshold) logger.saveThreshold_ = saveThreshold;
        // A lowered threshold may already be reached: going from 500 to 100 with 150 pending saves
        // now instead of at the next record.
        if (logger.saveThreshold_ > 0 && logger.unsavedCount_ >= logger.saveThreshold_)
            logger.performSaveAndSuspendSaveTimer();
    });
}

double TLAbstractDatabaseLogger::saveInterval() {
    return readOnLoggerQueue([this] { return saveInterval_; });
}

void TLAbstractDatabaseLogger::setSaveInterval(double saveInterval) {
    change([saveInterval](TLAbstractDatabaseLogger& logger) {
        if (!differs(logger.saveInterval_, saveInterval)) return;
        logger.saveInterval_ = saveInterval;
        if (saveInterval > 0) {
            // A new timer stays suspended unless records are already pending; then the next call
            // schedules it from the first of them.
            if (!logger.saveTimer_) logger.createSuspendedSaveTimer();
            logger.updateAndResumeSaveTimer();
        } else if (logger.saveTimer_) {
            logger.destroySaveTimer();
        }
    });
}

double TLAbstractDatabaseLogger::maxAge() {
    return readOnLoggerQueue([this] { return maxAge_; });
}

void TLAbstractDatabaseLogger::setMaxAge(double maxAge) {
    change([maxAge](TLAbstractDatabaseLogger& logger) {
        if (!differs(logger.maxAge_, maxAge)) return;
        const double old = logger.maxAge_;
        logger.maxAge_ = maxAge;
        // A shorter age makes more entries too old, so going from 7 days to 1 deletes at once, as
        // does turning deletion on. A longer age leaves the timer as it is.
        const bool shortened = old > 0 && maxAge > 0 && maxAge < old;
        const bool enabled = old <= 0 && maxAge > 0;
        if (old > 0 && maxAge <= 0) {
            logger.destroyDeleteTimer();
        } else if (shortened || enabled) {
            // Runs before the timer is scheduled, so the next deletion falls a whole interval
            // after this one.
            logger.performDelete();
            if (logger.deleteTimer_)
                logger.updateDeleteTimer();
            else
                logger.createAndStartDeleteTimer();
        }
    });
}

double TLAbstractDatabaseLogger::deleteInterval() {
    return readOnLoggerQueue([this] { return deleteInterval_; });
}

void TLAbstractDatabaseLogger::setDeleteInterval(double deleteInterval) {
    change([deleteInterval](TLAbstractDatabaseLogger& logger) {
        if (!differs(logger.deleteInterval_, deleteInterval)) return;
        logger.deleteInterval_ = deleteInterval;
        if (deleteInterval > 0) {
            // createAndStartDeleteTimer() still creates nothing while maxAge_ is 0 or less;
            // setMaxAge() starts the timer once an age is set.
            if (!logger.deleteTimer_)
                logger.createAndStartDeleteTimer();
            else
                logger.updateDeleteTimer();
        } else if (logger.deleteTimer_) {
            logger.destroyDeleteTimer();
        }
    });
}

bool TLAbstractDatabaseLogger::deleteOnEverySave() {
    return readOnLoggerQueue([this] { return deleteOnEverySave_; });
}

void TLAbstractDatabaseLogger::setDeleteOnEverySave(bool deleteOnEverySave) {
    change([deleteOnEverySave](TLAbstractDatabaseLogger& logger) {
        logger.deleteOnEverySave_ = deleteOnEverySave;
    });
}

}  // namespace logging
