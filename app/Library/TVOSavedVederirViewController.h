// The logic of the library window's browser, without widgets: a mirror of the saved-vederir
// store, the search filter and the selection, deletion with confirmation and undo,
// reordering by drag and drop, and the discovered-computers groups. The Qt view
// (TVOSavedVederirView) shows what it holds and forwards the user's actions.
//
// Indexes: "arranged" positions are those shown (after the search filter); "saved" indexes
// are positions in the store. The browser never changes the store's list except through
// the store's own operations.
//
// Main thread only.
#pragma once

#include <QImage>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/Discovery/TVOFoundComputer.h"
#include "app/Library/TVOCollectionItemSize.h"
#include "app/Library/TVOSavedVederirViewDelegate.h"
#include "app/Library/TVOUndoManager.h"
#include "app/Models/TVOScreen.h"
#include "app/Shell/TVOScheduler.h"
#include "platform/notifications/NotificationCenter.h"

class TVOSavedConnectionsController;

class TVOSavedVederirViewController {
  public:
    static constexpr size_t NSNotFound = SIZE_MAX;
    using IndexSet = std::set<size_t>;
    using Items = std::vector<std::shared_ptr<TVOFoundComputer>>;

    // The undo record of a deletion.
    struct DeletionRecord {
        size_t index = 0;
        std::shared_ptr<TVOScreen> screen;
        std::optional<QImage> screenshot;   // only when the screen had one
        std::optional<std::string> sshKey;  // the key the store removes with the screen
    };

    // Where the discovered lists come from (the available computers in the application).
    struct DiscoverySource {
        std::function<Items()> tevaloConnectItems;
        std::function<Items()> nearbyComputersItems;
    };

    TVOSavedVederirViewController(std::shared_ptr<TVOSavedConnectionsController> store,
                                  TVOUndoManager& undoManager, DiscoverySource discovery = {},
                                  TVOScheduler* scheduler = nullptr,
                                  platform::NotificationCenter* center = nullptr);
    ~TVOSavedVederirViewController();
    TVOSavedVederirViewController(const TVOSavedVederirViewController&) = delete;
    TVOSavedVederirViewController& operator=(const TVOSavedVederirViewController&) = delete;

    void setDelegate(TVOSavedVederirViewDelegate* delegate) { delegate_ = delegate; }

    // Hooks for the view: the list or its arrangement changed; the selection changed; the
    // deletion popover should show this message (an empty message closes it); the
    // settings sheet should open for this screen (the view calls sheetEnded when it ends).
    std::function<void()> onArrangementChanged;
    std::function<void()> onSelectionChanged;
    std::function<void(const std::string& message)> onConfirmDeletion;
    std::function<void(const std::shared_ptr<TVOScreen>&)> onEditScreen;
    std::function<void()> onDiscoveredChanged;
    std::function<void(bool)> onUserInteractionsEnabledChanged;

    // Mirror and arrangement.
    const TVOScreenList& savedVederir() const { return savedVederir_; }
    // The screens shown, in store order, narrowed by the filter.
    const TVOScreenList& arrangedObjects() const { return arranged_; }
    const std::string& filter() const { return filter_; }
    void updateSearchFilter(const std::string& text);
    // Copies the store's list again (the store's notifications call it).
    void reloadFromStore();
    bool isEmpty() const { return savedVederir_.empty(); }

    // The item size for a grid pane of `paneWidth` points.
    TVOCollectionItemSize itemSizeForPaneWidth(double paneWidth) const {
        return TVOCollectionItemSizeFor(paneWidth, savedVederir_.size());
    }
    // A resize burst: one item-size update 0.1 s after the last resize.
    void scheduleItemSizeUpdate(std::function<void()> update);

    // Selection (arranged positions).
    const IndexSet& selectionIndexes() const { return selection_; }
    void setSelectionIndexes(IndexSet indexes);
    size_t firstSelectedSavedItemIndex() const;
    std::shared_ptr<TVOScreen> selectedSavedScreen() const;

    // User interaction.
    bool userInteractionsEnabled() const { return userInteractionsEnabled_; }
    void setUserInteractionsEnabled(bool enabled);

    // Editing.
    void addNewScreen();
    bool editScreenAtIndex(size_t savedIndex, bool duplicate = false);
    void editScreen(const std::shared_ptr<TVOScreen>& screen);
    // The settings sheet ended: on Ok the edited copy is added or replaces its entry.
    void settingsSheetEnded(int returnCode, const std::shared_ptr<TVOScreen>& edited);

    // Deletion: asks for confirmation of the selected screen, and remembers which screen
    // the question named, so the answer deletes that screen whatever is selected later.
    void deleteScreenAtIndex(size_t savedIndex);
    void deletionConfirmed();
    void deletionCancelled();
    std::shared_ptr<TVOScreen> screenPendingDeletion() const { return pendingDeletion_; }
    void deleteScreen(const std::shared_ptr<TVOScreen>& screen);
    void undoDeleteScreen(const DeletionRecord& record);

    // Clicks forwarded by the grid.
    void doubleClick();
    // Selects the item at `arrangedIndex` alone (or nothing for NSNotFound); whether the
    // ask-to-share item applies (a Mac is selected).
    bool rightClickAtArrangedIndex(size_t arrangedIndex);
    // The title key of the contextual menu's connect item.
    std::string connectMenuItemTitleKey() const;

    // Drag and drop inside the grid (arranged positions).
    bool canDragItemsAtIndexes(const IndexSet& arrangedIndexes);
    // Moves the dragged screens, in their order, to just before the screen shown at
    // `arrangedTarget` (after the last shown one when it is the count); true when done.
    bool acceptDrop(size_t arrangedTarget);
    const IndexSet& draggingIndexSet() const { return draggingIndexSet_; }

    // Discovered computers.
    const std::vector<std::string>& outlineTopLevelItems() const { return groupTitles_; }
    const Items& itemsOfGroup(size_t group) const { return groupItems_.at(group); }
    void updateDiscoveredViewDataSource();
    bool showNoComputersFoundTooltip() const { return showNoComputersFoundTooltip_; }
    void setShowNoComputersFoundTooltip(bool show);
    // The screen a discovered computer stands for (nothing without a service or an entry);
    // `forMenuCheck` turns a cloud entry's "authType" 1 into 2 on a non-Mac, as the
    // contextual menu's check does.
    static std::shared_ptr<TVOScreen> screenFromComputer(const TVOFoundComputer& computer,
                                                         bool forMenuCheck);
    void quickConnect(const std::shared_ptr<TVOFoundComputer>& computer, bool asGuest);
    void addComputerToSavedVederir(const std::shared_ptr<TVOFoundComputer>& computer);

  private:
    void rearrange();
    size_t savedIndexOfArranged(size_t arrangedIndex) const;
    size_t savedIndexOfScreen(const TVOScreen& screen) const;

    std::shared_ptr<TVOSavedConnectionsController> store_;
    TVOUndoManager& undoManager_;
    DiscoverySource discovery_;
    TVOScheduler& scheduler_;
    platform::NotificationCenter& center_;
    TVOSavedVederirViewDelegate* delegate_ = nullptr;
    std::vector<platform::NotificationCenter::Token> observers_;

    TVOScreenList savedVederir_;
    TVOScreenList arranged_;
    std::string filter_;
    IndexSet selection_;
    bool userInteractionsEnabled_ = true;
    std::shared_ptr<TVOScreen> pendingDeletion_;
    IndexSet draggingIndexSet_;
    TVOScheduledTask itemSizeUpdate_;

    std::vector<std::string> groupTitles_;
    std::vector<Items> groupItems_;
    bool showNoComputersFoundTooltip_ = false;
    // One pending check at a time: the check reads the group as it is when it runs.
    TVOScheduledTask hintCheck_;
    bool hintCheckPending_ = false;
};
