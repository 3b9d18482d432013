// A presenter for tests: it shows nothing and keeps every alert and sheet until the test
// answers it. A dialog given as a sheet may still end itself (a test clicks its OK
// button); the sheet's callback then runs as it would in the application.
#pragma once

#include <QPointer>
#include <deque>
#include <memory>
#include <vector>

#include "app/Shell/TVOPresenter.h"

class TVOFakePresenter : public TVOPresenter {
  public:
    struct Alert {
        TVOAlertSpec alertSpec;
        QPointer<QWidget> parent;
        AlertHandler done;
    };
    struct Sheet {
        QPointer<QDialog> dialog;
        QPointer<QWidget> parent;
    };

    // Installs itself as TVOPresenter::standard() for its lifetime.
    TVOFakePresenter();
    ~TVOFakePresenter() override;

    void alert(const TVOAlertSpec& alertSpec, QWidget* parent, AlertHandler done) override;
    void beginSheet(QDialog* dialog, QWidget* parent, SheetHandler done) override;
    int runModalAlert(const TVOAlertSpec& alertSpec, bool* suppressionOn = nullptr) override;

    // Alerts not answered yet, oldest first.
    const std::deque<Alert>& pendingAlerts() const { return alerts_; }
    // Answers the oldest alert (1000 + button index); false when none is pending.
    bool answerAlert(int returnCode, bool suppressionOn = false);

    // Sheets still open, oldest first.
    std::vector<Sheet> openSheets() const;
    // Ends the oldest open sheet with `returnCode` through QDialog::done(); false when none.
    bool answerSheet(int returnCode);

    // Every alert and sheet ever shown, for tests that count them.
    std::size_t alertCount() const { return alertsShown_; }
    std::size_t sheetCount() const { return sheetsShown_; }

    // What runModalAlert answers, and the specs it was asked with.
    int modalAnswer = kAlertFirstButtonReturn;
    bool modalSuppressionOn = false;
    std::vector<TVOAlertSpec> modalAlerts;

  private:
    std::deque<Alert> alerts_;
    // Shared with the dialogs' connections, which may outlive this presenter.
    std::shared_ptr<std::deque<Sheet>> sheets_ = std::make_shared<std::deque<Sheet>>();
    std::size_t alertsShown_ = 0;
    std::size_t sheetsShown_ = 0;
};
