// The application's presenter: window-modal QMessageBox alerts and dialogs, opened with
// open() so that the event loop keeps running.
#pragma once

#include "app/Shell/TVOPresenter.h"

class QMessageBox;

class TVOQtPresenter : public TVOPresenter {
  public:
    void alert(const TVOAlertSpec& alertSpec, QWidget* parent, AlertHandler done) override;
    void beginSheet(QDialog* dialog, QWidget* parent, SheetHandler done) override;
    int runModalAlert(const TVOAlertSpec& alertSpec, bool* suppressionOn = nullptr) override;

    // The message box an alert shows, without opening it (also what tests look at).
    static QMessageBox* makeAlertBox(const TVOAlertSpec& alertSpec, QWidget* parent);
};
