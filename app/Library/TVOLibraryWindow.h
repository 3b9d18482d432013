// The library window: the saved-vederir browser with the discovered pane, a toolbar
// (new, edit, delete, connect, the discovered toggle, the search field) and the library
// menus, whose items carry the tags TVOLibraryWindowController validates. It shows the
// controller's alerts and sheets (open link, sign-in, settings, export) as window-modal
// sheets. The controller owns the window.
//
// Main thread only.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <vector>

#include "app/Controls/TVOToolbarItem.h"
#include "app/Library/TVOLibraryWindowController.h"
#include "platform/notifications/NotificationCenter.h"

class QLineEdit;
class QMenu;
class QMenuBar;
class TVOOpenLinkSheet;
class TVOSavedVederirView;
class TVOTevaloConnectWindow;
class TVOToolbar;

class TVOLibraryWindow : public QMainWindow,
                         public TVOLibraryWindowView,
                         public TVOToolbarItemValidation {
    Q_OBJECT

  public:
    // The toolbar items' identifiers (their object names).
    static constexpr char kNewItem[] = "new";
    static constexpr char kEditItem[] = "edit";
    static constexpr char kDeleteItem[] = "delete";
    static constexpr char kConnectItem[] = "connect";
    static constexpr char kDiscoveredItem[] = "discovered";
    static constexpr char kSearchItem[] = "search";

    explicit TVOLibraryWindow(QWidget* parent = nullptr);
    ~TVOLibraryWindow() override;

    // Joins the controller (once, before the window is shown); builds the browser's view.
    void setController(TVOLibraryWindowController* controller);
    TVOLibraryWindowController* controller() const { return controller_; }

    TVOSavedVederirView* savedVederirView() const { return savedVederirView_; }
    TVOToolbar* toolbar() const { return toolbar_; }
    QLineEdit* globalSearchField() const { return searchField_; }
    TVOToolbarItem* toolbarItem(const char* identifier) const;
    QMenuBar* libraryMenu() const { return menuBar(); }
    // The menu item carrying `tag`, or nullptr.
    QAction* menuItemWithTag(int tag) const;
    TVOOpenLinkSheet* openLinkSheet() const { return openLinkSheet_; }
    TVOTevaloConnectWindow* tevaloConnectWindow() const { return tevaloConnectWindow_; }

    // Validates every item of the library menu by its tag.
    void validateMenuItems();

    // TVOToolbarItemValidation.
    bool validateToolbarItem(QAction* item) override;

    // TVOLibraryWindowView.
    void showAlert(const TVOAlertSpec& alertSpec, std::function<void(int)> done) override;
    void beginOpenLinkSheet(
        std::function<void(int, const std::optional<std::string>&)> done) override;
    void beginSignInSheet(std::function<void(int)> done) override;
    void beginExportPanel(const std::string& proposedName,
                          std::function<void(const std::optional<std::string>&)> done) override;
    void setDiscoveredToggleOn(bool on) override;
    void toggleDiscoveredView() override;
    void focusSearchField() override;
    void makeLibraryMenuMain() override;
    void openURL(const std::string& url) override;
    void showAndMakeKey() override;
    void orderOut() override;
    bool isFullScreen() const override;

  public slots:
    // Toolbar and menu actions (the sender is ignored).
    void newScreen(QObject* sender = nullptr);
    void edit(QObject* sender = nullptr);
    void deleteScreen(QObject* sender = nullptr);
    void connectScreen(QObject* sender = nullptr);
    void toggleDiscovered(QObject* sender = nullptr);

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void buildToolbar();
    void buildMenus();
    QAction* addItem(QMenu* menu, const QString& title, int tag, std::function<void()> action,
                     const QKeySequence& shortcut = {});
    void validateInterface();

    TVOLibraryWindowController* controller_ = nullptr;
    TVOSavedVederirView* savedVederirView_ = nullptr;
    TVOToolbar* toolbar_ = nullptr;
    QLineEdit* searchField_ = nullptr;
    TVOOpenLinkSheet* openLinkSheet_ = nullptr;
    TVOTevaloConnectWindow* tevaloConnectWindow_ = nullptr;
    std::vector<QMenu*> menus_;
    QMenu* applicationMenu_ = nullptr;
    std::vector<platform::NotificationCenter::Token> observers_;
};
