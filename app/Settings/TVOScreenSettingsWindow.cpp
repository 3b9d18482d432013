#include "app/Settings/TVOScreenSettingsWindow.h"

#include <QDir>
#include <QFileDialog>
#include <QIcon>
#include <QLayout>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QPropertyAnimation>

#include "app/Controls/BRVLinkButton.h"
#include "app/Controls/BRVSpinningProgressIndicator.h"
#include "app/Localization/TVOLocalizedString.h"
#include "app/Settings/TVOSettingsHelp.h"
#include "app/Shell/TVOPresenter.h"
#include "ui_TVOScreenSettingsWindow.h"

namespace {

// About the time a window takes to change its size on the desktop.
constexpr int kResizeMilliseconds = 200;

// The key button's image: a key drawn in `color` (blue with a pending key).
QIcon keyIcon(const QColor& color) {
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, 3));
    painter.drawEllipse(QRectF(3, 9, 13, 13));
    painter.drawLine(QPointF(16, 15.5), QPointF(29, 15.5));
    painter.drawLine(QPointF(25, 15.5), QPointF(25, 21));
    painter.drawLine(QPointF(29, 15.5), QPointF(29, 21));
    return QIcon(pixmap);
}

void setTextKeepingCursor(QLineEdit* field, const std::string& text) {
    const QString value = QString::fromStdString(text);
    if (field->text() != value) field->setText(value);
}

}  // namespace

TVOScreenSettingsWindow::TVOScreenSettingsWindow(
    std::unique_ptr<TVOScreenSettingsWindowController> controller, QWidget* parent)
    : QDialog(parent),
      ui_(std::make_unique<Ui::TVOScreenSettingsWindow>()),
      controller_(std::move(controller)) {
    ui_->setupUi(this);
    // The sheet's heights are fixed per tab and authentication type, not by the layout.
    layout()->setSizeConstraint(QLayout::SetNoConstraint);
    resizeAnimation_ = new QPropertyAnimation(this, "sheetHeight", this);
    resizeAnimation_->setDuration(kResizeMilliseconds);
    resizeAnimation_->setEasingCurve(QEasingCurve::InOutQuad);
    ui_->tabView->setTabText(0, TVOLocalizedQString("SETTINGS_TAB_COMPUTER"));
    ui_->tabView->setTabText(1, TVOLocalizedQString("SETTINGS_TAB_SSH"));
    for (int type : {kTVOServerTypeMacintosh, kTVOServerTypeLinux, kTVOServerTypeWindows})
        ui_->operatingSystem->addItem(
            QString::fromStdString(TVOScreen::OSNameFromValue(type).value_or("")), type);
    for (int depth : {kTVOColorDepthThousands, kTVOColorDepthMillions})
        ui_->colorDepth->addItem(QString::fromStdString(TVOScreen::colorDepthFromValue(depth)),
                                 depth);
    connectFields();
    controller_->onTestStateChanged = [this] { refreshTestState(); };
    refresh();
    refreshSSHKey();
    resizeForSelectedTab(false);
}

TVOScreenSettingsWindow::~TVOScreenSettingsWindow() {
    if (controller_) controller_->onTestStateChanged = nullptr;
}

TVOScreenSettingsWindow* TVOScreenSettingsWindow::beginSheet(const TVOScreen& screen,
                                                             QWidget* parent, Completion done,
                                                             TVOPresenter* presenter) {
    auto* sheet = new TVOScreenSettingsWindow(
        std::make_unique<TVOScreenSettingsWindowController>(screen), parent);
    sheet->presenter = presenter;
    QPointer<TVOScreenSettingsWindow> guard(sheet);
    sheet->thePresenter().beginSheet(sheet, parent, [guard, done](int code) {
        if (!guard) return;
        if (done) done(code, guard->controller().screen());
        guard->deleteLater();
    });
    return sheet;
}

TVOPresenter& TVOScreenSettingsWindow::thePresenter() const {
    return presenter ? *presenter : TVOPresenter::standard();
}

QString TVOScreenSettingsWindow::selectedTabIdentifier() const {
    QWidget* tab = ui_->tabView->currentWidget();
    return tab ? tab->property("tabIdentifier").toString() : QString();
}

void TVOScreenSettingsWindow::connectFields() {
    const std::pair<QLineEdit*, const char*> textFields[] = {{ui_->name, "name"},
                                                             {ui_->hostname, "hostname"},
                                                             {ui_->port, "port"},
                                                             {ui_->username, "username"},
                                                             {ui_->sshHost, "sshHost"},
                                                             {ui_->sshPort, "sshPort"},
                                                             {ui_->sshUsername, "sshUsername"}};
    for (const auto& [field, key] : textFields) {
        const std::string settingsKey = key;
        connect(field, &QLineEdit::textChanged, this, [this, settingsKey](const QString& text) {
            if (refreshing_) return;
            hideValidation();
            // Ports are numbers in the settings; anything else stays text.
            if (settingsKey == "port" || settingsKey == "sshPort") {
                bool ok = false;
                const int value = text.toInt(&ok);
                controller_->setInteger(settingsKey, ok ? value : 0);
            } else {
                controller_->setText(settingsKey, text.toStdString());
            }
            refreshTestState();
        });
    }
    connect(ui_->password, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (!refreshing_) controller_->setTmpPassword(text.toStdString());
    });
    connect(ui_->sshPassword, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (!refreshing_) controller_->setTmpSSHPassword(text.toStdString());
    });
    connect(ui_->operatingSystem, &QComboBox::activated, this, [this](int index) {
        controller_->setInteger("serverType", ui_->operatingSystem->itemData(index).toInt());
        refresh();
        resizeForSelectedTab();
    });
    connect(ui_->authenticationType, &QComboBox::activated, this, [this](int index) {
        controller_->setInteger("authType", ui_->authenticationType->itemData(index).toInt());
        refresh();
        resizeForSelectedTab();
    });
    connect(ui_->colorDepth, &QComboBox::activated, this, [this](int index) {
        controller_->setInteger("colorDepth", ui_->colorDepth->itemData(index).toInt());
    });
    connect(ui_->captureScreenshot, &QCheckBox::toggled, this, [this](bool on) {
        if (refreshing_) return;
        controller_->setInteger("captureScreenshot", on);
        resizeForSelectedTab();
    });
    connect(ui_->enableSSH, &QCheckBox::toggled, this, [this](bool on) {
        if (refreshing_) return;
        controller_->setInteger("wantsSSHTunnel", on);
        refresh();
    });
    connect(ui_->disableSSHWhenLocal, &QCheckBox::toggled, this, [this](bool on) {
        if (!refreshing_) controller_->setInteger("enableSSHWhenLocal", !on);
    });
    connect(ui_->tabView, &QTabWidget::currentChanged, this, [this](int index) {
        resizeForSelectedTab();
        if (index == 1) {
            refresh();
            controller_->prepareSecureConnectionTest();
        }
        refreshTestState();
    });
    connect(ui_->buttonBox, &QDialogButtonBox::accepted, this, &TVOScreenSettingsWindow::save);
    connect(ui_->buttonBox, &QDialogButtonBox::rejected, this, &TVOScreenSettingsWindow::cancel);
    connect(ui_->testConnectionButton, &QPushButton::clicked, this,
            &TVOScreenSettingsWindow::performSecureConnectionTest);
    connect(ui_->sshKeyButton, &QPushButton::clicked, this, &TVOScreenSettingsWindow::selectSSHKey);
    connect(ui_->connectionTestErrorButton, &QPushButton::clicked, this,
            &TVOScreenSettingsWindow::showConnectionErrorInformation);
}

void TVOScreenSettingsWindow::refresh() {
    refreshing_ = true;
    auto& c = *controller_;
    setTextKeepingCursor(ui_->name, c.text("name"));
    setTextKeepingCursor(ui_->hostname, c.text("hostname"));
    setTextKeepingCursor(ui_->port, c.integer("port") > 0 ? std::to_string(c.integer("port")) : "");
    setTextKeepingCursor(ui_->username, c.text("username"));
    setTextKeepingCursor(ui_->password, c.tmpPassword());
    setTextKeepingCursor(ui_->sshHost, c.text("sshHost"));
    setTextKeepingCursor(ui_->sshPort,
                         c.integer("sshPort") > 0 ? std::to_string(c.integer("sshPort")) : "");
    setTextKeepingCursor(ui_->sshUsername, c.text("sshUsername"));
    setTextKeepingCursor(ui_->sshPassword, c.tmpSSHPassword());
    ui_->operatingSystem->setCurrentIndex(
        ui_->operatingSystem->findData(static_cast<int>(c.integer("serverType"))));
    ui_->colorDepth->setCurrentIndex(
        ui_->colorDepth->findData(static_cast<int>(c.integer("colorDepth"))));
    ui_->captureScreenshot->setChecked(c.integer("captureScreenshot") != 0);
    ui_->enableSSH->setChecked(c.sshFieldsEnabled());
    ui_->disableSSHWhenLocal->setChecked(c.integer("enableSSHWhenLocal") == 0);
    // The address rows of a cloud computer come from the account.
    for (QWidget* field : {static_cast<QWidget*>(ui_->hostname), static_cast<QWidget*>(ui_->port),
                           static_cast<QWidget*>(ui_->operatingSystem)})
        field->setEnabled(c.canEditComputerInfo());
    refreshAuthenticationMenu();
    const bool ssh = c.sshFieldsEnabled();
    for (QWidget* field :
         {static_cast<QWidget*>(ui_->sshHost), static_cast<QWidget*>(ui_->sshPort),
          static_cast<QWidget*>(ui_->sshUsername), static_cast<QWidget*>(ui_->sshKeyButton),
          static_cast<QWidget*>(ui_->disableSSHWhenLocal)})
        field->setEnabled(ssh);
    refreshing_ = false;
    refreshSSHKey();
    refreshTestState();
}

void TVOScreenSettingsWindow::refreshAuthenticationMenu() {
    auto& c = *controller_;
    ui_->authenticationType->clear();
    for (const auto& choice : c.authenticationChoices())
        ui_->authenticationType->addItem(QString::fromStdString(choice["name"].stringValue()),
                                         static_cast<int>(choice["value"].integerValue()));
    ui_->authenticationType->setCurrentIndex(
        ui_->authenticationType->findData(static_cast<int>(c.integer("authType"))));
    const bool user = c.showsUsername();
    const bool password = c.showsPassword();
    ui_->usernameLabel->setVisible(user);
    ui_->username->setVisible(user);
    ui_->usernameError->setVisible(false);
    ui_->passwordLabel->setVisible(password);
    ui_->password->setVisible(password);
}

void TVOScreenSettingsWindow::refreshSSHKey() {
    auto& c = *controller_;
    const bool hasKey = !c.tmpSSHKey().empty();
    ui_->sshKeyButton->setIcon(
        keyIcon(hasKey ? QColor(0, 102, 204) : palette().color(QPalette::WindowText)));
    ui_->sshKeyButton->setText(hasKey ? tr("Remove Key") : tr("Key…"));
    refreshing_ = true;
    setTextKeepingCursor(ui_->sshPassword, c.tmpSSHPassword());
    refreshing_ = false;
    const bool ssh = c.sshFieldsEnabled();
    switch (c.sshPasswordFieldState()) {
        case TVOScreenSettingsWindowController::PasswordFieldState::AskIfRequired:
            ui_->sshPassword->setEnabled(ssh);
            ui_->sshPassword->setPlaceholderText(TVOLocalizedQString("ASK_IF_REQUIRED"));
            break;
        case TVOScreenSettingsWindowController::PasswordFieldState::NotRequired:
            ui_->sshPassword->setEnabled(false);
            ui_->sshPassword->setPlaceholderText(TVOLocalizedQString("PWD_NOT_REQUIRED"));
            break;
        case TVOScreenSettingsWindowController::PasswordFieldState::RequiredForKey:
            ui_->sshPassword->setEnabled(ssh);
            ui_->sshPassword->setPlaceholderText(TVOLocalizedQString("PWD_REQUIRED_FOR_SSH_KEY"));
            break;
    }
}

void TVOScreenSettingsWindow::refreshTestState() {
    auto& c = *controller_;
    const bool onSSHTab = ui_->tabView->currentIndex() == 1;
    ui_->testConnectionButton->setVisible(onSSHTab);
    ui_->testConnectionButton->setEnabled(c.canConductConnectionTest() && c.sshFieldsEnabled() &&
                                          !c.conductingConnectionTest());
    ui_->testStatus->setText(QString::fromStdString(c.secureConnectionTestStatus()));
    ui_->connectionTestErrorButton->setVisible(c.connectionTestFailed());
    ui_->connectionTestErrorButton->setURL(QString::fromStdString(c.connectionTestHelpAnchor()));
    if (c.conductingConnectionTest())
        ui_->testSpinner->startAnimation();
    else
        ui_->testSpinner->stopAnimation();
    if (!refreshing_ && ui_->enableSSH->isChecked() != c.sshFieldsEnabled()) refresh();
}

void TVOScreenSettingsWindow::resizeForSelectedTab(bool animate) {
    const double height =
        controller_->contentHeight(selectedTabIdentifier().toStdString(), targetHeight());
    if (height <= 0) return;
    setMinimumHeight(0);
    targetHeight_ = static_cast<int>(height);
    resizeAnimation_->stop();
    // A sheet not shown yet takes its height at once; a shown one grows or shrinks to it.
    if (!animate || !isVisible() || this->height() == targetHeight_) {
        setSheetHeight(targetHeight_);
        return;
    }
    resizeAnimation_->setStartValue(this->height());
    resizeAnimation_->setEndValue(targetHeight_);
    resizeAnimation_->start();
}

bool TVOScreenSettingsWindow::isResizing() const {
    return resizeAnimation_->state() == QAbstractAnimation::Running;
}

void TVOScreenSettingsWindow::setSheetHeight(int height) {
    resize(width(), height);
}

void TVOScreenSettingsWindow::hideValidation() {
    ui_->errorPopover->setVisible(false);
    ui_->nameError->setVisible(false);
    ui_->addressError->setVisible(false);
    ui_->usernameError->setVisible(false);
}

void TVOScreenSettingsWindow::showValidation(
    const TVOScreenSettingsWindowController::Validation& validation) {
    using Field = TVOScreenSettingsWindowController::Field;
    QWidget* field = nullptr;
    QLabel* badge = nullptr;
    switch (validation.field) {
        case Field::Name:
            field = ui_->name, badge = ui_->nameError;
            break;
        case Field::Address:
            field = ui_->hostname, badge = ui_->addressError;
            break;
        case Field::Username:
            field = ui_->username, badge = ui_->usernameError;
            break;
        case Field::None:
            return;
    }
    if (ui_->tabView->currentIndex() != 0) ui_->tabView->setCurrentIndex(0);
    const QString message = TVOLocalizedQString(validation.messageKey);
    badge->setVisible(true);
    badge->setToolTip(message);
    ui_->errorPopoverDescription->setText(message);
    ui_->errorPopover->setVisible(true);
    field->setFocus();
}

void TVOScreenSettingsWindow::save() {
    hideValidation();
    TVOScreenSettingsWindowController::Validation failure;
    if (!controller_->save(&failure)) {
        showValidation(failure);
        return;
    }
    done(QDialog::Accepted);
}

void TVOScreenSettingsWindow::cancel() {
    done(QDialog::Rejected);
}

void TVOScreenSettingsWindow::performSecureConnectionTest() {
    controller_->prepareSecureConnectionTest();
}

void TVOScreenSettingsWindow::selectSSHKey() {
    if (!controller_->tmpSSHKey().empty()) {
        controller_->removeSSHKey();
        refreshSSHKey();
        return;
    }
    QPointer<TVOScreenSettingsWindow> guard(this);
    auto chosen = [guard](const QString& path) {
        if (!guard) return;
        if (!guard->controller_->importSSHKeyFile(path.toStdString())) {
            TVOAlertSpec alertSpec;
            alertSpec.messageText = TVOLocalizedQString("COULDNT_IMPORT_SSH_KEY");
            alertSpec.informativeText = TVOLocalizedQString("SSH_KEY_FILE_UNSUPPORTED_FORMAT");
            alertSpec.buttons = {TVOLocalizedQString("STR_OK")};
            guard->thePresenter().alert(alertSpec, guard, [](int, bool) {});
        }
        guard->refreshSSHKey();
    };
    if (chooseKeyFile) {
        chooseKeyFile(chosen);
        return;
    }
    auto* panel = new QFileDialog(this);
    panel->setFileMode(QFileDialog::ExistingFile);
    panel->setFilter(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    panel->setOption(QFileDialog::DontUseNativeDialog, false);
    const QString sshFolder = QDir::homePath() + "/.ssh";
    if (QDir(sshFolder).exists()) panel->setDirectory(sshFolder);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    connect(panel, &QFileDialog::fileSelected, this, chosen);
    panel->open();
}

void TVOScreenSettingsWindow::showConnectionErrorInformation() {
    TVOAlertSpec alertSpec;
    alertSpec.messageText = TVOLocalizedQString("STR_SSH_CONNECTION_TEST_FAILED");
    const std::string& messageKey = controller_->connectionTestFailureMessageKey();
    if (!messageKey.empty()) alertSpec.informativeText = TVOLocalizedQString(messageKey);
    alertSpec.buttons = {TVOLocalizedQString("STR_OK"), TVOLocalizedQString("STR_CANCEL"),
                         TVOLocalizedQString("STR_MORE_INFO")};
    QPointer<TVOScreenSettingsWindow> guard(this);
    thePresenter().alert(alertSpec, this, [guard](int code, bool) {
        if (!guard) return;
        guard->controller_->connectionErrorInformationAnswered(
            code, [guard](const std::string& anchor) { TVOShowSettingsHelp(anchor, guard); });
        guard->refresh();
    });
}
