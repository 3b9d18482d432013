// Writes each record to standard error in one gathering write, optionally coloured. The
// colour of a record comes from the profile of its tag, else from the profiles of its flag
// (one for its exact context wins over one for every context). How colours are written is
// decided once per process: the RGB escapes of a console that sets XcodeColors=YES, else
// the 256- or 16-colour palette of a TERM that mentions "color" (with "256" for the
// larger), else none.
//
// Unformatted records are written as "<date> <process>[<pid>:<thread>] <text>"; a
// formatter's line is written as it comes. One instance per process.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logging/TLAbstractLogger.h"
#include "logging/TLColor.h"
#include "logging/TLTTYLoggerColorProfile.h"

namespace logging {

class TLTTYLogger : public TLAbstractLogger {
    struct Passkey {};

  public:
    enum class ColorMode { None, TerminalPalette, RGBEscape };
    static constexpr const char* kLoggerName = "com.brevant.logging.ttyLogger";
    // Year, month, day, hour, minute and second.
    static constexpr uint64_t kCalendarUnitFlags = 252;

    static std::shared_ptr<TLTTYLogger> sharedInstance();
    // A new instance; none once the shared instance exists.
    static std::shared_ptr<TLTTYLogger> create();
    explicit TLTTYLogger(Passkey);

    // Waits for the logging queue and the logger's queue.
    bool colorsEnabled();
    // Enabling or disabling loads the default profiles (errors red, warnings orange) when
    // there are no flag profiles.
    void setColorsEnabled(bool colorsEnabled);

    void setForegroundColor(std::optional<TLColor> foreground, std::optional<TLColor> background,
                            uint64_t flag);
    void setForegroundColor(std::optional<TLColor> foreground, std::optional<TLColor> background,
                            uint64_t flag, int64_t context);
    void setForegroundColor(std::optional<TLColor> foreground, std::optional<TLColor> background,
                            const std::string& tag);
    // Clearing by flag alone targets context 0.
    void clearColorsForFlag(uint64_t flag);
    void clearColorsForFlag(uint64_t flag, int64_t context);
    void clearColorsForTag(const std::string& tag);
    void clearColorsForAllFlags();
    void clearColorsForAllTags();
    void clearAllColors();
    void loadDefaultColorProfiles();

    bool automaticallyAppendNewlineForCustomFormatters() const { return appendNewline_.load(); }
    void setAutomaticallyAppendNewlineForCustomFormatters(bool value) { appendNewline_ = value; }

    const std::string& appName() const { return appName_; }
    const std::string& processID() const { return processID_; }

    void logMessage(const TLLogMessagePtr& logMessage) override;

    // The process-wide colour mode and tables (set by the first sharedInstance()).
    static ColorMode colorMode();
    static const std::vector<std::string>& foregroundCodes();
    static const std::vector<std::string>& backgroundCodes();
    static const std::vector<TLColor>& palette();
    static void getRed(double* red, double* green, double* blue, const TLColor& color);
    // The nearest palette entry; the lower index on a tie; 0 for an empty palette.
    static uint64_t codeIndexForColor(const TLColor& color);

  private:
    static void initialize_colors_16();
    static void initialize_colors_256();
    void changeProfiles(std::function<void(TLTTYLogger&)> change);
    const TLTTYLoggerColorProfile* profileForMessage(const TLLogMessage& logMessage) const;

    const std::string appName_;
    const std::string processID_;
    std::atomic<bool> appendNewline_{true};

    // The logger's queue only.
    bool colorsEnabled_ = false;
    std::vector<std::shared_ptr<const TLTTYLoggerColorProfile>> colorProfilesArray_;
    std::map<std::string, std::shared_ptr<const TLTTYLoggerColorProfile>> colorProfilesDict_;
};

}  // namespace logging
