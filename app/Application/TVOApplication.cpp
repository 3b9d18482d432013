#include "app/Application/TVOApplication.h"

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

#include "app/Diagnostics/TVODiagnosticsController.h"
#include "app/Diagnostics/TVOMoveApplication.h"
#include "app/Library/TVOLibraryWindowController.h"
#include "app/Localization/TVOLocalizedString.h"
#include "app/Settings/TVODesktopIntegration.h"
#include "app/Settings/TVOPreferencesWindow.h"
#include "app/Settings/TVOWelcomeToTevaloWindow.h"
#include "app/Shell/TVOComputerIcon.h"
#include "app/Shell/TVOPresenter.h"
#include "app/TVOMainBundle.h"
#include "logging/TLApplicationLogging.h"
#include "logging/TLLog.h"
#include "platform/files/StandardPaths.h"

namespace {

// The menu-bar item's image: "menubar-icon(-alt).png" of the resources, else a small
// monitor drawn here, so the item never shows blank.
QIcon menubarIcon(bool alternate) {
    const QString file = QString::fromStdString(platform::resourceDirectory()) +
                         (alternate ? "/menubar-icon-alt.png" : "/menubar-icon.png");
    QIcon icon(file);
    if (!icon.availableSizes().isEmpty()) return icon;
    QPixmap pixmap(44, 44);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor ink = alternate ? QColor("#ffffff") : QColor("#4a90d9");
    painter.setPen(QPen(ink, 4));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(5, 7, 34, 23), 3, 3);
    painter.setBrush(ink);
    painter.drawRect(QRectF(19, 31, 6, 5));
    painter.drawRoundedRect(QRectF(12, 36, 20, 4), 2, 2);
    return QIcon(pixmap);
}

}  // namespace

TVOApplication::TVOApplication(platform::UserDefaults& defaults) : defaults_(defaults) {
    library_ = TVOLibraryWindowController::createWithWindow();
    library_->onConnectionsChanged = [this] {
        if (launched_ && !quitting_) noteOpenWindows();
    };
    if (library_->window()) {
        takeOverQuitItems(library_->window());
        addApplicationMenuItems(library_->window());
    }

    TVOAppDelegate::Services services = TVOAppDelegate::standardServices();
    services.setUpLogging = [this] {
        fileLogger_ = logging::TLSetUpApplicationLogging(TVOLogsDirectory());
    };
    services.moveToApplicationsFolderIfNecessary = [] { moveToApplicationsFolderIfNecessary(); };
    // The crash reporter's launch step: a report a crashed run left is offered now.
    services.startCrashReporter = [this] {
        if (!fileLogger_) return;
        diagnostics_ = std::make_unique<TVODiagnosticsController>(library_->window(),
                                                                  fileLogger_->logFileManager());
        diagnostics_->offerPendingCrashReports();
    };
    delegate_ = std::make_unique<TVOAppDelegate>(defaults_, *this, std::move(services));
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { quitting_ = true; });
}

TVOApplication::~TVOApplication() {
    quitting_ = true;
    if (library_) library_->onConnectionsChanged = nullptr;
    delete statusItem_.data();
}

void TVOApplication::launch(const QStringList& requests) {
    delegate_->applicationWillFinishLaunching();
    if (!defaults_.boolean(TVOAppDelegate::kHideDockIconKey) || !isStatusItemAvailable())
        showLibraryWindow();
    deferWelcome_ = false;
    // The guide of a first launch opens over the library, not under it.
    if (welcomePending_) {
        welcomePending_ = false;
        showWelcomeGuide();
    }
    delegate_->applicationDidFinishLaunching();
    delegate_->restoreWindows();
    launched_ = true;
    noteOpenWindows();
    QStringList ofThisLaunch = requests;
    ofThisLaunch.removeAll(QString::fromLatin1("reopen"));
    handleRequests(ofThisLaunch);
}

void TVOApplication::handleRequests(const QStringList& requests) {
    std::vector<std::string> list;
    for (const QString& request : requests) list.push_back(request.toStdString());
    if (!list.empty()) delegate_->handleRequests(list);
}

void TVOApplication::quit() {
    if (quitting_) return;
    // The windows open now are the ones to restore: closing them below must not count.
    noteOpenWindows();
    quitting_ = true;
    QApplication::closeAllWindows();
    finishQuitting(0);
}

void TVOApplication::finishQuitting(int turns) {
    // A session window closes once its connection has; the loop ends after the last one
    // (or after two seconds). QCoreApplication::quit() would ask the windows again and
    // give up at the first that waits.
    if (library_->connections().empty() || turns >= 20) {
        QCoreApplication::exit(0);
        return;
    }
    QTimer::singleShot(100, this, [this, turns] { finishQuitting(turns + 1); });
}

void TVOApplication::noteOpenWindows() {
    std::vector<std::string> identifiers;
    for (const auto& [identifier, window] : library_->connections())
        identifiers.push_back(identifier);
    delegate_->saveRestorableWindows(identifiers);
}

void TVOApplication::addApplicationMenuItems(QWidget* window) {
    QMenuBar* bar = window->findChild<QMenuBar*>();
    if (!bar) return;
    QMenu* application = nullptr;
    for (QAction* action : bar->actions())
        if (action->menu() && action->text() == QStringLiteral("Tevalo"))
            application = action->menu();
    if (application) {
        QAction* first = application->actions().value(0);
        auto add = [&](const QString& title, auto slot, QKeySequence keys = {}) {
            auto* action = new QAction(title, application);
            action->setShortcut(keys);
            connect(action, &QAction::triggered, this, slot);
            application->insertAction(first, action);
        };
        add(tr("About Tevalo"), &TVOApplication::showAboutPanel);
        add(tr("Preferences…"), &TVOApplication::showPreferences, QKeySequence::Preferences);
        add(tr("Welcome to Tevalo"), &TVOApplication::showWelcomeGuide);
        application->insertSeparator(first);
    }
    QMenu* help = bar->addMenu(tr("&Help"));
    help->addAction(tr("Save Diagnostics Report…"), this, [this] {
        if (diagnostics_) diagnostics_->saveDiagnosticsReport();
    });
    help->addAction(tr("Contact Support…"), this, [this] {
        if (diagnostics_) diagnostics_->supportRequest();
    });
}

void TVOApplication::takeOverQuitItems(QWidget* window) {
    // The window's own Quit item closes windows one by one, which would read as the user
    // closing each session: it quits through here instead.
    const QKeySequence quitKeys = QKeySequence(QKeySequence::Quit);
    for (QAction* action : window->findChildren<QAction*>()) {
        const bool isQuit = (!quitKeys.isEmpty() && action->shortcut() == quitKeys) ||
                            action->text() == tr("Quit Tevalo");
        if (!isQuit) continue;
        disconnect(action, &QAction::triggered, nullptr, nullptr);
        connect(action, &QAction::triggered, this, &TVOApplication::quit);
    }
}

bool TVOApplication::connectToScreen(const std::shared_ptr<TVOScreen>& screen, bool asGuest) {
    return library_->connectToScreen(screen, asGuest);
}

bool TVOApplication::connectToFoundComputer(const std::shared_ptr<TVOFoundComputer>& computer,
                                            bool asGuest) {
    return library_->connectToFoundComputer(computer, asGuest);
}

bool TVOApplication::hasSessionWindow(const std::string& identifier) const {
    return library_->connections().count(identifier) > 0;
}

void TVOApplication::restoreSessionWindow(const std::shared_ptr<TVOScreen>& screen) {
    library_->restoreConnectionForScreen(screen);
}

void TVOApplication::showLibraryWindow() {
    library_->showWindow();
    if (QWidget* window = library_->window()) {
        window->raise();
        window->activateWindow();
    }
}

void TVOApplication::hideLibraryWindow() {
    library_->orderOut();
}

bool TVOApplication::hasVisibleWindows() const {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && widget->isWindow() && !(widget->windowType() == Qt::Popup))
            return true;
    return false;
}

void TVOApplication::showWelcomeGuide() {
    if (deferWelcome_) {
        welcomePending_ = true;
        return;
    }
    if (!welcomeWindow_) {
        welcomeWindow_ = new TVOWelcomeToTevaloWindow(defaults_);
        welcomeWindow_->setAttribute(Qt::WA_DeleteOnClose);
        welcomeWindow_->setWindowFlag(Qt::Window);
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame = welcomeWindow_->frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            welcomeWindow_->move(frame.topLeft());
        }
    }
    welcomeWindow_->show();
    welcomeWindow_->raise();
    welcomeWindow_->activateWindow();
}

void TVOApplication::showPreferences() {
    if (!preferencesWindow_) {
        TVOPreferencesWindow::Options options;
        options.application.showInMenuBar = [this](bool show) { delegate_->showInMenuBar(show); };
        options.application.hideDockIcon = [this](bool) { delegate_->hideDockIcon(); };
        preferencesWindow_ = new TVOPreferencesWindow(defaults_, std::move(options));
        preferencesWindow_->setAttribute(Qt::WA_DeleteOnClose);
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame = preferencesWindow_->frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            preferencesWindow_->move(frame.topLeft());
        }
    }
    preferencesWindow_->show();
    preferencesWindow_->raise();
    preferencesWindow_->activateWindow();
}

void TVOApplication::showAboutPanel() {
    auto* about = new QMessageBox(library_->window());
    about->setAttribute(Qt::WA_DeleteOnClose);
    about->setWindowTitle(tr("About Tevalo"));
    about->setIconPixmap(menubarIcon(false).pixmap(64, 64));
    about->setText(QStringLiteral("<b>Tevalo</b>"));
    about->setInformativeText(TVOLocalizedQString(
        "ABOUT_VERSION_FORMAT",
        {TVOInfoString("CFBundleShortVersionString"), TVOInfoString("CFBundleVersion")}));
    about->setStandardButtons(QMessageBox::Ok);
    about->setWindowModality(Qt::NonModal);
    about->show();
}

void TVOApplication::showAlert(const TVOAlertSpec& alertSpec, std::function<void(int)> done) {
    TVOPresenter::standard().alert(alertSpec, library_->window(),
                                   [done = std::move(done)](int code, bool) {
                                       if (done) done(code);
                                   });
}

bool TVOApplication::isStatusItemAvailable() const {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void TVOApplication::setStatusItemShown(bool shown) {
    if (!shown) {
        delete statusItem_.data();
        updateQuitOnLastWindowClosed();
        return;
    }
    if (statusItem_) return;
    statusItemMenu_.reset(makeStatusItemMenu());
    statusItem_ = new QSystemTrayIcon(menubarIcon(false), this);
    statusItem_->setObjectName("statusItem");
    statusItem_->setToolTip(QStringLiteral("Tevalo"));
    statusItem_->setContextMenu(statusItemMenu_.get());
    connect(statusItem_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                    showLibraryWindow();
            });
    statusItem_->show();
    updateQuitOnLastWindowClosed();
}

void TVOApplication::updateQuitOnLastWindowClosed() {
    // With a menu-bar item the application lives on without windows, as it brings them back.
    QApplication::setQuitOnLastWindowClosed(statusItem_.isNull());
}

QMenu* TVOApplication::makeStatusItemMenu() {
    auto* menu = new QMenu();
    menu->setObjectName("statusItemMenu");
    menu->addAction(tr("Show Library"), this, &TVOApplication::showLibraryWindow);
    QMenu* recent = menu->addMenu(tr("Recent Connections"));
    recent->setObjectName("statusItemRecentMenu");
    connect(recent, &QMenu::aboutToShow, this, [this, recent] {
        fillMenu(recent, delegate_->recentMenuEntries());
        recent->addSeparator();
        QAction* clear = recent->addAction(tr("Clear Menu"), this,
                                           [this] { delegate_->clearRecentDocuments(); });
        clear->setEnabled(delegate_->canClearRecentDocuments());
    });
    QMenu* discovered = menu->addMenu(tr("Discovered Computers"));
    discovered->setObjectName("statusItemDiscoveredMenu");
    connect(discovered, &QMenu::aboutToShow, this,
            [this, discovered] { fillMenu(discovered, delegate_->discoveredMenuEntries()); });
    menu->addSeparator();
    menu->addAction(tr("Preferences…"), this, &TVOApplication::showPreferences);
    menu->addAction(tr("Welcome to Tevalo"), this, &TVOApplication::showWelcomeGuide);
    menu->addAction(tr("About Tevalo"), this, &TVOApplication::showAboutPanel);
    menu->addSeparator();
    menu->addAction(tr("Quit Tevalo"), this, &TVOApplication::quit);
    return menu;
}

void TVOApplication::fillMenu(QMenu* menu, const std::vector<TVOAppDelegate::MenuEntry>& entries) {
    menu->clear();
    for (const TVOAppDelegate::MenuEntry& entry : entries) {
        using Kind = TVOAppDelegate::MenuEntry::Kind;
        if (entry.kind == Kind::Separator) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(QString::fromStdString(entry.title));
        if (entry.kind == Kind::Header) {
            action->setEnabled(false);
            continue;
        }
        if (entry.imageName == "tq-normal")
            action->setIcon(
                QIcon(QString::fromStdString(platform::resourceDirectory()) + "/tq-normal.png"));
        else if (entry.imageName.rfind("computer:", 0) == 0)
            action->setIcon(computerIconForName(QString::fromStdString(entry.imageName.substr(9))));
        action->setCheckable(entry.checked);
        action->setChecked(entry.checked);
        if (entry.screen) {
            connect(action, &QAction::triggered, this,
                    [this, screen = entry.screen] { delegate_->connectToRecentScreen(screen); });
        } else if (entry.computer) {
            connect(action, &QAction::triggered, this, [this, computer = entry.computer] {
                delegate_->connectToDiscoveredComputer(computer);
            });
        }
    }
}
