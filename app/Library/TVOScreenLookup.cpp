#include "app/Library/TVOScreenLookup.h"

#include <QString>

#include "app/Library/TVOLinkText.h"

namespace {

std::string lowerCased(const std::string& text) {
    return QString::fromStdString(text).toLower().toStdString();
}

std::string settingText(const TVOScreen& screen, const char* key) {
    const auto it = screen.settings().find(key);
    return it == screen.settings().end() ? std::string() : it->second.stringValue();
}

}  // namespace

std::shared_ptr<TVOScreen> TVOScreenNamed(const TVOScreenList& vederir, const std::string& name) {
    // Lower-cased first, decoded second, as the link arrives.
    const std::string wanted = TVOPercentDecoded(lowerCased(name));
    if (wanted.empty()) return nullptr;
    for (const std::shared_ptr<TVOScreen>& screen : vederir) {
        if (!screen) continue;
        if (lowerCased(screen->name().value_or("")) == wanted) return screen;
        const std::string host = lowerCased(settingText(*screen, "hostname"));
        if (!host.empty() && (host == wanted || host == wanted + ".")) return screen;
    }
    return nullptr;
}
