#include "TVOFakePresenter.h"

#include <QDialog>
#include <algorithm>

TVOFakePresenter::TVOFakePresenter() {
    TVOPresenter::setStandard(this);
}

TVOFakePresenter::~TVOFakePresenter() {
    if (&TVOPresenter::standard() == this) TVOPresenter::setStandard(nullptr);
}

void TVOFakePresenter::alert(const TVOAlertSpec& alertSpec, QWidget* parent, AlertHandler done) {
    ++alertsShown_;
    alerts_.push_back({alertSpec, parent, std::move(done)});
}

bool TVOFakePresenter::answerAlert(int returnCode, bool suppressionOn) {
    if (alerts_.empty()) return false;
    Alert alert = std::move(alerts_.front());
    alerts_.pop_front();
    if (alert.done) alert.done(returnCode, suppressionOn);
    return true;
}

void TVOFakePresenter::beginSheet(QDialog* dialog, QWidget* parent, SheetHandler done) {
    if (!dialog) return;
    ++sheetsShown_;
    sheets_->push_back({dialog, parent});
    std::weak_ptr<std::deque<Sheet>> weakSheets = sheets_;
    QObject::connect(
        dialog, &QDialog::finished, dialog,
        [weakSheets, dialog, done = std::move(done)](int result) {
            if (auto sheets = weakSheets.lock())
                std::erase_if(*sheets, [dialog](const Sheet& s) { return s.dialog == dialog; });
            if (done) done(TVOSheetCodeForDialogResult(result));
        },
        Qt::SingleShotConnection);
}

std::vector<TVOFakePresenter::Sheet> TVOFakePresenter::openSheets() const {
    std::vector<Sheet> open;
    for (const Sheet& sheet : *sheets_)
        if (sheet.dialog) open.push_back(sheet);
    return open;
}

bool TVOFakePresenter::answerSheet(int returnCode) {
    std::vector<Sheet> open = openSheets();
    if (open.empty()) return false;
    open.front().dialog->done(returnCode);
    return true;
}

int TVOFakePresenter::runModalAlert(const TVOAlertSpec& alertSpec, bool* suppressionOn) {
    modalAlerts.push_back(alertSpec);
    if (suppressionOn) *suppressionOn = modalSuppressionOn;
    return modalAnswer;
}
