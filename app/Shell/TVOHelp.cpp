#include "app/Shell/TVOHelp.h"

#include <QPointer>

#include "app/Shell/TQHelpViewer.h"

namespace {
TVOHelpPageHandler& handler() {
    static TVOHelpPageHandler installed;
    return installed;
}
}  // namespace

void TVOSetHelpPageHandler(TVOHelpPageHandler newHandler) {
    handler() = std::move(newHandler);
}

void TVOShowHelpAtPage(const std::optional<std::string>& page, QWidget* near) {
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
