/*
 * Keeps one process-wide record of the resource bundle and the main bundle, made on first use
 * under a mutex. A lookup copies the shared pointers under that lock and searches the tables after
 * releasing it. The two QString forms build on TVOLocalizedString, and the one with arguments runs
 * the text through TVOStringWithFormat before converting it.
 */
#include "app/Localization/TVOLocalizedString.h"

#include <sys/stat.h>

#include <QString>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/Localization/TVOLocalizationBundle.h"
#include "platform/files/StandardPaths.h"

namespace {

struct LookupState {
    std::mutex mutex;
    std::optional<std::string> bundlePath;  // empty text: no resource bundle
    std::shared_ptr<TVOLocalizationBundle> resourceBundle;
    std::shared_ptr<TVOLocalizationBundle> mainBundle;
};

LookupState& state() {
    static LookupState* shared = new LookupState;  // never destroyed: used until exit
    return *shared;
}

// The caller must hold `s.mutex`: the test and the assignment are separate steps, and two threads
// could otherwise each make a bundle.
std::shared_ptr<TVOLocalizationBundle> mainBundleLocked(LookupState& s) {
    if (!s.mainBundle)
        s.mainBundle = std::make_shared<TVOLocalizationBundle>(platform::resourceDirectory());
    return s.mainBundle;
}

}  // namespace

const TVOLocalizationBundle& TVOMainBundle() {
    LookupState& s = state();
    std::lock_guard lock(s.mutex);
    // The object stays owned by the shared state, so the reference is good only until
    // TVOLocalizedStringResetForTesting drops it.
    return *mainBundleLocked(s);
}

std::string TVOLocalizedString(const std::string& key, const char* /*comment*/) {
    LookupState& s = state();
    std::shared_ptr<TVOLocalizationBundle> resources;
    std::shared_ptr<TVOLocalizationBundle> main;
    {
        std::lock_guard lock(s.mutex);
        // An unset optional means "not checked yet", an empty text "checked and absent"; keeping
        // the two apart stops a missing bundle from costing a stat on each lookup.
        if (!s.bundlePath) {
            std::string path = platform::resourceDirectory() + "/TVOLocalizable.bundle";
            struct stat info {};
            s.bundlePath = ::stat(path.c_str(), &info) == 0 ? path : std::string();
        }
        if (!s.resourceBundle && !s.bundlePath->empty())
            s.resourceBundle = std::make_shared<TVOLocalizationBundle>(*s.bundlePath);
        resources = s.resourceBundle;
        main = mainBundleLocked(s);
    }
    if (resources) {
        std::string text = resources->localizedString(key);
        // The bundle reports a miss by returning the key, so a text equal to its key also goes on
        // to the main bundle.
        if (text != key) return text;
    }
    return main->localizedString(key);
}

QString TVOLocalizedQString(const std::string& key) {
    return QString::fromStdString(TVOLocalizedString(key));
}

QString TVOLocalizedQString(const std::string& key, std::initializer_list<std::string> arguments) {
    return QString::fromStdString(TVOStringWithFormat(TVOLocalizedString(key), arguments));
}

std::string TVOStringWithFormat(const std::string& format,
                                std::initializer_list<std::string> args) {
    const std::vector<std::string> arguments(args);
    std::string result;
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || i + 1 >= format.size()) {
            result += format[i];
            continue;
        }
        if (format[i + 1] == '@') {
            if (next < arguments.size()) result += arguments[next];
            // The count advances even when the arguments have run out: "%@ of %@" with only "3"
            // gives "3 of ".
            ++next, ++i;
            continue;
        }
        // Positional "%N$@".
        if (std::isdigit(static_cast<unsigned char>(format[i + 1])) && i + 3 < format.size() &&
            format[i + 2] == '$' && format[i + 3] == '@') {
            // One digit only, counted from 1: '2' gives index 1. '0' wraps to a huge index and so
            // inserts nothing. `next` is left alone, so positional marks do not use up arguments
            // for "%@".
            const size_t index = static_cast<size_t>(format[i + 1] - '1');
            if (index < arguments.size()) result += arguments[index];
            i += 3;
            continue;
        }
        if (format[i + 1] == '%') {
            result += '%';
            ++i;
            continue;
        }
        // Any other sequence, such as "%d", is copied through unchanged.
        result += format[i];
    }
    return result;
}

void TVOLocalizedStringResetForTesting() {
    LookupState& s = state();
    std::lock_guard lock(s.mutex);
    s.bundlePath.reset();
    s.resourceBundle.reset();
    s.mainBundle.reset();
}
