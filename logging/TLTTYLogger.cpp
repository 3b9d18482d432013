/*
 * Writes records to standard error, coloured when the terminal allows it. sharedInstance() reads
 * the environment once, picks the colour mode and fills the code tables and palette, against which
 * a colour is matched to its nearest entry. Colour profiles are kept by flag and context in a list
 * and by tag in a dictionary; setters change them through the logger queue. For each record,
 * logMessage applies the formatter, looks up a profile and hands all pieces of the line to a
 * single writev.
 */
#include "logging/TLTTYLogger.h"

#include <strings.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/system/System.h"

namespace logging {

namespace {

// The three vectors run in parallel: one index names the same colour in each. sharedInstance()
// leaves them empty unless the mode is TerminalPalette.
struct ColorTables {
    TLTTYLogger::ColorMode mode = TLTTYLogger::ColorMode::None;
    std::vector<std::string> foreground;
    std::vector<std::string> background;
    std::vector<TLColor> palette;
};

// Written once, inside sharedInstance()'s one-time set-up; read-only afterwards.
ColorTables& tables() {
    static auto* instance = new ColorTables;
    return *instance;
}

std::once_flag gSharedTTYOnce;
std::atomic<bool> gSharedTTYExists{false};
// A pointer that is not deleted, so the shared logger can still be used during static destruction.
std::shared_ptr<TLTTYLogger>* gSharedTTY = nullptr;

TLColor rgb(int red, int green, int blue) {
    return TLColor(red / 255.0, green / 255.0, blue / 255.0, 1);
}

bool containsIgnoringCase(const char* text, const char* part) {
    return text && strcasestr(text, part) != nullptr;
}

std::string processName() {
    std::string name = platform::processName();
    return name.empty() ? "<UnnamedApp>" : name;
}

// These two match the measured palette entries 124 and 130 below, so with 256 colours the
// nearest-colour search lands exactly on them.
constexpr TLColor kErrorColor(214 / 255.0, 57 / 255.0, 30 / 255.0);
constexpr TLColor kWarningColor(204 / 255.0, 121 / 255.0, 32 / 255.0);

}  // namespace

TLTTYLogger::ColorMode TLTTYLogger::colorMode() {
    return tables().mode;
}
const std::vector<std::string>& TLTTYLogger::foregroundCodes() {
    return tables().foreground;
}
const std::vector<std::string>& TLTTYLogger::backgroundCodes() {
    return tables().background;
}
const std::vector<TLColor>& TLTTYLogger::palette() {
    return tables().palette;
}

void TLTTYLogger::initialize_colors_16() {
    ColorTables& t = tables();
    // Keeps the tables as they are once either set of colours is loaded; appending a second set
    // would mix two numberings.
    if (!t.foreground.empty() || !t.background.empty() || !t.palette.empty()) return;
    static const int kColors[16][3] = {
        {0, 0, 0},       {194, 54, 33},  {37, 188, 36},  {173, 173, 39},
        {73, 46, 225},   {211, 56, 211}, {51, 187, 200}, {203, 204, 205},
        {129, 131, 131}, {252, 57, 31},  {49, 231, 34},  {234, 236, 35},
        {88, 51, 255},   {249, 53, 248}, {20, 240, 240}, {233, 235, 235},
    };
    // Entries 8-15 repeat the eight base colours with "1;" in front for the bright form: entry 9
    // gets "1;31m" and "1;41m". The codes do not include the escape character and bracket that
    // must precede them.
    for (int i = 0; i < 16; ++i) {
        const char* bold = i < 8 ? "" : "1;";
        t.foreground.push_back(std::string(bold) + std::to_string(30 + i % 8) + "m");
        t.background.push_back(std::string(bold) + std::to_string(40 + i % 8) + "m");
        t.palette.push_back(rgb(kColors[i][0], kColors[i][1], kColors[i][2]));
    }
}

void TLTTYLogger::initialize_colors_256() {
    ColorTables& t = tables();
    if (!t.foreground.empty() || !t.background.empty() || !t.palette.empty()) return;
    // Palette numbers 16-231: the 6x6x6 cube (blue fastest), 232-255: greys, dark to
    // light, as a typical terminal shows them.
    static const int kRedLevels[6] = {47, 140, 177, 214, 236, 255};
    static const int kGreenLevels[6] = {49, 128, 163, 196, 226, 254};
    static const int kBlueLevels[6] = {49, 144, 180, 212, 235, 255};
    struct Fixed {
        int number, red, green, blue;
    };
    static const Fixed kMeasured[] = {
        {16, 47, 49, 49},    {17, 60, 42, 144},    {21, 88, 51, 255},  {22, 42, 128, 37},
        {46, 27, 254, 30},   {51, 42, 253, 252},   {52, 140, 48, 40},  {88, 177, 53, 34},
        {124, 214, 57, 30},  {130, 204, 121, 32},  {196, 255, 61, 30}, {201, 255, 59, 255},
        {226, 251, 252, 15}, {231, 254, 255, 255}, {232, 52, 53, 53},  {255, 240, 242, 242},
    };
    // Index 0 of the tables is palette number 16, because the first 16 numbers are left out; the
    // tables end up with 240 entries.
    for (int number = 16; number < 256; ++number) {
        t.foreground.push_back("38;5;" + std::to_string(number) + "m");
        t.background.push_back("48;5;" + std::to_string(number) + "m");
        if (number < 232) {
            // Splits the number into base-6 digits: 124 gives cube 108, so red level 3, green 0
            // and blue 0, or 214, 49, 49.
            int cube = number - 16;
            t.palette.push_back(
                rgb(kRedLevels[cube / 36], kGreenLevels[cube / 6 % 6], kBlueLevels[cube % 6]));
        } else {
            // Spreads 24 greys evenly from 52 to 240 in integer arithmetic: 232 gives 52, 233
            // gives 60 and 255 gives 240.
            int grey = 52 + (number - 232) * (240 - 52) / 23;
            t.palette.push_back(rgb(grey, grey + 1, grey + 1));
        }
    }
    // Must follow the loop, since it overwrites computed entries with measured ones; 124 changes
    // from 214, 49, 49 to 214, 57, 30.
    for (const Fixed& fixed : kMeasured)
        t.palette[fixed.number - 16] = rgb(fixed.red, fixed.green, fixed.blue);
}

void TLTTYLogger::getRed(double* red, double* green, double* blue, const TLColor& color) {
    color.getRed(red, green, blue, nullptr);
}

// Finds the palette entry with the smallest straight-line distance in red, green and blue; alpha
// plays no part. With 16 colours, 214, 57, 30 is nearest to 194, 54, 33 and gives index 1, whose
// foreground code is "31m". An empty palette also gives 0, so check that the tables are filled
// before using the result as an index.
uint64_t TLTTYLogger::codeIndexForColor(const TLColor& color) {
    double red, green, blue;
    getRed(&red, &green, &blue, color);
    uint64_t best = 0;
    // Larger than any distance between colours with components from 0 to 1 (about 1.73), so the
    // first entry is accepted. On a tie the earlier entry stays.
    double bestDistance = 100;
    const auto& entries = palette();
    for (size_t i = 0; i < entries.size(); ++i) {
        double dr = entries[i].red() - red, dg = entries[i].green() - green,
               db = entries[i].blue() - blue;
        double distance = std::sqrt(dr * dr + dg * dg + db * db);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = i;
        }
    }
    return best;
}

std::shared_ptr<TLTTYLogger> TLTTYLogger::sharedInstance() {
    std::call_once(gSharedTTYOnce, [] {
        const char* xcodeColors = std::getenv("XcodeColors");
        const char* term = std::getenv("TERM");
        // This variable takes precedence over TERM and must be exactly "YES". Otherwise
        // "xterm-256color" selects 256 colours, "xterm-color" 16, and "xterm" or an unset TERM
        // none.
        if (xcodeColors && std::strcmp(xcodeColors, "YES") == 0) {
            tables().mode = ColorMode::RGBEscape;
        } else if (containsIgnoringCase(term, "color")) {
            tables().mode = ColorMode::TerminalPalette;
            if (containsIgnoringCase(term, "256"))
                initialize_colors_256();
            else
                initialize_colors_16();
        }
        // The tables are complete before the logger exists, so whoever receives it can read them
        // without a lock.
        auto instance = create();
        gSharedTTY = new std::shared_ptr<TLTTYLogger>(std::move(instance));
        // Set after create(), which would otherwise return null here.
        gSharedTTYExists = true;
    });
    return *gSharedTTY;
}

std::shared_ptr<TLTTYLogger> TLTTYLogger::create() {
    // Once the shared logger exists, further calls get null, so callers must check the result.
    if (gSharedTTYExists.load()) return nullptr;
    return std::make_shared<TLTTYLogger>(Passkey{});
}

TLTTYLogger::TLTTYLogger(Passkey)
    : TLAbstractLogger(kLoggerName),
      appName_(processName()),
      processID_(std::to_string(platform::processId())) {}

bool TLTTYLogger::colorsEnabled() {
    return readOnLoggerQueue([this] { return colorsEnabled_; });
}

void TLTTYLogger::setColorsEnabled(bool colorsEnabled) {
    // The closure owns a reference, which keeps the logger alive until the change has run.
    // shared_from_this() needs a logger held by a shared_ptr, as create() makes it.
    auto self = std::static_pointer_cast<TLTTYLogger>(shared_from_this());
    changeOnLoggerQueue(
        [self, colorsEnabled] {
            self->colorsEnabled_ = colorsEnabled;
            // The default colours are loaded when the setting is first used, not at construction.
            // Profiles set beforehand are kept and suppress the defaults; after the list has been
            // cleared, the next call loads them again.
            if (self->colorProfilesArray_.empty()) self->loadDefaultColorProfiles();
        },
        false);
}

// The common path of the profile setters and clearers: `change` runs with the logger as its
// argument, so closures need not capture `this`.
void TLTTYLogger::changeProfiles(std::function<void(TLTTYLogger&)> change) {
    auto self = std::static_pointer_cast<TLTTYLogger>(shared_from_this());
    changeOnLoggerQueue([self, change = std::move(change)] { change(*self); }, true);
}

void TLTTYLogger::setForegroundColor(std::optional<TLColor> foreground,
                                     std::optional<TLColor> background, uint64_t flag) {
    setForegroundColor(foreground, background, flag, TLTTYLoggerColorProfile::kAllContexts);
}

void TLTTYLogger::setForegroundColor(std::optional<TLColor> foreground,
                                     std::optional<TLColor> background, uint64_t flag,
                                     int64_t context) {
    // Captures by value, because the change may outlive the caller's arguments.
    changeProfiles([=](TLTTYLogger& logger) {
        auto profile = TLTTYLoggerColorProfile::make(foreground, background, flag, context);
        // Without a profile the list stays as it was, including an older entry for the same flag
        // and context.
        if (!profile) return;
        for (auto& existing : logger.colorProfilesArray_) {
            // Compares the whole mask, so setting a colour for flag 1 does not replace a profile
            // whose mask is 3. A replacement keeps its place in the list, which matters because
            // the lookup goes in list order.
            if (existing->mask == flag && existing->context == context) {
                existing = profile;
                return;
            }
        }
        logger.colorProfilesArray_.push_back(profile);
    });
}

void TLTTYLogger::setForegroundColor(std::optional<TLColor> foreground,
                                     std::optional<TLColor> background, const std::string& tag) {
    changeProfiles([=](TLTTYLogger& logger) {
        // Tag profiles are found by their key alone, so mask and context are left at 0.
        auto profile = TLTTYLoggerColorProfile::make(foreground, background, 0, 0);
        if (profile) logger.colorProfilesDict_[tag] = profile;
    });
}

void TLTTYLogger::clearColorsForFlag(uint64_t flag) {
    clearColorsForFlag(flag, 0);
}

void TLTTYLogger::clearColorsForFlag(uint64_t flag, int64_t context) {
    changeProfiles([=](TLTTYLogger& logger) {
        auto& list = logger.colorProfilesArray_;
        for (auto it = list.begin(); it != list.end(); ++it) {
            // Removes the entry whose mask and context are both equal. Stopping at once also
            // avoids using the iterator that erase() has invalidated.
            if ((*it)->mask == flag && (*it)->context == context) {
                list.erase(it);
                return;
            }
        }
    });
}

void TLTTYLogger::clearColorsForTag(const std::string& tag) {
    changeProfiles([=](TLTTYLogger& logger) { logger.colorProfilesDict_.erase(tag); });
}

void TLTTYLogger::clearColorsForAllFlags() {
    changeProfiles([](TLTTYLogger& logger) { logger.colorProfilesArray_.clear(); });
}

void TLTTYLogger::clearColorsForAllTags() {
    changeProfiles([](TLTTYLogger& logger) { logger.colorProfilesDict_.clear(); });
}

void TLTTYLogger::clearAllColors() {
    changeProfiles([](TLTTYLogger& logger) {
        logger.colorProfilesArray_.clear();
        logger.colorProfilesDict_.clear();
    });
}

void TLTTYLogger::loadDefaultColorProfiles() {
    setForegroundColor(kErrorColor, std::nullopt, TLLogFlagError);
    setForegroundColor(kWarningColor, std::nullopt, TLLogFlagWarning);
}

// Picks the profile in order of precision: the record's tag first, then the first list entry that
// shares a flag and has the same context, then an entry for all contexts. The returned pointer is
// borrowed from the logger's containers and is valid until the profiles change.
const TLTTYLoggerColorProfile* TLTTYLogger::profileForMessage(
    const TLLogMessage& logMessage) const {
    if (logMessage.hasTag()) {
        auto found = colorProfilesDict_.find(logMessage.tag());
        if (found != colorProfilesDict_.end()) return found->second.get();
    }
    const TLTTYLoggerColorProfile* anyContext = nullptr;
    for (const auto& profile : colorProfilesArray_) {
        // Here an overlap is enough: a profile with mask 3 serves both errors (1) and warnings
        // (2).
        if (!(profile->mask & logMessage.flag())) continue;
        if (profile->context == logMessage.context()) return profile.get();
        // Only remembered, since an exact context may still follow. Among several such entries the
        // last one wins, whereas the first exact one does.
        if (profile->context == TLTTYLoggerColorProfile::kAllContexts) anyContext = profile.get();
    }
    return anyContext;
}

void TLTTYLogger::logMessage(const TLLogMessagePtr& logMessage) {
    TLLogText text = logMessage->messageText();
    bool formatted = false;
    if (formatter_) {
        TLLogText line = formatter_->formatLogMessage(*logMessage);
        // Compares pointers, not characters. A formatter that returns a new string with equal text
        // still counts as having formatted the line, and the line is then written without the
        // standard prefix.
        formatted = line != text;
        text = std::move(line);
    }
    // The formatter dropped the record.
    if (!text) return;

    const TLTTYLoggerColorProfile* profile =
        colorsEnabled_ ? profileForMessage(*logMessage) : nullptr;
    // iovec has no const form; the cast is sound because writev only reads the bytes.
    auto piece = [](const void* bytes, size_t length) {
        return iovec{const_cast<void*>(bytes), length};
    };
    // Without a profile the colour pieces have length 0, so the same layout serves plain output.
    const iovec foreground = profile ? piece(profile->fgCode, profile->fgCodeLen) : piece("", 0);
    const iovec background = profile ? piece(profile->bgCode, profile->bgCodeLen) : piece("", 0);
    const iovec reset = profile ? piece(profile->resetCode, profile->resetCodeLen) : piece("", 0);
    const bool endsWithNewline = !text->empty() && text->back() == '\n';
    // Length 0 when the text already ends in a newline, which avoids a blank line.
    const iovec newline = piece("\n", endsWithNewline ? 0 : 1);

    if (formatted) {
        iovec pieces[5];
        int count = 0;
        pieces[count++] = foreground;
        pieces[count++] = background;
        pieces[count++] = piece(text->data(), text->size());
        // The setting affects formatted lines alone; the standard layout further down includes the
        // newline piece regardless.
        if (appendNewline_.load()) pieces[count++] = newline;
        pieces[count++] = reset;
        ::writev(STDERR_FILENO, pieces, count);
        return;
    }

    // "yyyy-MM-dd HH:mm:ss:SSS" in local time.
    using namespace std::chrono;
    const auto timestamp = logMessage->timestamp();
    // Rounds down rather than towards zero, so the milliseconds stay within 0-999 even before
    // 1970: -1 ms becomes second -1 and 999 ms.
    const auto seconds = floor<std::chrono::seconds>(timestamp);
    const time_t clock = static_cast<time_t>(seconds.time_since_epoch().count());
    const int milliseconds =
        static_cast<int>(duration_cast<std::chrono::milliseconds>(timestamp - seconds).count());
    struct tm parts {};
    localtime_r(&clock, &parts);
    // 23 characters and the closing null.
    char stamp[24];
    int stampLength =
        std::snprintf(stamp, sizeof stamp, "%04ld-%02ld-%02ld %02ld:%02ld:%02ld:%03d",
                      parts.tm_year + 1900L, parts.tm_mon + 1L, long{parts.tm_mday},
                      long{parts.tm_hour}, long{parts.tm_min}, long{parts.tm_sec}, milliseconds);
    // snprintf returns the length it wanted, which exceeds the buffer for a five-digit year, or a
    // negative value on error; the clamp keeps the piece inside the buffer.
    stampLength = std::clamp(stampLength, 0, static_cast<int>(sizeof stamp) - 1);
    const std::string& threadID = logMessage->threadID();

    // Lays the line out as "<time> <application>[<process>:<thread>] <text>", with the thread
    // number cut to 8 characters. The pieces point into `text`, `stamp` and the record, which must
    // all stay alive until writev returns.
    iovec pieces[13] = {
        foreground,
        background,
        piece(stamp, static_cast<size_t>(stampLength)),
        piece(" ", 1),
        piece(appName_.data(), appName_.size()),
        piece("[", 1),
        piece(processID_.data(), processID_.size()),
        piece(":", 1),
        piece(threadID.data(), std::min<size_t>(threadID.size(), 8)),
        piece("] ", 2),
        piece(text->data(), text->size()),
        newline,
        reset,
    };
    ::writev(STDERR_FILENO, pieces, 13);
}

}  // namespace logging
