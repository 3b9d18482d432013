#include "app/Shell/TVOQtPresenter.h"

#include <QCheckBox>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <memory>

#include "app/Shell/TVOHelp.h"

namespace {

constexpr char kButtonIndex[] = "tvoAlertButtonIndex";
constexpr char kButtonCount[] = "tvoAlertButtonCount";

QMessageBox::Icon iconFor(TVOAlertSpec::Style style) {
    switch (style) {
        case TVOAlertSpec::Style::Informational:
            return QMessageBox::Information;
        case TVOAlertSpec::Style::Critical:
            return QMessageBox::Critical;
        case TVOAlertSpec::Style::Warning:
            break;
    }
    return QMessageBox::Warning;
}

QWidget* windowOf(QWidget* widget) {
    return widget ? widget->window() : nullptr;
}

// 1000 + the index of the clicked button. A box closed without a button (the window
// manager's close) answers as its last button, the one a user leaves by.
int returnCodeOf(QMessageBox* box) {
    QAbstractButton* clicked = box->clickedButton();
    const QVariant index = clicked ? clicked->property(kButtonIndex) : QVariant();
    if (index.isValid()) return kAlertFirstButtonReturn + index.toInt();
    return kAlertFirstButtonReturn + std::max(box->property(kButtonCount).toInt() - 1, 0);
}

bool suppressionOf(QMessageBox* box) {
    return box->checkBox() && box->checkBox()->isChecked();
}

}  // namespace

QMessageBox* TVOQtPresenter::makeAlertBox(const TVOAlertSpec& alertSpec, QWidget* parent) {
    auto* box = new QMessageBox(windowOf(parent));
    box->setIcon(iconFor(alertSpec.style));
    box->setText(alertSpec.messageText);
    box->setInformativeText(alertSpec.informativeText);
    const QStringList titles =
        alertSpec.buttons.isEmpty() ? QStringList{QMessageBox::tr("OK")} : alertSpec.buttons;
    for (qsizetype i = 0; i < titles.size(); ++i) {
        // The first button is the default one; the others are plain actions, so that
        // Escape does not pick one of them by its role.
        QPushButton* button =
            box->addButton(titles[i], i == 0 ? QMessageBox::AcceptRole : QMessageBox::ActionRole);
        button->setProperty(kButtonIndex, static_cast<int>(i));
        if (i == 0) box->setDefaultButton(button);
    }
    box->setProperty(kButtonCount, static_cast<int>(titles.size()));
    if (!alertSpec.helpAnchor.isEmpty()) {
        // Help opens the guide beside the alert; the alert stays for its answer.
        QPushButton* help = box->addButton(QMessageBox::Help);
        QObject::disconnect(help, &QAbstractButton::clicked, nullptr, nullptr);
        const std::string anchor = alertSpec.helpAnchor.toStdString();
        QObject::connect(help, &QAbstractButton::clicked, box,
                         [box, anchor] { TVOShowHelpAtPage(anchor, box); });
    }
    if (!alertSpec.suppressionButtonTitle.isEmpty())
        box->setCheckBox(new QCheckBox(alertSpec.suppressionButtonTitle, box));
    return box;
}

void TVOQtPresenter::alert(const TVOAlertSpec& alertSpec, QWidget* parent, AlertHandler done) {
    QMessageBox* box = makeAlertBox(alertSpec, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    QObject::connect(
        box, &QDialog::finished, box,
        [box, done = std::move(done)](int) {
            if (done) done(returnCodeOf(box), suppressionOf(box));
        },
        Qt::SingleShotConnection);
    box->open();
}

void TVOQtPresenter::beginSheet(QDialog* dialog, QWidget* parent, SheetHandler done) {
    if (!dialog) return;
    QWidget* window = windowOf(parent);
    if (window && dialog->parentWidget() != window)
        dialog->setParent(window, dialog->windowFlags() | Qt::Dialog);
    dialog->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    QObject::connect(
        dialog, &QDialog::finished, dialog,
        [done = std::move(done)](int result) {
            if (done) done(TVOSheetCodeForDialogResult(result));
        },
        Qt::SingleShotConnection);
    dialog->open();
}

int TVOQtPresenter::runModalAlert(const TVOAlertSpec& alertSpec, bool* suppressionOn) {
    std::unique_ptr<QMessageBox> box(makeAlertBox(alertSpec, nullptr));
    box->setWindowModality(Qt::ApplicationModal);
    box->exec();
    if (suppressionOn) *suppressionOn = suppressionOf(box.get());
    return returnCodeOf(box.get());
}
