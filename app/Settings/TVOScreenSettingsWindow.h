// The screen settings sheet: the widgets of "TVOScreenSettingsWindow" over a
// TVOScreenSettingsWindowController. It opens as a window-modal sheet on any parent
// window and ends with SheetCode::Ok (after saving the pending credentials) or
// SheetCode::Cancel; the caller then reads screen() and stores it.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>

#include "app/Settings/TVOScreenSettingsWindowController.h"

namespace Ui {
class TVOScreenSettingsWindow;
}
class TVOPresenter;
class QPropertyAnimation;

class TVOScreenSettingsWindow : public QDialog {
    Q_OBJECT
    // The sheet's height, animated when it changes while the sheet is shown.
    Q_PROPERTY(int sheetHeight READ height WRITE setSheetHeight)

  public:
    using Completion = std::function<void(int returnCode, std::shared_ptr<TVOScreen> screen)>;

    explicit TVOScreenSettingsWindow(std::unique_ptr<TVOScreenSettingsWindowController> controller,
                                     QWidget* parent = nullptr);
    ~TVOScreenSettingsWindow() override;

    // Makes the sheet for a copy of `screen` and begins it on `parent`'s window; the sheet
    // deletes itself after `done` ran.
    static TVOScreenSettingsWindow* beginSheet(const TVOScreen& screen, QWidget* parent,
                                               Completion done, TVOPresenter* presenter = nullptr);

    TVOScreenSettingsWindowController& controller() { return *controller_; }
    Ui::TVOScreenSettingsWindow& ui() { return *ui_; }
    // The selected tab's identifier ("Computer", "Security", "Settings").
    QString selectedTabIdentifier() const;
    // The height the sheet has, or is on its way to while a resize animates.
    int targetHeight() const { return targetHeight_ > 0 ? targetHeight_ : height(); }
    bool isResizing() const;
    void setSheetHeight(int height);

    // Actions.
    void save();
    void cancel();
    void performSecureConnectionTest();
    void selectSSHKey();
    void showConnectionErrorInformation();

    // How the key file is chosen; tests answer without a file dialog. The chooser calls
    // its argument with the chosen path, or not at all.
    std::function<void(std::function<void(const QString&)>)> chooseKeyFile;
    TVOPresenter* presenter = nullptr;  // nullptr: TVOPresenter::standard()

  private:
    void connectFields();
    void refresh();
    void refreshAuthenticationMenu();
    void refreshTestState();
    void refreshSSHKey();
    void resizeForSelectedTab(bool animate = true);
    void showValidation(const TVOScreenSettingsWindowController::Validation& validation);
    void hideValidation();
    TVOPresenter& thePresenter() const;

    std::unique_ptr<Ui::TVOScreenSettingsWindow> ui_;
    std::unique_ptr<TVOScreenSettingsWindowController> controller_;
    bool refreshing_ = false;
    int targetHeight_ = 0;
    QPropertyAnimation* resizeAnimation_ = nullptr;
};
