// The session window's side of the clipboard relay: typing on the remote screen, the
// sharing picker, the progress sheet of a pasteboard coming from an Apple server.
#include <QMenu>
#include <QProgressBar>

#include "app/Localization/TVOLocalizedString.h"
#include "app/Session/TVOConnectionWindow.h"
#include "app/Session/TVODesktopNotifications.h"
#include "app/Session/TVOPasteboardProgressWindow.h"

// The image is ignored, as only the title and the text are passed on.
void TVOConnectionWindow::deliverPasteboardNotification(const std::string& title,
                                                        const std::string& text,
                                                        const std::optional<QImage>&) {
    TVODeliverDesktopNotification(title, text);
}

// The shared items go unused because copying is the one choice offered. The menu opens under the
// clipboard button, or at the top middle of the window if there is none.
void TVOConnectionWindow::showClipboardSharingPicker(const std::vector<TVOSharedItem>&,
                                                     std::function<void()> copyToClipboard) {
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(TVOLocalizedQString("Copy to Clipboard"), [copy = std::move(copyToClipboard)] {
        if (copy) copy();
    });
    if (clipboardToolbarItem_)
        menu->popup(clipboardToolbarItem_->mapToGlobal(clipboardToolbarItem_->rect().bottomLeft()));
    else
        menu->popup(mapToGlobal(QPoint(width() / 2, 0)));
}

bool TVOConnectionWindow::canOfferSharingPicker() const {
    return isActiveWindow() && clipboardToolbarItem_ && clipboardToolbarItem_->isVisible();
}

// May be called over and over during a transfer. After a dismissal further calls do nothing until
// hidePasteboardProgress clears the flag.
void TVOConnectionWindow::showPasteboardProgress(uint64_t received, uint64_t total) {
    if (pasteboardProgressDismissed_) return;
    if (!pasteboardProgress_) {
        pasteboardProgress_ = new TVOPasteboardProgressWindow(this);
        pasteboardProgress_->setAttribute(Qt::WA_DeleteOnClose);
        // The transfer itself goes on; Cancel only puts the sheet away until it ends.
        pasteboardProgress_->beginSheet([this](int) { pasteboardProgressDismissed_ = true; });
    }
    QProgressBar* bar = pasteboardProgress_->progress();
    // An unknown total gives the bar an empty range, which Qt draws as a busy indicator, and
    // avoids dividing by zero below.
    if (total == 0) {
        bar->setRange(0, 0);
        return;
    }
    bar->setRange(0, 1000);
    // Counts in thousandths so that large byte counts fit an int: 3 of 12 million bytes gives 250.
    // Capping received at total holds the value to 1000.
    bar->setValue(static_cast<int>(std::min<uint64_t>(received, total) * 1000 / total));
}

// The flag is cleared even with no sheet up, so a dismissal doesn't carry over to the next
// transfer.
void TVOConnectionWindow::hidePasteboardProgress() {
    pasteboardProgressDismissed_ = false;
    if (!pasteboardProgress_) return;
    pasteboardProgress_->hide();
    pasteboardProgress_->deleteLater();
    pasteboardProgress_ = nullptr;
}

TVOPasteboardProgressWindow* TVOConnectionWindow::pasteboardProgressWindow() const {
    return pasteboardProgress_;
}
