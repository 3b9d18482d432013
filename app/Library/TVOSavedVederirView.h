// The library window's content: a split view with the saved-vederir grid (or the
// empty-library view) in the first pane and the discovered computers in the second, and
// the deletion popover. It shows what its controller (TVOSavedVederirViewController) holds
// and forwards the user's actions to it.
#pragma once

#include <QFrame>
#include <QWidget>
#include <functional>
#include <memory>

namespace platform {
class UserDefaults;
}
class BRVSplitView;
class QLabel;
class QMenu;
class QPushButton;
class QStackedWidget;
class QTreeWidget;
class QTreeWidgetItem;
class TVOCollectionView;
class TVOFoundComputer;
class TVOSavedVederirViewController;
class TVOScheduler;

// The discovered pane's background: the list's base colour while the window is active,
// the window colour otherwise.
class TVODiscoveredView : public QWidget {
    Q_OBJECT

  public:
    using QWidget::QWidget;

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// The deletion confirmation: a message with Delete and Cancel buttons; closing it any
// other way cancels.
class TVOConfirmDeletionPopover : public QFrame {
    Q_OBJECT

  public:
    explicit TVOConfirmDeletionPopover(QWidget* parent);
    QLabel* message() const { return message_; }
    QPushButton* deleteButton() const { return deleteButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    // Shows the popover above `anchor` (in the parent's coordinates).
    void showRelativeTo(const QRect& anchor);

  signals:
    void confirmed();
    void cancelled();

  protected:
    void hideEvent(QHideEvent* event) override;

  private:
    QLabel* message_;
    QPushButton* deleteButton_;
    QPushButton* cancelButton_;
    bool answered_ = false;
};

class TVOSavedVederirView : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kMinimumDiscoveredWidth = 290;

    explicit TVOSavedVederirView(TVOSavedVederirViewController& controller,
                                 QWidget* parent = nullptr);
    ~TVOSavedVederirView() override;

    TVOCollectionView* collectionView() const { return collectionView_; }
    QWidget* noSavedVederirView() const { return noSavedVederirView_; }
    BRVSplitView* splitView() const { return splitView_; }
    TVODiscoveredView* discoveredView() const { return discoveredView_; }
    QTreeWidget* outlineView() const { return outlineView_; }
    QWidget* noComputersFoundHint() const { return noComputersHint_; }
    TVOConfirmDeletionPopover* confirmDeletionPopover() const { return popover_; }
    // The discovered list's contextual menu; its Mac-only item carries the tag 20.
    QMenu* outlineMenu() const { return outlineMenu_; }
    static constexpr int kMacOnlyMenuTag = 20;
    // Prepares the menu for the row at `item`: false (no menu) for group rows and empty
    // space; the Mac-only item shows only for a Mac.
    bool prepareOutlineMenu(QTreeWidgetItem* item);

    // Whether the cloud account is signed in and Bonjour is searching (asked when the
    // discovered lists are drawn).
    std::function<bool()> signedInProvider;
    std::function<bool()> searchingProvider;
    // Asks the available computers to rebuild (when the window becomes active).
    std::function<void()> refreshDiscovery;

    // User defaults of the pane: "CollapseDiscoveredViewKey" and "discoveredViewWidthKey".
    static constexpr char kCollapseDiscoveredViewKey[] = "CollapseDiscoveredViewKey";
    static constexpr char kDiscoveredViewWidthKey[] = "discoveredViewWidthKey";
    // The defaults the pane's state persists in (the standard ones unless set).
    void setDefaults(platform::UserDefaults* defaults) { defaults_ = defaults; }
    // Takes the stored width and collapses without animation when stored so.
    void restoreDiscoveredViewState();
    // Collapses the discovered pane when it shows, and shows it again at the width it had.
    void toggleDiscoveredView();
    void collapseDiscoveredView(bool collapse, bool animated);
    bool isDiscoveredViewCollapsed() const;
    // Called once a collapse or an expansion has finished (the toolbar button follows it).
    std::function<void(bool collapsed)> discoveredViewHasCollapsed;

    // Item size from the first pane's width; hides the grid when there is nothing to show.
    void updateCollectionViewItemSize();
    void updateNoSavedVederirLayout();
    void reloadDiscoveredList();

  signals:
    void contextMenuRequested(const QPoint& globalPosition, bool askToShareEnabled);
    void signInRequested();
    void showInitialConfigurationHelp();

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    platform::UserDefaults& defaults() const;
    void arrangementChanged();
    void interactionChanged(bool enabled);
    void confirmDeletion(const std::string& message);
    void outlineDoubleClicked(QTreeWidgetItem* item);
    std::shared_ptr<TVOFoundComputer> computerAt(QTreeWidgetItem* item) const;

    TVOSavedVederirViewController& controller_;
    BRVSplitView* splitView_;
    QStackedWidget* gridPane_;
    TVOCollectionView* collectionView_;
    QWidget* noSavedVederirView_;
    TVODiscoveredView* discoveredView_;
    QTreeWidget* outlineView_;
    QWidget* noComputersHint_;
    TVOConfirmDeletionPopover* popover_;
    QMenu* outlineMenu_;
    std::shared_ptr<TVOFoundComputer> menuComputer_;
    platform::UserDefaults* defaults_ = nullptr;
    int lastInfoWidth_ = kMinimumDiscoveredWidth;
    bool pendingCollapse_ = false;
};
