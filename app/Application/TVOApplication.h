// The running application: the library window, the delegate's launch steps, the menu-bar
// item (a tray icon with the recent and discovered sub-menus), the welcome, preferences and
// About windows, the session windows restored at launch, and an orderly quit that notes
// the open session windows for the next launch. It answers TVOAppDelegate's requests with
// the real windows.
//
// Main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QSystemTrayIcon>
#include <memory>

#include "app/Application/TVOAppDelegate.h"
#include "logging/TLFileLogger.h"
#include "platform/defaults/UserDefaults.h"

class QMenu;

class QWidget;
class TVODiagnosticsController;
class TVOLibraryWindowController;
class TVOPreferencesWindow;
class TVOWelcomeToTevaloWindow;

class TVOApplication : public QObject, public TVOAppDelegateWindows {
    Q_OBJECT

  public:
    explicit TVOApplication(platform::UserDefaults& defaults = platform::UserDefaults::standard());
    ~TVOApplication() override;

    // The launch: the library window, the delegate's two steps, the session windows open
    // when the application last quit, then `requests` (links and documents of this launch).
    void launch(const QStringList& requests);
    // Requests of later launches.
    void handleRequests(const QStringList& requests);
    // Notes the open session windows for the next launch, closes every window and quits.
    void quit();

    TVOAppDelegate& delegate() { return *delegate_; }
    TVOLibraryWindowController& library() { return *library_; }
    QSystemTrayIcon* statusItem() const { return statusItem_; }

    void showPreferences();
    void showAboutPanel();

    // TVOAppDelegateWindows.
    bool connectToScreen(const std::shared_ptr<TVOScreen>& screen, bool asGuest) override;
    bool connectToFoundComputer(const std::shared_ptr<TVOFoundComputer>& computer,
                                bool asGuest) override;
    bool hasSessionWindow(const std::string& identifier) const override;
    void restoreSessionWindow(const std::shared_ptr<TVOScreen>& screen) override;
    void showLibraryWindow() override;
    void hideLibraryWindow() override;
    bool hasVisibleWindows() const override;
    void showWelcomeGuide() override;
    void showAlert(const TVOAlertSpec& alertSpec, std::function<void(int)> done) override;
    void setStatusItemShown(bool shown) override;
    bool isStatusItemAvailable() const override;

  private:
    void noteOpenWindows();
    void finishQuitting(int turns);
    void takeOverQuitItems(QWidget* window);
    // About, preferences and the guide in the library's application menu; a Help menu
    // with the diagnostics report and the support request.
    void addApplicationMenuItems(QWidget* window);
    QMenu* makeStatusItemMenu();
    void fillMenu(QMenu* menu, const std::vector<TVOAppDelegate::MenuEntry>& entries);
    void updateQuitOnLastWindowClosed();

    platform::UserDefaults& defaults_;
    std::unique_ptr<TVOLibraryWindowController> library_;
    std::unique_ptr<TVOAppDelegate> delegate_;
    std::shared_ptr<logging::TLFileLogger> fileLogger_;
    std::unique_ptr<TVODiagnosticsController> diagnostics_;
    QPointer<QSystemTrayIcon> statusItem_;
    std::unique_ptr<QMenu> statusItemMenu_;
    QPointer<TVOWelcomeToTevaloWindow> welcomeWindow_;
    QPointer<TVOPreferencesWindow> preferencesWindow_;
    bool launched_ = false;
    // The guide asked for before the library window showed opens after it.
    bool deferWelcome_ = true;
    bool welcomePending_ = false;
    bool quitting_ = false;
};
