/*
 * Binds the guide's widgets to the controller, which holds the page index and the sign-in state.
 * Clicks on pages and dots go into the controller, and its callbacks come back here to switch the
 * page, close the window or reword the sign-in link. The storage choice bypasses the controller
 * and is written straight to the defaults. The constructor must build the widgets before it
 * connects them, and the destructor cuts links that lead back to this window.
 */
#include "app/Settings/TVOWelcomeToTevaloWindow.h"

#include <QButtonGroup>
#include <QPointer>

#include "app/Cloud/TVOTevaloConnectWindow.h"
#include "app/Controls/BRVLinkButton.h"
#include "app/Controls/BRVPageControl.h"
#include "app/Controls/BVLinkLabel.h"
#include "app/Settings/TVOSettingsHelp.h"
#include "app/Shell/TVOPresenter.h"
#include "app/Stores/TVOSavedConnectionsController.h"
#include "ui_TVOWelcomeToTevaloWindow.h"

TVOWelcomeToTevaloWindow::TVOWelcomeToTevaloWindow(
    platform::UserDefaults& defaults, TVOWelcomeToTevaloWindowController::Services services,
    QWidget* parent)
    : QWidget(parent, Qt::Window),
      ui_(std::make_unique<Ui::TVOWelcomeToTevaloWindow>()),
      defaults_(defaults),
      controller_(std::move(services)) {
    ui_->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose, false);
    for (int i = 0; i < ui_->pageController->count(); ++i)
        if (auto* page = qobject_cast<TVOWelcomeContainerView*>(ui_->pageController->widget(i)))
            page->delegate = this;

    // Reads the cloud state first: the iCloud row and the link text below depend on it.
    controller_.windowLoaded();
    controller_.onPageChanged = [this](int index) { showPage(index); };
    controller_.onClose = [this] { close(); };
    controller_.onSignInChanged = [this] { refreshSignInLink(); };

    ui_->pageControl->setNumberOfPages(controller_.numberOfPages());
    connect(ui_->pageControl, &BRVPageControl::selectedIndexChanged, this,
            [this](int index) { controller_.pageDotClicked(index); });

    ui_->signInButton->setTarget(this);
    ui_->signInButton->setAction("signInTevaloConnect");
    connect(ui_->tevaloHelpLink, &QPushButton::clicked, this,
            &TVOWelcomeToTevaloWindow::showTevaloHelp);
    connect(ui_->initialConfigurationHelpLink, &QPushButton::clicked, this,
            &TVOWelcomeToTevaloWindow::showInitialConfigurationHelp);
    connect(ui_->tevaloConnectHelpLink, &QPushButton::clicked, this,
            &TVOWelcomeToTevaloWindow::showTevaloConnectHelp);

    // The storage choice stores the sync method of its row.
    auto* storage = new QButtonGroup(this);
    // Each button's id is its sync method, so a stored value finds its button and a clicked id can
    // be stored unchanged.
    storage->addButton(ui_->syncLocal, kTVOConnectionSyncMethodLocal);
    storage->addButton(ui_->syncDropbox, kTVOConnectionSyncMethodDropbox);
    storage->addButton(ui_->syncICloud, kTVOConnectionSyncMethodICloud);
    ui_->syncICloud->setVisible(controller_.iCloudIsAvailable());
    const auto current = static_cast<int>(
        defaults_.integer(TVOSavedConnectionsController::kConnectionSyncMethodKey));
    // An unknown stored value finds no button and leaves the choice as the form set it. Checking a
    // button here does not emit idClicked, so nothing is written back.
    if (auto* button = storage->button(current)) button->setChecked(true);
    connect(storage, &QButtonGroup::idClicked, this, [this](int id) {
        defaults_.setObject(TVOSavedConnectionsController::kConnectionSyncMethodKey,
                            platform::Value(id));
    });
    refreshSignInLink();
    showPage(0);
}

TVOWelcomeToTevaloWindow::~TVOWelcomeToTevaloWindow() {
    controller_.onPageChanged = nullptr;
    controller_.onClose = nullptr;
    // The pages are deleted by the QWidget base, after the delegate part of this object is gone,
    // so their pointers are cleared while it still exists.
    for (int i = 0; i < ui_->pageController->count(); ++i)
        if (auto* page = qobject_cast<TVOWelcomeContainerView*>(ui_->pageController->widget(i)))
            page->delegate = nullptr;
}

void TVOWelcomeToTevaloWindow::moveForward(QObject*) {
    controller_.moveForward();
}

void TVOWelcomeToTevaloWindow::showPage(int index) {
    ui_->pageController->setCurrentIndex(index);
    ui_->pageControl->setSelectedIndex(index);
}

void TVOWelcomeToTevaloWindow::refreshSignInLink() {
    ui_->signInButton->setStringValue(QString::fromStdString(controller_.signInLinkText()));
}

void TVOWelcomeToTevaloWindow::signInTevaloConnect() {
    auto* sheet = new TVOTevaloConnectWindow(this);
    sheet->reset();
    // The sheet can end after either object is gone, so the callback holds weak pointers to both.
    QPointer<TVOWelcomeToTevaloWindow> guard(this);
    QPointer<TVOTevaloConnectWindow> sheetGuard(sheet);
    (presenter ? *presenter : TVOPresenter::standard())
        .beginSheet(sheet, this, [guard, sheetGuard](int) {
            // deleteLater keeps the sheet alive until the event loop runs again, so whatever
            // called back from it can finish.
            if (sheetGuard) sheetGuard->deleteLater();
            // The answer code is ignored; the controller asks the service again.
            if (guard) guard->controller_.signInSheetEnded();
        });
}

void TVOWelcomeToTevaloWindow::showTevaloHelp() {
    TVOShowSettingsHelp(TVOWelcomeToTevaloWindowController::tevaloHelpPage(), this);
}

void TVOWelcomeToTevaloWindow::showInitialConfigurationHelp() {
    TVOShowSettingsHelp(TVOWelcomeToTevaloWindowController::initialConfigurationHelpPage(), this);
}

void TVOWelcomeToTevaloWindow::showTevaloConnectHelp() {
    TVOShowSettingsHelp(TVOWelcomeToTevaloWindowController::tevaloConnectHelpPage(), this);
}
