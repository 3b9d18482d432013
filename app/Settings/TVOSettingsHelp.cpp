#include "app/Settings/TVOSettingsHelp.h"

#include "app/Shell/TVOHelp.h"

namespace {
TVOHelpHandler& handler() {
    static TVOHelpHandler installed;
    return installed;
}
}  // namespace

void TVOSetSettingsHelpHandler(TVOHelpHandler newHandler) {
    handler() = std::move(newHandler);
}

void TVOShowSettingsHelp(const std::optional<std::string>& page, QWidget* near) {
    if (handler()) {
        handler()(page, near);
        return;
    }
    TVOShowHelpAtPage(page, near);
}
