// The session window's toolbar, session menu, sizing, full screen, share menu and save panel,
// and the remote shortcuts handed to the connection view's keyboard. The rules are the
// controller's; this file only shows them.
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QKeyEvent>
#include <QMenu>
#include <QScreen>
#include <QStandardPaths>
#include <QToolButton>
#include <QUrl>
#include <cmath>
#include <map>

#include "app/Controls/TVOToolbar.h"
#include "app/Localization/TVOLocalizedString.h"
#include "app/Session/TVOConnectionViewGeometry.h"
#include "app/Session/TVOConnectionWindow.h"
#include "app/Session/TVOKeyCodeTable.h"
#include "app/Session/TVOMacKeyCodes.h"
#include "ui_TVOConnectionWindow.h"
#include "velmora/view/VncScreenViewQuartz.h"

namespace {

// One factory is shared by all session windows. It is built on first use, so it can be set before
// a window exists, and while it is empty installConnectionMenu falls back to buildSessionMenu.
TVOConnectionWindow::ConnectionMenuFactory& menuFactory() {
    static TVOConnectionWindow::ConnectionMenuFactory factory;
    return factory;
}

// These strings must match the identifiers in setUpToolbar's table, since setToolbarItemLook finds
// its item by comparing them with the object names given there. A kind added to the enum needs an
// entry in both places.
const char* identifierOf(TVOToolbarItemKind kind) {
    switch (kind) {
        case TVOToolbarItemKind::Scaling:
            return "scaling";
        case TVOToolbarItemKind::Cursor:
            return "cursor";
        case TVOToolbarItemKind::Control:
            return "control";
        case TVOToolbarItemKind::Screenshot:
            return "screenshot";
        case TVOToolbarItemKind::Disconnect:
            return "disconnect";
        case TVOToolbarItemKind::Displays:
            return "displays";
        case TVOToolbarItemKind::Clipboard:
            return "clipboard";
    }
    return "";
}

// The property name under which addTagged stores a tag and the lookups read it back. An item
// without it, such as a separator, fails the integer conversion, which is how the loops below tell
// it from an item with tag 0.
constexpr char kSessionTagProperty[] = "tvoTag";

// The menu is the context of the connection, so the action goes when the menu does. An empty
// action connects nothing, which suits an item that only opens a submenu or one whose caller
// connects the click itself.
QAction* addTagged(QMenu* menu, const QString& title, int tag, std::function<void()> action) {
    QAction* item = menu->addAction(title);
    item->setProperty(kSessionTagProperty, tag);
    if (action) QObject::connect(item, &QAction::triggered, menu, [action] { action(); });
    return item;
}

}  // namespace

// Affects only windows that have no session menu yet, because installConnectionMenu leaves an
// installed one alone. Passing an empty factory brings back the built-in menu.
void TVOConnectionWindow::setConnectionMenuFactory(ConnectionMenuFactory factory) {
    menuFactory() = std::move(factory);
}

// Toolbar -------------------------------------------------------------------------------------

TVOToolbar* TVOConnectionWindow::toolbar() const {
    return ui_->toolbar;
}

// Builds the bar from one table, whose order is the order on screen, and then hangs the two pop-up
// menus on it. It has to run before setDisplaysMenu, which uses the displays item and
// displaysMenu_ without checking for null.
void TVOConnectionWindow::setUpToolbar() {
    // The identifier becomes the item's object name and so the key for toolbarItem() and for the
    // controller's validation. The action is passed on as a name, with this window as its target.
    struct Item {
        const char* identifier;
        const char* label;
        const char* icon;
        const char* action;
        bool popUp;
        bool checkable;
    };
    const Item items[] = {
        {"scaling", "Scale to Fit", "zoom-fit-best", "toggleScaling", false, true},
        {"control", "OBSERVE", "input-mouse", "toggleControlMode", false, true},
        {"cursor", "HIDE", "input-tablet", "toggleCursorMode", false, true},
        {"displays", "Displays", "video-display", "displays", true, false},
        {"clipboard", "Clipboard", "edit-paste", "clipboardAction", true, false},
        {"screenshot", "Screenshot", "camera-photo", "takeScreenshot", false, false},
        {"disconnect", "Disconnect", "network-disconnect", "toolbarDisconnect", false, false},
    };
    TVOToolbar* bar = ui_->toolbar;
    bar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    for (const Item& entry : items) {
        // The popUp flag picks the class, and the static_casts to TVOPopUpToolbarItem for
        // "clipboard" and "displays" hold only while both rows have it set to true.
        TVOToolbarItem* item = entry.popUp ? new TVOPopUpToolbarItem(bar) : new TVOToolbarItem(bar);
        item->setObjectName(entry.identifier);
        auto* button = new QToolButton;
        // The button's name is derived from the item's, so "scaling" holds a button called
        // "scalingButton" and the two can be told apart in a search by name.
        button->setObjectName(QString(entry.identifier) + "Button");
        button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        button->setIcon(QIcon::fromTheme(entry.icon));
        button->setText(TVOLocalizedQString(entry.label));
        button->setCheckable(entry.checkable);
        button->setAutoRaise(true);
        item->setView(button);
        item->setTarget(this);
        item->setAction(entry.action);
        bar->addAction(item);
    }
    // The clipboard pop-up sends or fetches the clipboard by hand; received content waits
    // in a picker below it while sharing is off.
    clipboardMenu_ = new QMenu(this);
    clipboardMenu_->setObjectName("clipboardMenu");
    // Both items carry the same tags as their twins in the Connection menu, so one answer from the
    // controller's validateMenuItem enables or hides them in both places.
    addTagged(clipboardMenu_, TVOLocalizedQString("Send Clipboard"),
              TVOConnectionWindowController::kSendPasteboardTag, [this] { sendPasteboard(); });
    addTagged(clipboardMenu_, TVOLocalizedQString("Receive Clipboard"),
              TVOConnectionWindowController::kReceivePasteboardTag,
              [this] { receivePasteboard(); });
    connect(clipboardMenu_, &QMenu::aboutToShow, this, [this] { validateMenu(clipboardMenu_); });
    auto* clipboard = static_cast<TVOPopUpToolbarItem*>(toolbarItem("clipboard"));
    clipboard->setMenu(clipboardMenu_);
    setClipboardToolbarItem(clipboard->view());
    displaysMenu_ = new QMenu(this);
    // The list is asked for again at each opening, so a display added or removed since the last
    // time shows up. If the answer has no submenu, the entries from the previous fill stay.
    connect(displaysMenu_, &QMenu::aboutToShow, this, [this] {
        const TVOMenuItemValidation answer =
            controller_->validateMenuItem(TVOConnectionWindowController::kDisplaysTag);
        if (answer.submenu) fillDisplaysMenu(displaysMenu_, *answer.submenu);
    });
}

// A linear search by object name over the bar's actions. The first match decides, and the result
// is null when no name matches or the match is not a TVOToolbarItem, so callers that can't be sure
// of the name must check.
TVOToolbarItem* TVOConnectionWindow::toolbarItem(const QString& identifier) const {
    for (QAction* action : ui_->toolbar->actions())
        if (action->objectName() == identifier) return qobject_cast<TVOToolbarItem*>(action);
    return nullptr;
}

// An empty label keeps the button's present text, but the tool tip is replaced even when it is
// empty, which clears the old one.
void TVOConnectionWindow::setToolbarItemLook(TVOToolbarItemKind kind,
                                             const TVOToolbarItemLook& look) {
    TVOToolbarItem* item = toolbarItem(identifierOf(kind));
    QAbstractButton* button = item ? item->button() : nullptr;
    if (!button) return;
    // Only state 1 shows as pressed; 0 or any other value leaves the button up. Buttons that
    // aren't checkable, such as "screenshot", skip this.
    if (button->isCheckable()) button->setChecked(look.state == 1);
    if (!look.label.empty()) button->setText(QString::fromStdString(look.label));
    button->setToolTip(QString::fromStdString(look.toolTip));
}

// The toolbar checks its own items, but the entries in the clipboard pop-up are not among them and
// are validated separately. The null checks allow a call before the pop-up or the controller
// exists.
void TVOConnectionWindow::validateToolbar() {
    ui_->toolbar->validateVisibleItems();
    if (clipboardMenu_ && controller_) validateMenu(clipboardMenu_);
}

bool TVOConnectionWindow::validateToolbarItem(QAction* item) {
    return controller_->validateToolbarItem(item->objectName().toStdString());
}

// isVisibleTo asks whether the bar would show if the window did, so a window that isn't on screen
// yet still reports its toolbar as visible.
bool TVOConnectionWindow::isToolbarVisible() const {
    return ui_->toolbar->isVisibleTo(const_cast<TVOConnectionWindow*>(this)) && !isFullScreen();
}

// Serves both the toolbar pop-up and the Displays submenu of the View menu. Clearing deletes the
// actions the menu owns along with their connections, so repeated fills don't pile up handlers.
void TVOConnectionWindow::fillDisplaysMenu(QMenu* menu,
                                           const std::vector<TVODisplayMenuItem>& items) {
    menu->clear();
    for (const TVODisplayMenuItem& entry : items) {
        // The pop-up's title item is the button's own face here.
        if (entry.tag == TVOConnectionWindowController::kDisplaysTitleTag) continue;
        // The tag and the id are copied for the click handler, since entry refers to the caller's
        // list, which may be gone by the time the user picks a display.
        const int tag = entry.tag;
        const uint32_t id = entry.displayId;
        QAction* item = addTagged(menu, QString::fromStdString(entry.title), tag, {});
        connect(item, &QAction::triggered, this,
                [this, tag, id] { controller_->displaySelectionChanged(tag, id); });
        item->setCheckable(true);
        // Clicking a checkable item flips its mark by itself. The mark is put right from the
        // controller's list at the next fill.
        item->setChecked(entry.checked);
        item->setIcon(QIcon(QPixmap::fromImage(entry.icon)));
    }
}

// No value takes the pop-up off the button, while an empty list leaves it there with nothing in
// it. The menu object itself is kept in both cases and filled again later.
void TVOConnectionWindow::setDisplaysMenu(
    const std::optional<std::vector<TVODisplayMenuItem>>& items) {
    auto* item = static_cast<TVOPopUpToolbarItem*>(toolbarItem("displays"));
    if (!items) {
        item->setMenu(nullptr);
        displaysMenu_->clear();
        return;
    }
    fillDisplaysMenu(displaysMenu_, *items);
    item->setMenu(displaysMenu_);
}

// Modes ---------------------------------------------------------------------------------------

bool TVOConnectionWindow::connectionViewScalingEnabled() const {
    // With no connection view, scaling counts as off, and the local cursor further down likewise
    // as not shown.
    return connectionView_ && connectionView_->scalingEnabled();
}

// Without a view the value is dropped and not kept for later. The controller runs
// initToolbarSettings when a view is newly made, so modes belong after that point.
void TVOConnectionWindow::setConnectionViewScalingEnabled(bool enabled) {
    if (connectionView_) connectionView_->setScalingEnabled(enabled);
}

void TVOConnectionWindow::setConnectionViewInControlMode(bool inControlMode) {
    if (connectionView_) connectionView_->setInControlMode(inControlMode);
}

bool TVOConnectionWindow::connectionViewShowsLocalCursor() const {
    return connectionView_ && connectionView_->showLocalCursor();
}

void TVOConnectionWindow::setConnectionViewShowsLocalCursor(bool show) {
    if (connectionView_) connectionView_->setShowLocalCursor(show);
}

// Sizing and full screen ----------------------------------------------------------------------

void TVOConnectionWindow::setContentAspectRatio(const std::optional<QSizeF>& ratio) {
    // Qt keeps no aspect ratio for a window: fitting the window to the picture does its work.
    contentAspectRatio_ = ratio;
}

// A size with a width or height of zero or less counts as empty and lifts the limit, so 0 by 600
// means no maximum and not a flat window.
void TVOConnectionWindow::setContentMaxSize(const QSizeF& size) {
    contentMaxSize_ = size.isEmpty() ? std::nullopt : std::optional(size);
    applyMaximumSize(true);
}

// Turns a limit on the picture into one on the whole window. If a 1040 by 860 window holds a 1024
// by 768 content view, the chrome is 16 by 92, and a picture of at most 1920 by 1080 allows a
// window of 1936 by 1172. Passing false for measure keeps the last chrome size, for moments when
// the layout is in transition.
void TVOConnectionWindow::applyMaximumSize(bool measure) {
    if (measure && !isFullScreen()) chromeAround_ = size() - ui_->contentView->size();
    if (isFullScreen() || !contentMaxSize_) {
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        return;
    }
    // What the window adds around the picture, as measured out of full screen.
    const QSize around =
        chromeAround_.isValid() ? chromeAround_ : size() - ui_->contentView->size();
    // Rounding up keeps a fractional picture size whole: 1279.5 points need 1280 pixels, and
    // cutting the half off would leave the window just too small.
    const QSize most(static_cast<int>(std::ceil(contentMaxSize_->width())) + around.width(),
                     static_cast<int>(std::ceil(contentMaxSize_->height())) + around.height());
    // The maximum is kept from falling below the minimum in either direction. With a minimum of
    // 400 by 300, a computed 200 by 350 becomes 400 by 350.
    setMaximumSize(most.expandedTo(minimumSize()));
}

QRectF TVOConnectionWindow::windowFrame() const {
    return QRectF(frameGeometry());
}

// Takes a frame with decoration and sets the geometry inside it, the counterpart of windowFrame().
void TVOConnectionWindow::setWindowFrame(const QRectF& frame) {
    // The frame includes the window manager's decoration; the geometry is inside it.
    const QRect outer = frameGeometry();
    const QRect inner = geometry();
    // Each margin is the gap between the two rectangles on one side: a frame starting at y 100
    // with its geometry at y 130 has a top margin of 30. Before the window manager has decorated
    // the window both rectangles agree and the margins are zero.
    const QMargins decoration(inner.left() - outer.left(), inner.top() - outer.top(),
                              outer.right() - inner.right(), outer.bottom() - inner.bottom());
    // toAlignedRect rounds outwards to whole pixels, so a fractional frame is covered completely
    // before the decoration is taken off.
    const QRect wanted = frame.toAlignedRect().marginsRemoved(decoration);
    setGeometry(wanted);
}

// Leaves out space reserved by panels and docks. Without a screen the result is a null rectangle,
// which callers must not take for a real area.
QRectF TVOConnectionWindow::screenAvailableGeometry() const {
    const QScreen* current = screen();
    return current ? QRectF(current->availableGeometry()) : QRectF();
}

QSizeF TVOConnectionWindow::screenViewFrameSize() const {
    if (!connectionView_) return {};
    // Worked out from the content view: a view still hidden behind the placeholder has not
    // been laid out yet.
    return TVOConnectionViewGeometry::documentFrame(connectionView_->screenSizeInPoints(),
                                                    QRectF(ui_->contentView->rect()),
                                                    connectionView_->scalingEnabled())
        .size();
}

// Measured from the outer frame, so it includes the window manager's decoration. chromeAround_ in
// applyMaximumSize starts from size() and doesn't; the two can't be swapped.
QSizeF TVOConnectionWindow::nonContentSize() const {
    return QSizeF(frameGeometry().size() - ui_->contentView->size());
}

// Asking for the state the window is already in does nothing. Otherwise a second call to enter
// would save the hidden toolbar and the full screen geometry as the state to return to.
void TVOConnectionWindow::setFullScreen(bool fullScreen) {
    if (fullScreen == isFullScreen()) return;
    if (fullScreen) {
        // The toolbar hides in full screen, and the window may grow past the remote size. The
        // menu bar stays: it is the way out again.
        toolbarVisibleBeforeFullScreen_ = ui_->toolbar->isVisibleTo(this);
        geometryBeforeFullScreen_ = geometry();
        ui_->toolbar->hide();
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        showFullScreen();
        return;
    }
    // This comes before applyMaximumSize, which lifts the limit as long as isFullScreen() is true.
    // The limit in turn is set before the old geometry, so that geometry is applied under the
    // limit it had.
    showNormal();
    ui_->toolbar->setVisible(toolbarVisibleBeforeFullScreen_);
    // Back where it was: the size limit is measured on the window as it was then.
    applyMaximumSize(false);
    if (geometryBeforeFullScreen_.isValid()) setGeometry(geometryBeforeFullScreen_);
}

// Screenshot ----------------------------------------------------------------------------------

void TVOConnectionWindow::showScreenshotSharingPicker(const QImage& image) {
    // The menu deletes itself on closing, and the handlers hold the image by value, so the picture
    // lasts as long as the menu can still be used. Closing the menu without a choice tells the
    // controller nothing from here.
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setObjectName("sharingServicePicker");
    // Becomes null if the window is destroyed while the menu is up, and the handlers test it
    // before reaching for the controller.
    QPointer<TVOConnectionWindow> self(this);
    menu->addAction(QIcon::fromTheme("edit-copy"), TVOLocalizedQString("Copy to Clipboard"), this,
                    [self, image] {
                        if (!self) return;
                        self->controller_->sharingServicePickerDidChoose();
                        self->controller_->copyImageToPasteboard(image);
                    });
    menu->addAction(QIcon::fromTheme("computer"), TVOLocalizedQString("Save Screen Capture As..."),
                    this, [self, image] {
                        if (!self) return;
                        self->controller_->sharingServicePickerDidChoose();
                        self->controller_->saveImageToDisk(image);
                    });
    // In full screen the toolbar is hidden and its button gives no usable position, so the menu
    // opens at the centre of the window instead.
    QWidget* anchor = toolbarItem("screenshot")->view();
    menu->popup(anchor && anchor->isVisible() ? anchor->mapToGlobal(anchor->rect().bottomLeft())
                                              : mapToGlobal(rect().center()));
}

// Returns at once; the answer comes later through done, with the chosen path or with no value
// after a cancel. The window is the context of the connection, so done isn't called once the
// window has been destroyed.
void TVOConnectionWindow::runSavePanel(
    const std::string& suggestedName, std::function<void(const std::optional<std::string>&)> done) {
    auto* panel = new QFileDialog(this);
    panel->setObjectName("screenshotSavePanel");
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setWindowModality(Qt::WindowModal);
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setNameFilter(TVOLocalizedQString("PNG image") + " (*.png)");
    // A name typed without an ending gets one, so "desk" is returned as "desk.png".
    panel->setDefaultSuffix("png");
    // The Pictures folder may be unset or may not have been created, and the panel then starts in
    // the home folder.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (folder.isEmpty() || !QDir(folder).exists()) folder = QDir::homePath();
    panel->setDirectory(folder);
    panel->selectFile(QString::fromStdString(suggestedName));
    connect(panel, &QFileDialog::finished, this, [panel, done](int result) {
        const QStringList files = panel->selectedFiles();
        // An accepted panel with no file in its list is reported like a cancel, which keeps
        // front() off an empty list.
        if (result == QDialog::Accepted && !files.isEmpty())
            done(files.front().toStdString());
        else
            done(std::nullopt);
    });
    panel->open();
}

// Looks for the library window by object name among the top-level widgets, so this window needs no
// pointer to it. A minimised library still counts, because Qt calls it visible.
bool TVOConnectionWindow::isLibraryWindowVisible() const {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == TVOConnectionWindowController::kLibraryWindowIdentifier &&
            widget->isVisible())
            return true;
    return false;
}

void TVOConnectionWindow::openURL(const std::string& url) {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

// Remote shortcuts ----------------------------------------------------------------------------

void TVOConnectionWindow::resetModifierKeys() {
    // Like the other calls that pass keys to the remote side, this is dropped when there is no
    // connection view; nothing is queued for a later session.
    if (connectionView_) connectionView_->keyboard().resetModifierKeys();
}

void TVOConnectionWindow::performKeySequence(const platform::Array& sequence) {
    if (connectionView_) connectionView_->keyboard().performKeySequence(sequence);
}

void TVOConnectionWindow::sendShortcut(const platform::Array& sequence, int identifier) {
    if (connectionView_) connectionView_->keyboard().sendShortcut(&sequence, identifier);
}

void TVOConnectionWindow::performShortcutCtrlAltDel() {
    if (connectionView_) connectionView_->keyboard().performShortcutCtrlAltDel();
}

void TVOConnectionWindow::performShortcutLogOut() {
    if (connectionView_) connectionView_->keyboard().performShortcutLogOut();
}

void TVOConnectionWindow::sendBackslash() {
    if (connectionView_) connectionView_->keyboard().sendBackslash();
}

void TVOConnectionWindow::performScreenEdgeGestureAtCorner(unsigned corner) {
    if (connectionView_) connectionView_->keyboard().performScreenEdgeGestureAtCorner(corner);
}

void TVOConnectionWindow::sendKey(const std::string& key) {
    if (connectionView_) connectionView_->keyboard().sendKey(key);
}

void TVOConnectionWindow::keyDown(QKeyEvent* event) {
    // Only while the remote screen takes the window's keys; else the key is dropped, as
    // a trapped key equivalent must never fire a local menu item.
    if (eventDelegate() && connectionView_) connectionView_->shouldHandleEvent(event);
}

// Turns a Mac key code into a Qt key sequence by searching the key table backwards. The reverse
// map is built once, on the first call, by trying each Qt key in three ranges.
QKeySequence TVOConnectionWindow::keySequenceForShortcut(int keyCode, uint64_t modifierFlags) {
    static const std::map<int, int> qtKeys = [] {
        std::map<int, int> table;
        auto add = [&table](int first, int last) {
            for (int key = first; key <= last; ++key) {
                const int code = TVOKeyCodeTable::macKeyCodeForQtKey(key);
                // A negative code means the Qt key has no Mac counterpart. When several Qt keys
                // share a code the first one tried wins, so the order of the add calls and of the
                // keys within a range decides which key the menu shows.
                if (code >= 0 && !table.count(code)) table[code] = key;
            }
        };
        add(Qt::Key_Space, Qt::Key_AsciiTilde);
        add(Qt::Key_Escape, Qt::Key_PageDown);
        add(Qt::Key_F1, Qt::Key_F20);
        return table;
    }();
    const auto found = qtKeys.find(keyCode);
    // An unknown key code gives an empty sequence, and setShortcutKeyEquivalent then removes the
    // item's shortcut.
    if (found == qtKeys.end()) return {};
    int modifiers = 0;
    // Control stays Control, Option becomes Alt and Command becomes Meta. Shift and Command with
    // the A key thus give Key_A with the Shift and Meta bits set.
    if (modifierFlags & tvokeys::kModifierShift) modifiers |= Qt::ShiftModifier;
    if (modifierFlags & tvokeys::kModifierControl) modifiers |= Qt::ControlModifier;
    if (modifierFlags & tvokeys::kModifierOption) modifiers |= Qt::AltModifier;
    if (modifierFlags & tvokeys::kModifierCommand) modifiers |= Qt::MetaModifier;
    return QKeySequence(found->second | modifiers);
}

// Searches only the direct entries of the Shortcuts menu, so equal tags in other menus aren't
// touched. Before buildSessionMenu has set shortcutsMenu_ the call does nothing.
void TVOConnectionWindow::setShortcutKeyEquivalent(int tag, int keyCode, uint64_t modifierFlags) {
    if (!shortcutsMenu_) return;
    for (QAction* item : shortcutsMenu_->actions()) {
        bool ok = false;
        // The conversion stands first because it fills in ok. A missing property reads as 0, and
        // without the test of ok a search for tag 0 would match untagged items.
        if (item->property(kSessionTagProperty).toInt(&ok) != tag || !ok || item->isSeparator())
            continue;
        item->setShortcut(keySequenceForShortcut(keyCode, modifierFlags));
    }
}

// Session menu --------------------------------------------------------------------------------

QAction* TVOConnectionWindow::menuItemWithTag(int tag) const {
    auto* bar = qobject_cast<QMenuBar*>(menuWidget());
    if (!bar) return nullptr;
    std::function<QAction*(const QList<QAction*>&)> search =
        [&](const QList<QAction*>& actions) -> QAction* {
        for (QAction* action : actions) {
            bool ok = false;
            if (action->property(kSessionTagProperty).toInt(&ok) == tag && ok) return action;
            if (action->menu())
                if (QAction* inner = search(action->menu()->actions())) return inner;
        }
        return nullptr;
    };
    return search(bar->actions());
}

// Brings each tagged item in line with the controller just before the menu shows. An answer
// without a title leaves the present text, and items without a tag keep their state.
void TVOConnectionWindow::validateMenu(QMenu* menu) {
    for (QAction* item : menu->actions()) {
        if (item->objectName() == "toggleFullScreenMenuItem")
            item->setText(
                TVOLocalizedQString(isFullScreen() ? "Exit Full Screen" : "Enter Full Screen"));
        bool ok = false;
        const int tag = item->property(kSessionTagProperty).toInt(&ok);
        if (!ok) continue;
        const TVOMenuItemValidation answer = controller_->validateMenuItem(tag);
        item->setEnabled(answer.enabled);
        item->setVisible(!answer.hidden);
        if (answer.title) item->setText(QString::fromStdString(*answer.title));
        // The submenu opened from here has no refresh handler of its own, so it is filled as its
        // parent menu opens.
        if (tag == TVOConnectionWindowController::kDisplaysTag && item->menu() && answer.submenu)
            fillDisplaysMenu(item->menu(), *answer.submenu);
    }
}

// Builds the menu but doesn't install it; that is left to installConnectionMenu. The titles given
// here are starting texts that validateMenu may replace when a menu opens.
TVOConnectionMenu* TVOConnectionWindow::buildSessionMenu() {
    auto* bar = new TVOConnectionMenu(this);
    // The handlers keep this plain pointer, so the controller must not be replaced while the menu
    // can still be used.
    auto* c = controller_.get();
    auto addMenu = [this, bar](const char* title) {
        QMenu* menu = bar->addMenu(TVOLocalizedQString(title));
        connect(menu, &QMenu::aboutToShow, this, [this, menu] { validateMenu(menu); });
        return menu;
    };

    QMenu* connection = addMenu("Connection");
    addTagged(connection, TVOLocalizedQString("Show Library"),
              TVOConnectionWindowController::kShowLibraryTag, [c] { c->showLibraryWindow(); });
    addTagged(connection, TVOLocalizedQString("Tevalo Connect Account…"), 0,
              [c] { c->createTevaloConnectAccount(); });
    connection->addSeparator();
    // Items with tag 0 can't be told apart by tag, so this one gets an object name to be found by.
    // The full screen item does too, and validateMenu relies on that name to switch its title.
    addTagged(connection, TVOLocalizedQString("Take Screenshot"), 0, [c] {
        c->takeScreenshot();
    })->setObjectName("takeScreenshotMenuItem");
    addTagged(connection, TVOLocalizedQString("Close Connection"), 0,
              [c] { c->closeCurrentConnection(); });
    connection->addSeparator();
    addTagged(connection, TVOLocalizedQString("Send Clipboard"),
              TVOConnectionWindowController::kSendPasteboardTag, [c] { c->sendPasteboard(); });
    addTagged(connection, TVOLocalizedQString("Receive Clipboard"),
              TVOConnectionWindowController::kReceivePasteboardTag,
              [c] { c->receivePasteboard(); });

    QMenu* view = addMenu("View");
    addTagged(view, TVOLocalizedQString("TURN_SCALING_OFF"),
              TVOConnectionWindowController::kScalingTag, [c] { c->toggleScaling(); });
    addTagged(view, TVOLocalizedQString("SWITCH_TO_OBSERVE_MODE"),
              TVOConnectionWindowController::kControlModeTag, [c] { c->toggleControlMode(); });
    addTagged(view, TVOLocalizedQString("HIDE_LOCAL_CURSOR"),
              TVOConnectionWindowController::kLocalCursorTag, [c] { c->toggleCursorMode(); });
    view->addSeparator();
    QAction* displaysItem = addTagged(view, TVOLocalizedQString("Displays"),
                                      TVOConnectionWindowController::kDisplaysTag, {});
    // Starts out empty and is filled by validateMenu each time the View menu opens.
    displaysItem->setMenu(new QMenu(view));
    view->addSeparator();
    addTagged(view, TVOLocalizedQString("Enter Full Screen"), 0, [c] {
        c->toggleFullScreen();
    })->setObjectName("toggleFullScreenMenuItem");

    shortcutsMenu_ = addMenu("Shortcuts");
    // The position gives the tag, with the first title at tag 1, so "Ctrl-Alt-Del" is tag 6.
    // Moving a title changes which shortcut it sends.
    const char* titles[] = {
        "Mission Control", "Application Windows", "Move Left a Space", "Move Right a Space",
        "Spotlight",       "Ctrl-Alt-Del",        "Log Out",           "Backslash"};
    for (int tag = 1; tag <= 8; ++tag) {
        // Sets the first five entries apart from the last three.
        if (tag == 6) shortcutsMenu_->addSeparator();
        addTagged(shortcutsMenu_, TVOLocalizedQString(titles[tag - 1]), tag,
                  [c, tag] { c->performShortcutWithTag(tag); });
    }

    QMenu* window = addMenu("Window");
    addTagged(window, TVOLocalizedQString("Zoom"), 0, [c] { c->zoom(); });
    addTagged(window, TVOLocalizedQString("Library"),
              TVOConnectionWindowController::kShowLibraryWindowTag,
              [c] { c->showLibraryWindow(); });
    return bar;
}

// The controller calls this each time the window becomes key, and the first line keeps it from
// building a second menu.
void TVOConnectionWindow::installConnectionMenu() {
    if (dynamic_cast<TVOConnectionMenu*>(menuWidget())) return;
    // A factory that returns null leaves the window without a new menu; the built-in one is used
    // only when no factory is set.
    TVOConnectionMenu* menu = menuFactory() ? menuFactory()(*this) : buildSessionMenu();
    if (!menu) return;
    setMenuWidget(menu);
}
