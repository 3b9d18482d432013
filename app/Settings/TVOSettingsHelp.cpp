#include "app/Settings/TVOSettingsHelp.h"

#include "app/Shell/TVOHelp.h"

namespace {
TVOHelpHandler& settingsHelpHandler() {
    static TVOHelpHandler installed;
    return installed;
}
}  // namespace

void TVOSetSettingsHelpHandler(TVOHelpHandler newHandler) {
    settingsHelpHandler() = std::move(newHandler);
}

void TVOShowSettingsHelp(const std::optional<std::string>& page, QWidget* near) {
    if (settingsHelpHandler()) {
        settingsHelpHandler()(page, near);
        return;
    }
    TVOShowHelpAtPage(page, near);
}
