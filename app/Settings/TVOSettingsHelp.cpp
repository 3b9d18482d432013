#include "app/Settings/TVOSettingsHelp.h"

#include <QPointer>

#include "app/Shell/TQHelpViewer.h"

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
    static QPointer<TQHelpViewer> viewer;
    if (!viewer) {
        viewer = new TQHelpViewer;
        viewer->setAttribute(Qt::WA_DeleteOnClose);
    }
    viewer->showPage(page ? std::optional<QString>(QString::fromStdString(*page)) : std::nullopt,
                     near);
}
