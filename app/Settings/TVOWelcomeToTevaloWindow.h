// The first-launch guide: the widgets of "TVOWelcomeToTevaloWindow" over
// TVOWelcomeToTevaloWindowController. Five pages, one at a time, with page dots below; a
// click on a page moves on, and on the last page closes the window.
#pragma once

#include <QWidget>
#include <memory>

#include "app/Settings/TVOWelcomeContainerView.h"
#include "app/Settings/TVOWelcomeToTevaloWindowController.h"
#include "platform/defaults/UserDefaults.h"

namespace Ui {
class TVOWelcomeToTevaloWindow;
}
class TVOPresenter;

class TVOWelcomeToTevaloWindow : public QWidget, public TVOWelcomeContainerViewDelegate {
    Q_OBJECT

  public:
    TVOWelcomeToTevaloWindow(platform::UserDefaults& defaults,
                             TVOWelcomeToTevaloWindowController::Services services =
                                 TVOWelcomeToTevaloWindowController::standardServices(),
                             QWidget* parent = nullptr);
    ~TVOWelcomeToTevaloWindow() override;

    Ui::TVOWelcomeToTevaloWindow& ui() { return *ui_; }
    TVOWelcomeToTevaloWindowController& controller() { return controller_; }

    void moveForward(QObject* sender) override;
    // The sign-in sheet; tests answer it through the presenter.
    TVOPresenter* presenter = nullptr;

  public slots:
    void signInTevaloConnect();
    void showTevaloHelp();
    void showInitialConfigurationHelp();
    void showTevaloConnectHelp();

  private:
    void showPage(int index);
    void refreshSignInLink();

    std::unique_ptr<Ui::TVOWelcomeToTevaloWindow> ui_;
    platform::UserDefaults& defaults_;
    TVOWelcomeToTevaloWindowController controller_;
};
