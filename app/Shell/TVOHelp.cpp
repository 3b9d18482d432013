/*
 * Sends a help request to the installed handler or, without one, to a single shared panel made on
 * first use.
 */
#include "app/Shell/TVOHelp.h"

#include <QPointer>

#include "app/Shell/TQHelpViewer.h"

namespace {
TVOHelpPageHandler& helpPageHandler() {
    static TVOHelpPageHandler installed;
    return installed;
}
}  // namespace

void TVOSetHelpPageHandler(TVOHelpPageHandler newHandler) {
    helpPageHandler() = std::move(newHandler);
}

void TVOShowHelpAtPage(const std::optional<std::string>& page, QWidget* near) {
    if (helpPageHandler()) {
        helpPageHandler()(page, near);
        return;
    }
    static QPointer<TQHelpViewer> viewer;
    // Closing deletes the panel and clears the pointer, so the next request makes a new one.
    if (!viewer) {
        viewer = new TQHelpViewer;
        viewer->setAttribute(Qt::WA_DeleteOnClose);
    }
    viewer->showPage(page ? std::optional<QString>(QString::fromStdString(*page)) : std::nullopt,
                     near);
}
