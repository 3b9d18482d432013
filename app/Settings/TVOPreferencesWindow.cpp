#include "app/Settings/TVOPreferencesWindow.h"

#include <QActionGroup>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QLayout>
#include <QPointer>
#include <QTabBar>

#include "app/Cloud/TVOUrlConnection.h"
#include "app/Localization/TVOLocalizedString.h"
#include "app/Session/TVOHotKeyCenter.h"
#include "app/Settings/TVOShortcutRecorderControl.h"
#include "app/Shell/TVOPresenter.h"
#include "app/Stores/TVOSavedConnectionsController.h"
#include "ui_TVOPreferencesWindow.h"

TVOPreferencesWindow::TVOPreferencesWindow(platform::UserDefaults& defaults, Options options,
                                           QWidget* parent)
    : QMainWindow(parent),
      ui_(std::make_unique<Ui::TVOPreferencesWindow>()),
      defaults_(defaults),
      options_(std::move(options)),
      controller_(defaults, options_.desktop, options_.application),
      shortcuts_(defaults) {
    ui_->setupUi(this);
    ui_->tabView->tabBar()->hide();
    // Each pane has its own window height.
    ui_->centralLayout->setSizeConstraint(QLayout::SetNoConstraint);
    layout()->setSizeConstraint(QLayout::SetNoConstraint);
    ui_->syncSectionLabel->setText(TVOLocalizedQString("STR_SYNC_NON_MAS"));
    if (options_.useStore && !options_.store)
        options_.store = TVOSavedConnectionsController::sharedInstance();

    QAction* paneActions[] = {ui_->TVOGeneralPreferences, ui_->TVOSyncPreferences,
                              ui_->TVOPasswordsPreferences, ui_->TVOShortcutsPreferences,
                              ui_->TVOConnectionPreferences};
    auto* group = new QActionGroup(this);
    for (int i = 0; i < 5; ++i) {
        group->addAction(paneActions[i]);
        connect(paneActions[i], &QAction::triggered, this, [this, i] { showPane(i); });
    }

    bindCheckBox(ui_->showInMenuBar, TVOPreferencesWindowController::kShowInMenuBarKey);
    bindCheckBox(ui_->adaptiveQualityMode, "adaptiveQualityMode");
    bindCheckBox(ui_->scaleDownMode, "scaleDownMode");
    bindCheckBox(ui_->useSharedClipboardMac, "useSharedClipboardMac");
    bindCheckBox(ui_->trackpadModeEnabled, "trackpadModeEnabled");
    bindCheckBox(ui_->promptForSessionSharingMac, "promptForSessionSharingMac");
    ui_->hideDockIcon->setChecked(
        defaults_.boolean(TVOPreferencesWindowController::kHideDockIconKey));
    connect(ui_->showInMenuBar, &QCheckBox::toggled, this, [this](bool on) {
        if (!refreshing_) controller_.showInMenuBarChanged(on);
    });
    connect(ui_->hideDockIcon, &QCheckBox::toggled, this, [this](bool on) {
        if (refreshing_) return;
        controller_.hideDockIconChanged(on);
        refreshing_ = true;
        ui_->showInMenuBar->setChecked(
            defaults_.boolean(TVOPreferencesWindowController::kShowInMenuBarKey));
        refreshing_ = false;
    });
    connect(ui_->defaultHandlerButton, &QCheckBox::clicked, this,
            &TVOPreferencesWindow::makeDefaultVncHandler);
    connect(ui_->launchAtStartup, &QCheckBox::clicked, this,
            &TVOPreferencesWindow::launchAtStartupChanged);

    // Storage: rows are tagged with the sync method they store.
    auto* storage = new QButtonGroup(this);
    storage->addButton(ui_->syncLocal, kTVOConnectionSyncMethodLocal);
    storage->addButton(ui_->syncDropbox, kTVOConnectionSyncMethodDropbox);
    storage->addButton(ui_->syncICloud, kTVOConnectionSyncMethodICloud);
    if (auto* button = storage->button(static_cast<int>(
            defaults_.integer(TVOSavedConnectionsController::kConnectionSyncMethodKey))))
        button->setChecked(true);
    connect(storage, &QButtonGroup::idClicked, this, [this](int id) {
        defaults_.setObject(TVOSavedConnectionsController::kConnectionSyncMethodKey,
                            platform::Value(id));
    });
    connect(ui_->unlinkDropboxAccountButton, &QPushButton::clicked, this, [this] {
        if (options_.store) options_.store->unlinkDropboxAccount();
        refreshStorage();
    });
    connect(ui_->resetAllSharedPasswordsButton, &QPushButton::clicked, this,
            &TVOPreferencesWindow::eraseAllSharedPasswords);
    connect(ui_->resetAllLocalPasswordsButton, &QPushButton::clicked, this,
            &TVOPreferencesWindow::eraseAllLocalPasswords);

    setUpShortcuts();
    refreshDesktopSwitches();
    refreshStorage();
    refreshPasswordButtons();
    showPane(0);
}

TVOPreferencesWindow::~TVOPreferencesWindow() = default;

TVOPresenter& TVOPreferencesWindow::presenter() const {
    return options_.presenter ? *options_.presenter : TVOPresenter::standard();
}

void TVOPreferencesWindow::bindCheckBox(QAbstractButton* box, const char* key) {
    box->setChecked(defaults_.boolean(key));
    const std::string name = key;
    connect(box, &QAbstractButton::toggled, this, [this, name](bool on) {
        if (!refreshing_) defaults_.setObject(name, platform::Value(on));
    });
}

TVOShortcutRecorderControl* TVOPreferencesWindow::recorder(const std::string& identifier) const {
    return findChild<TVOShortcutRecorderControl*>(QString::fromStdString(identifier));
}

void TVOPreferencesWindow::setUpShortcuts() {
    shortcuts_.load();
    for (const auto& entry : TVOShortcutPreferences::kRecorders) {
        TVOShortcutRecorderControl* control = recorder(entry.identifier);
        if (!control) continue;
        control->setObjectValue(shortcuts_.value(entry.identifier));
        control->shouldBeginRecording = [](TVOShortcutRecorderControl&) {
            TVOHotKeyCenter::sharedCenter().pause();
            return true;
        };
        control->canRecordShortcut = [this](TVOShortcutRecorderControl& recorder,
                                            const TVOShortcut& shortcut) {
            auto reason = shortcuts_.takenReason(recorder.identifier().toStdString(),
                                                 recorder.isRecording(), shortcut);
            if (!reason) return true;
            TVOAlertSpec alertSpec;
            alertSpec.messageText = tr("The shortcut %1 cannot be used")
                                        .arg(TVOShortcutRecorderControl::displayText(shortcut));
            alertSpec.informativeText = QString::fromStdString(*reason);
            presenter().alert(alertSpec, this, [](int, bool) {});
            return false;
        };
        control->shouldUnconditionallyAllowModifierFlags = [](TVOShortcutRecorderControl& recorder,
                                                              uint64_t flags, int keyCode) {
            return TVOShortcutPreferences::shouldUnconditionallyAllow(
                flags, keyCode, recorder.requiredModifierFlags, recorder.allowedModifierFlags);
        };
        control->didEndRecording = [this](TVOShortcutRecorderControl& recorder) {
            shortcuts_.didEndRecording(recorder.identifier().toStdString(), recorder.objectValue());
            TVOHotKeyCenter::sharedCenter().resume();
        };
    }
    connect(ui_->resetShortcutsButton, &QPushButton::clicked, this,
            &TVOPreferencesWindow::resetShortcutsToDefaults);
    connect(ui_->clearShortcutsButton, &QPushButton::clicked, this,
            &TVOPreferencesWindow::clearAllShortcuts);
}

void TVOPreferencesWindow::resetShortcutsToDefaults() {
    if (!shortcuts_.resetToDefaults(TVOShortcutPreferences::defaultsResourcePath())) return;
    for (const auto& entry : TVOShortcutPreferences::kRecorders)
        if (auto* control = recorder(entry.identifier))
            control->setObjectValue(shortcuts_.value(entry.identifier));
}

void TVOPreferencesWindow::clearAllShortcuts() {
    shortcuts_.clearAll();
    for (const auto& entry : TVOShortcutPreferences::kRecorders)
        if (auto* control = recorder(entry.identifier)) control->setObjectValue(std::nullopt);
}

int TVOPreferencesWindow::selectedPane() const {
    return ui_->tabView->currentIndex();
}

void TVOPreferencesWindow::showPane(int index) {
    if (index < 0 || index >= 5) return;
    const auto& pane = TVOPreferencesWindowController::kPanes[index];
    ui_->tabView->setCurrentIndex(pane.tabIndex);
    QAction* action = findChild<QAction*>(pane.toolbarIdentifier);
    if (action) action->setChecked(true);
    const bool iCloud = options_.store && options_.store->iCloudIsAvailable();
    const int contentHeight = static_cast<int>(
        TVOPreferencesWindowController::heightForPane(pane.tabIdentifier, iCloud, height()));
    // Keep the top edge where it is.
    const QRect frame = geometry();
    setMinimumHeight(0);
    setGeometry(frame.x(), frame.y(), frame.width(), contentHeight);
    if (action) setWindowTitle(action->text());
}

void TVOPreferencesWindow::refreshDesktopSwitches() {
    refreshing_ = true;
    ui_->defaultHandlerButton->setChecked(controller_.isDefaultVncHandler());
    ui_->launchAtStartup->setChecked(controller_.launchesAtStartup());
    refreshing_ = false;
}

void TVOPreferencesWindow::makeDefaultVncHandler(bool on) {
    const auto result = controller_.makeDefaultVncHandler(on);
    ui_->defaultHandlerButton->setChecked(result.on);
    ui_->defaultHandlerError->setVisible(!result.ok());
    ui_->defaultHandlerError->setText(TVOLocalizedQString("DEFAULT_HANDLER_FAILED") + ": " +
                                      QString::fromStdString(result.error));
}

void TVOPreferencesWindow::launchAtStartupChanged(bool on) {
    const auto result = controller_.launchAtStartupChanged(on);
    ui_->launchAtStartup->setChecked(result.on);
    ui_->launchAtStartupError->setVisible(!result.ok());
    ui_->launchAtStartupError->setText(TVOLocalizedQString("DEFAULT_HANDLER_FAILED") + ": " +
                                       QString::fromStdString(result.error));
}

void TVOPreferencesWindow::refreshStorage() {
    const bool iCloud = options_.store && options_.store->iCloudIsAvailable();
    // Unavailable iCloud is not offered at all.
    ui_->syncICloud->setVisible(iCloud);
    ui_->syncICloud->setText(TVOLocalizedQString(iCloud ? "USE_ICLOUD" : "ICLOUD_UNAVAILABLE"));
    ui_->unlinkDropboxAccountButton->setVisible(options_.store &&
                                                options_.store->isDropboxAvailableAndLinked());
}

void TVOPreferencesWindow::refreshPasswordButtons() {
    ui_->resetAllLocalPasswordsButton->setEnabled(TVOUrlConnection::count() > 0);
    ui_->resetAllSharedPasswordsButton->setEnabled(
        options_.store &&
        TVOPreferencesWindowController::sharedPasswordsExist(options_.store->vederir()));
}

void TVOPreferencesWindow::eraseAllSharedPasswords() {
    TVOAlertSpec alertSpec;
    alertSpec.messageText = TVOLocalizedQString("RESET_SHARED_PASSWORDS");
    alertSpec.informativeText = TVOLocalizedQString("CONFIRM_RESET_SHARED_PASSWORDS");
    alertSpec.buttons = {TVOLocalizedQString("STR_RESET_ALL"), TVOLocalizedQString("STR_CANCEL")};
    QPointer<TVOPreferencesWindow> guard(this);
    presenter().alert(alertSpec, this, [guard](int code, bool) {
        if (!guard || code != kAlertFirstButtonReturn) return;
        if (guard->options_.store)
            TVOPreferencesWindowController::eraseSharedPasswords(guard->options_.store->vederir());
        guard->refreshPasswordButtons();
    });
}

void TVOPreferencesWindow::eraseAllLocalPasswords() {
    TVOAlertSpec alertSpec;
    alertSpec.messageText = TVOLocalizedQString("RESET_LOCAL_PASSWORDS");
    alertSpec.informativeText = TVOLocalizedQString("CONFIRM_RESET_LOCAL_PASSWORDS");
    alertSpec.buttons = {TVOLocalizedQString("STR_RESET_ALL"), TVOLocalizedQString("STR_CANCEL")};
    QPointer<TVOPreferencesWindow> guard(this);
    presenter().alert(alertSpec, this, [guard](int code, bool) {
        if (!guard || code != kAlertFirstButtonReturn) return;
        TVOUrlConnection::reset();
        guard->refreshPasswordButtons();
    });
}

void TVOPreferencesWindow::windowDidBecomeKey() {
    controller_.applyMenuBarRule();
    refreshing_ = true;
    ui_->showInMenuBar->setChecked(
        defaults_.boolean(TVOPreferencesWindowController::kShowInMenuBarKey));
    refreshing_ = false;
    refreshDesktopSwitches();
    refreshStorage();
    refreshPasswordButtons();
}

void TVOPreferencesWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) windowDidBecomeKey();
}

void TVOPreferencesWindow::closeEvent(QCloseEvent* event) {
    controller_.applyMenuBarRule();
    QMainWindow::closeEvent(event);
}
