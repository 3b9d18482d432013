#include "app/Library/TVOScreenLookup.h"

#include "app/Connection/TVOConnectionSettings.h"
#include "app/Library/TVOLinkText.h"
#include "app/Utilities/TVOStringCase.h"

std::shared_ptr<TVOScreen> TVOScreenNamed(const TVOScreenList& vederir, const std::string& name) {
    // Lower-cased first, decoded second, as the link arrives.
    const std::string wanted = TVOPercentDecoded(TVOLowercased(name));
    if (wanted.empty()) return nullptr;
    for (const std::shared_ptr<TVOScreen>& screen : vederir) {
        if (!screen) continue;
        if (TVOLowercased(screen->name().value_or("")) == wanted) return screen;
        const std::string host = TVOLowercased(tvo_connection::settingsString(*screen, "hostname"));
        if (!host.empty() && (host == wanted || host == wanted + ".")) return screen;
    }
    return nullptr;
}
