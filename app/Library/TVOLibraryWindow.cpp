#include "app/Library/TVOLibraryWindow.h"

#include <QApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QStyle>
#include <QToolButton>
#include <QUrl>
#include <filesystem>

#include "app/Cloud/TQTevaloConnectService.h"
#include "app/Cloud/TVOTevaloConnectWindow.h"
#include "app/Controls/TVOToolbar.h"
#include "app/Discovery/TVOAvailableComputersDataSource.h"
#include "app/Library/TVOOpenLinkSheet.h"
#include "app/Library/TVOSavedVederirView.h"
#include "app/Library/TVOUndoManager.h"
#include "app/Localization/TVOLocalizedString.h"
#include "app/Session/TVOConnectionWindow.h"
#include "app/Settings/TVOScreenSettingsWindow.h"

namespace {

constexpr char kLibraryTagProperty[] = "tevaloTag";

// A session window as the library keeps it: released with deleteLater, as it may be in
// the middle of its own close when the library lets it go.
class SessionWindow : public TVOLibrarySessionWindow {
  public:
    explicit SessionWindow(TVOConnectionWindow* window) : window_(window) {}
    ~SessionWindow() override {
        if (window_) window_->deleteLater();
    }
    TVOConnectionWindowController& controller() override { return window_->controller(); }
    void makeKeyAndOrderFront() override {
        if (window_) window_->showAndMakeKey();
    }

  private:
    QPointer<TVOConnectionWindow> window_;
};

}  // namespace

// The controller and its window.

std::unique_ptr<TVOLibraryWindowController> TVOLibraryWindowController::createWithWindow(
    Environment environment) {
    auto* window = new TVOLibraryWindow();
    const bool standardSessionWindows = !environment.makeSessionWindow;
    auto controller = std::make_unique<TVOLibraryWindowController>(*window, std::move(environment));
    if (standardSessionWindows) {
        // Session windows carry the update item in their first menu too.
        auto* library = controller.get();
        controller->environment_.makeSessionWindow =
            [library](const std::shared_ptr<TVOScreen>& screenToRestore, bool availableLocally) {
                // The Settings button of a session's error sheet opens the screen's settings
                // over the library window.
                TVOConnectionWindowController::Environment sessionEnvironment;
                sessionEnvironment.showSettingsForScreen =
                    [library, alive = library->alive_](const std::shared_ptr<TVOScreen>& screen) {
                        if (!*alive || !screen) return;
                        library->showWindow();
                        library->savedVederirViewController().editScreen(screen);
                    };
                auto* sessionWindow = new TVOConnectionWindow(screenToRestore, availableLocally,
                                                              std::move(sessionEnvironment));
                if (auto* bar = qobject_cast<QMenuBar*>(sessionWindow->menuWidget()))
                    if (!bar->actions().isEmpty())
                        library->addCheckForUpdatesMenuItem(bar->actions().first()->menu());
                return std::make_shared<SessionWindow>(sessionWindow);
            };
    }
    controller->setWindow(window);
    controller->windowOwner_ = std::shared_ptr<QWidget>(window, [](QWidget* w) { delete w; });
    window->setController(controller.get());
    // The update check speaks through the library window.
    TVOUpdater::Hooks hooks;
    QPointer<TVOLibraryWindow> parent(window);
    hooks.showAlert = [parent](const TVOAlertSpec& alertSpec, std::function<void(int)> done) {
        TVOPresenter::standard().alert(alertSpec, parent.data(),
                                       [done = std::move(done)](int code, bool) {
                                           if (done) done(code);
                                       });
    };
    hooks.openURL = [](const std::string& url) {
        QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
    };
    controller->updater().setHooks(std::move(hooks));
    return controller;
}

void TVOLibraryWindowController::addCheckForUpdatesMenuItem(QMenu* applicationMenu) {
    if (!applicationMenu) return;
    auto* item = new QAction(TVOLocalizedQString("CHECK_FOR_UPDATES"), applicationMenu);
    QObject::connect(item, &QAction::triggered, item, [this, alive = alive_] {
        if (*alive) checkForUpdates();
    });
    const auto actions = applicationMenu->actions();
    applicationMenu->insertAction(actions.size() > 1 ? actions.at(1) : nullptr, item);
}

// The window.

TVOLibraryWindow::TVOLibraryWindow(QWidget* parent) : QMainWindow(parent) {
    setObjectName("library");
    setWindowTitle(QStringLiteral("Tevalo"));
    resize(900, 600);
    setMinimumSize(560, 360);
    buildToolbar();
    openLinkSheet_ = new TVOOpenLinkSheet(this);
    tevaloConnectWindow_ = new TVOTevaloConnectWindow(this);
}

TVOLibraryWindow::~TVOLibraryWindow() {
    for (auto token : observers_)
        platform::NotificationCenter::defaultCenter().removeObserver(token);
    // The view goes before the controller's browser.
    delete savedVederirView_;
    savedVederirView_ = nullptr;
}

void TVOLibraryWindow::setController(TVOLibraryWindowController* controller) {
    controller_ = controller;
    TVOSavedVederirViewController& browser = controller->savedVederirViewController();

    savedVederirView_ = new TVOSavedVederirView(browser, this);
    setCentralWidget(savedVederirView_);
    savedVederirView_->signedInProvider = [] {
        return TQTevaloConnectService::sharedService()->isSignedIn();
    };
    savedVederirView_->searchingProvider = [] {
        return TVOAvailableComputersDataSource::sharedInstance()->isSearchingForNearbyComputers();
    };
    savedVederirView_->refreshDiscovery = [] {
        TVOAvailableComputersDataSource::sharedInstance()->refresh();
    };
    savedVederirView_->discoveredViewHasCollapsed = [this](bool collapsed) {
        if (controller_) controller_->discoveredViewHasCollapsed(collapsed);
    };
    savedVederirView_->restoreDiscoveredViewState();
    setDiscoveredToggleOn(!savedVederirView_->isDiscoveredViewCollapsed());
    connect(savedVederirView_, &TVOSavedVederirView::signInRequested, this,
            [this] { controller_->signInWithTevaloConnect(); });
    connect(savedVederirView_, &TVOSavedVederirView::contextMenuRequested, this,
            [this](const QPoint& at, bool askToShare) {
                QMenu menu(this);
                const auto selected =
                    controller_->savedVederirViewController().selectedSavedScreen();
                if (!selected) return;
                menu.addAction(TVOLocalizedQString("CONNECT"), this,
                               [this] { controller_->connect(); });
                menu.addAction(TVOLocalizedQString("CONNECT_AS_GUEST"), this,
                               [this] { controller_->connectAsGuest(); })
                    ->setEnabled(askToShare);
                menu.addSeparator();
                menu.addAction(tr("Edit…"), this, [this] { controller_->edit(); });
                menu.addAction(tr("Duplicate"), this, [this] { controller_->duplicate(); });
                menu.addAction(tr("Export…"), this, [this] { controller_->exportScreenAs(); });
                menu.addSeparator();
                menu.addAction(TVOLocalizedQString("STR_DELETE"), this,
                               [this] { controller_->deleteSelected(); });
                menu.exec(at);
            });

    // The settings sheet edits the browser's copy; Ok stores it.
    browser.onEditScreen = [this, &browser](const std::shared_ptr<TVOScreen>& screen) {
        TVOScreenSettingsWindow::beginSheet(
            *screen, this, [&browser](int returnCode, std::shared_ptr<TVOScreen> edited) {
                browser.settingsSheetEnded(returnCode, edited);
            });
    };
    // Items follow the selection (their shortcuts too, not only when a menu opens).
    auto selectionChanged = browser.onSelectionChanged;
    browser.onSelectionChanged = [this, selectionChanged] {
        if (selectionChanged) selectionChanged();
        validateInterface();
    };
    auto arrangementChanged = browser.onArrangementChanged;
    browser.onArrangementChanged = [this, arrangementChanged] {
        if (arrangementChanged) arrangementChanged();
        validateInterface();
    };

    // The discovered lists follow the available computers, which may change on any thread.
    auto& center = platform::NotificationCenter::defaultCenter();
    QPointer<TVOLibraryWindow> self(this);
    auto discoveredChanged = [self](const platform::Notification&) {
        QMetaObject::invokeMethod(
            qApp,
            [self] {
                if (self && self->controller_)
                    self->controller_->savedVederirViewController()
                        .updateDiscoveredViewDataSource();
            },
            Qt::QueuedConnection);
    };
    observers_.push_back(
        center.addObserver(kTVOAvailableComputersUpdatedNotification, nullptr, discoveredChanged));
    for (const char* name : {TQServiceSignedInNotification, TQServiceSignedOutNotification}) {
        observers_.push_back(
            center.addObserver(name, nullptr, [self](const platform::Notification&) {
                QMetaObject::invokeMethod(
                    qApp,
                    [self] {
                        if (self) self->validateInterface();
                    },
                    Qt::QueuedConnection);
            }));
    }

    buildMenus();
    controller->addCheckForUpdatesMenuItem(applicationMenu_);
    validateInterface();
}

TVOToolbarItem* TVOLibraryWindow::toolbarItem(const char* identifier) const {
    for (QAction* action : toolbar_->actions())
        if (action->objectName() == QLatin1String(identifier))
            return qobject_cast<TVOToolbarItem*>(action);
    return nullptr;
}

QAction* TVOLibraryWindow::menuItemWithTag(int tag) const {
    for (QMenu* menu : menus_)
        for (QAction* action : menu->actions())
            if (action->property(kLibraryTagProperty).toInt() == tag) return action;
    return nullptr;
}

void TVOLibraryWindow::buildToolbar() {
    toolbar_ = new TVOToolbar(tr("Library"), this);
    toolbar_->setObjectName("libraryToolbar");
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    addToolBar(Qt::TopToolBarArea, toolbar_);

    auto addButton = [this](const char* identifier, const QString& title,
                            QStyle::StandardPixmap icon, const QByteArray& action,
                            bool checkable = false) {
        auto* button = new QToolButton;
        button->setObjectName(QString::fromLatin1(identifier) + "Button");
        button->setText(title);
        button->setToolTip(title);
        button->setIcon(style()->standardIcon(icon));
        button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        button->setAutoRaise(true);
        button->setCheckable(checkable);
        auto* item = new TVOToolbarItem(toolbar_);
        item->setObjectName(identifier);
        item->setView(button);
        item->setTarget(this);
        item->setAction(action);
        toolbar_->addAction(item);
        return item;
    };
    addButton(kNewItem, tr("New"), QStyle::SP_FileDialogNewFolder, "newScreen");
    addButton(kEditItem, tr("Edit"), QStyle::SP_FileDialogDetailedView, "edit");
    addButton(kDeleteItem, TVOLocalizedQString("STR_DELETE"), QStyle::SP_TrashIcon, "deleteScreen");
    addButton(kConnectItem, TVOLocalizedQString("CONNECT"), QStyle::SP_MediaPlay, "connectScreen");

    auto* spacer = new QWidget;
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar_->addWidget(spacer);

    searchField_ = new QLineEdit;
    searchField_->setObjectName("globalSearchField");
    searchField_->setPlaceholderText(tr("Search"));
    searchField_->setClearButtonEnabled(true);
    searchField_->setMaximumWidth(220);
    connect(searchField_, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (controller_) controller_->searchTextChanged(text.toStdString());
    });
    toolbar_->addWidget(searchField_)->setObjectName(kSearchItem);

    addButton(kDiscoveredItem, tr("Nearby"), QStyle::SP_DriveNetIcon, "toggleDiscovered", true);
}

QAction* TVOLibraryWindow::addItem(QMenu* menu, const QString& title, int tag,
                                   std::function<void()> action, const QKeySequence& shortcut) {
    QAction* item = menu->addAction(title);
    item->setProperty(kLibraryTagProperty, tag);
    if (!shortcut.isEmpty()) item->setShortcut(shortcut);
    connect(item, &QAction::triggered, this, [action = std::move(action)] { action(); });
    return item;
}

void TVOLibraryWindow::buildMenus() {
    QMenuBar* bar = menuBar();
    bar->setObjectName("libraryMenu");
    TVOLibraryWindowController& c = *controller_;

    applicationMenu_ = bar->addMenu(QStringLiteral("Tevalo"));
    addItem(applicationMenu_, tr("Tevalo Website"), 0, [&c] { c.tevaloHomepage(); });
    applicationMenu_->addSeparator();
    addItem(
        applicationMenu_, tr("Quit Tevalo"), 0,
        [] {
            QApplication::closeAllWindows();
            qApp->quit();
        },
        QKeySequence::Quit);

    QMenu* file = bar->addMenu(tr("&File"));
    addItem(
        file, tr("New Screen…"), 0, [&c] { c.newScreen(); }, QKeySequence::New);
    addItem(
        file, TVOLocalizedQString("OPEN_LINK") + QStringLiteral("…"), 0,
        [&c] { c.showOpenLinkSheet(); }, QKeySequence(Qt::CTRL | Qt::Key_L));
    file->addSeparator();
    addItem(
        file, TVOLocalizedQString("CONNECT"), TVOLibraryMenuTag::Connect, [&c] { c.connect(); },
        QKeySequence(Qt::CTRL | Qt::Key_O));
    addItem(file, TVOLocalizedQString("CONNECT_AS_GUEST"), TVOLibraryMenuTag::AskToShare,
            [&c] { c.connectAsGuest(); });
    file->addSeparator();
    addItem(
        file, tr("Export…"), 0, [&c] { c.exportScreenAs(); }, QKeySequence(Qt::CTRL | Qt::Key_E));

    QMenu* edit = bar->addMenu(tr("&Edit"));
    addItem(
        edit, tr("Undo"), 0, [&c] { c.undoManager().undo(); }, QKeySequence::Undo);
    addItem(
        edit, tr("Redo"), 0, [&c] { c.undoManager().redo(); }, QKeySequence::Redo);
    edit->addSeparator();
    addItem(
        edit, tr("Edit Settings…"), TVOLibraryMenuTag::Edit, [&c] { c.edit(); },
        QKeySequence(Qt::CTRL | Qt::Key_I));
    addItem(
        edit, tr("Duplicate"), TVOLibraryMenuTag::Duplicate, [&c] { c.duplicate(); },
        QKeySequence(Qt::CTRL | Qt::Key_D));
    addItem(
        edit, TVOLocalizedQString("STR_DELETE"), TVOLibraryMenuTag::Delete,
        [&c] { c.deleteSelected(); }, QKeySequence::Delete);
    edit->addSeparator();
    addItem(
        edit, tr("Find"), 0, [&c] { c.find(); }, QKeySequence::Find);

    QMenu* view = bar->addMenu(tr("&View"));
    addItem(
        view, tr("Show or Hide Nearby Computers"), 0, [&c] { c.toggleDiscoveredView(); },
        QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_N));

    QMenu* account = bar->addMenu(tr("&Account"));
    addItem(account, TVOLocalizedQString("SIGN_IN"), TVOLibraryMenuTag::SignInOrOut,
            [&c] { c.signInOrOut(); });
    addItem(account, TVOLocalizedQString("CREATE_TQ_ACCOUNT"), TVOLibraryMenuTag::Account,
            [&c] { c.createTevaloConnectAccount(); });

    QMenu* window = bar->addMenu(tr("&Window"));
    addItem(window, tr("Library"), TVOLibraryMenuTag::ShowLibrary, [this] { showAndMakeKey(); });
    addItem(window, tr("Library"), TVOLibraryMenuTag::ShowLibraryHidden,
            [this] { showAndMakeKey(); });

    menus_ = {applicationMenu_, file, edit, view, account, window};
    for (QMenu* menu : menus_)
        connect(menu, &QMenu::aboutToShow, this, &TVOLibraryWindow::validateMenuItems);
}

void TVOLibraryWindow::validateMenuItems() {
    if (!controller_) return;
    for (QMenu* menu : menus_) {
        for (QAction* item : menu->actions()) {
            if (item->isSeparator()) continue;
            const int tag = item->property(kLibraryTagProperty).toInt();
            const auto state = controller_->validateMenuItem(tag);
            item->setEnabled(state.enabled);
            item->setVisible(!state.hidden);
            if (state.title) item->setText(QString::fromStdString(*state.title));
        }
    }
}

void TVOLibraryWindow::validateInterface() {
    validateMenuItems();
    if (toolbar_) toolbar_->validateVisibleItems();
}

bool TVOLibraryWindow::validateToolbarItem(QAction* item) {
    // A new screen needs no selection; the other commands act on the selected one.
    if (item->objectName() == QLatin1String(kNewItem)) return true;
    return controller_ && controller_->validateToolbarItem(item->objectName().toStdString());
}

// Actions.

void TVOLibraryWindow::newScreen(QObject*) {
    if (controller_) controller_->newScreen();
}

void TVOLibraryWindow::edit(QObject*) {
    if (controller_) controller_->edit();
}

void TVOLibraryWindow::deleteScreen(QObject*) {
    if (controller_) controller_->deleteSelected();
}

void TVOLibraryWindow::connectScreen(QObject*) {
    if (controller_) controller_->connect();
}

void TVOLibraryWindow::toggleDiscovered(QObject*) {
    if (controller_) controller_->toggleDiscoveredView();
}

// TVOLibraryWindowView.

void TVOLibraryWindow::showAlert(const TVOAlertSpec& alertSpec, std::function<void(int)> done) {
    TVOPresenter::standard().alert(alertSpec, this, [done = std::move(done)](int code, bool) {
        if (done) done(code);
    });
}

void TVOLibraryWindow::beginOpenLinkSheet(
    std::function<void(int, const std::optional<std::string>&)> done) {
    openLinkSheet_->reset();
    TVOPresenter::standard().beginSheet(openLinkSheet_, this,
                                        [this, done = std::move(done)](int code) {
                                            if (done) done(code, openLinkSheet_->link());
                                        });
}

void TVOLibraryWindow::beginSignInSheet(std::function<void(int)> done) {
    tevaloConnectWindow_->reset();
    TVOPresenter::standard().beginSheet(tevaloConnectWindow_, this,
                                        [done = std::move(done)](int code) {
                                            if (done) done(code);
                                        });
}

void TVOLibraryWindow::beginExportPanel(
    const std::string& proposedName, std::function<void(const std::optional<std::string>&)> done) {
    auto* panel = new QFileDialog(this, tr("Export"));
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setFileMode(QFileDialog::AnyFile);
    panel->setNameFilter(tr("Screen documents (*.screen)"));
    panel->setDefaultSuffix("screen");
    panel->selectFile(QString::fromStdString(proposedName));
    TVOPresenter::standard().beginSheet(panel, this, [panel, done = std::move(done)](int code) {
        std::optional<std::string> path;
        if (code == SheetCode::Ok && !panel->selectedFiles().isEmpty())
            path = panel->selectedFiles().first().toStdString();
        panel->deleteLater();
        if (done) done(path);
    });
}

void TVOLibraryWindow::setDiscoveredToggleOn(bool on) {
    if (TVOToolbarItem* item = toolbarItem(kDiscoveredItem))
        if (QAbstractButton* button = item->button()) button->setChecked(on);
}

void TVOLibraryWindow::toggleDiscoveredView() {
    if (savedVederirView_) savedVederirView_->toggleDiscoveredView();
}

void TVOLibraryWindow::focusSearchField() {
    searchField_->setFocus(Qt::ShortcutFocusReason);
    searchField_->selectAll();
}

void TVOLibraryWindow::makeLibraryMenuMain() {
    // Each window carries its own menu bar here; the library's only needs its items current.
    validateMenuItems();
}

void TVOLibraryWindow::openURL(const std::string& url) {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

void TVOLibraryWindow::showAndMakeKey() {
    show();
    raise();
    activateWindow();
}

void TVOLibraryWindow::orderOut() {
    hide();
}

bool TVOLibraryWindow::isFullScreen() const {
    return windowState().testFlag(Qt::WindowFullScreen);
}

void TVOLibraryWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && controller_)
        controller_->windowDidBecomeKey();
}
