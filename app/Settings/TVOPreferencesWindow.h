// The preferences window: the widgets of "TVOPreferencesWindow" over
// TVOPreferencesWindowController and the Shortcuts pane's TVOShortcutPreferences. An
// ordinary, non-modal window with five panes chosen from its toolbar.
#pragma once

#include <QAbstractButton>
#include <QMainWindow>
#include <memory>

#include "app/Settings/TVOPreferencesWindowController.h"
#include "app/Settings/TVOShortcutPreferences.h"

namespace Ui {
class TVOPreferencesWindow;
}
class TVOPresenter;
class TVOSavedConnectionsController;
class TVOShortcutRecorderControl;

class TVOPreferencesWindow : public QMainWindow {
    Q_OBJECT

  public:
    struct Options {
        TVODesktopIntegration desktop;
        TVOPreferencesWindowController::Application application;
        // The saved vederir whose passwords the Passwords pane erases; none: the store's.
        std::shared_ptr<TVOSavedConnectionsController> store;
        bool useStore = true;  // false: no store at all (tests of other panes)
        TVOPresenter* presenter = nullptr;
    };

    TVOPreferencesWindow(platform::UserDefaults& defaults, Options options,
                         QWidget* parent = nullptr);
    ~TVOPreferencesWindow() override;

    Ui::TVOPreferencesWindow& ui() { return *ui_; }
    TVOPreferencesWindowController& controller() { return controller_; }
    TVOShortcutPreferences& shortcuts() { return shortcuts_; }
    TVOShortcutRecorderControl* recorder(const std::string& identifier) const;

    void showPane(int index);
    int selectedPane() const;
    // Window became key: the menu-bar rule, storage and password buttons.
    void windowDidBecomeKey();

    void makeDefaultVncHandler(bool on);
    void launchAtStartupChanged(bool on);
    void eraseAllSharedPasswords();
    void eraseAllLocalPasswords();
    void resetShortcutsToDefaults();
    void clearAllShortcuts();

  protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void setUpShortcuts();
    void bindCheckBox(QAbstractButton* box, const char* key);
    void refreshStorage();
    void refreshPasswordButtons();
    void refreshDesktopSwitches();
    TVOPresenter& presenter() const;

    std::unique_ptr<Ui::TVOPreferencesWindow> ui_;
    platform::UserDefaults& defaults_;
    Options options_;
    TVOPreferencesWindowController controller_;
    TVOShortcutPreferences shortcuts_;
    bool refreshing_ = false;
};
