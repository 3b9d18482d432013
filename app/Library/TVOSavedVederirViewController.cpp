/*
 * Keeps a copy of the store's list, a filtered arrangement of it and a selection of positions in
 * that arrangement, and turns user actions into store operations. Changes go to the store alone;
 * its notifications then lead back to reloadFromStore, which rebuilds the copy and runs the view's
 * hooks. Screens are matched by identifier rather than by pointer or position, because positions
 * shift with the filter and with moves. Editing and deletion take two calls: the first disables
 * user interaction and asks through a hook, and the answer must come back through
 * settingsSheetEnded, deletionConfirmed or deletionCancelled to enable it again.
 */
#include "app/Library/TVOSavedVederirViewController.h"

#include <algorithm>
#include <filesystem>

#include "app/Library/TVONameFilter.h"
#include "app/Localization/TVOLocalizedString.h"
#include "app/Shell/TVOStringExtras.h"
#include "app/Stores/TVOSavedConnectionsController.h"
#include "logging/TLLog.h"

using platform::Value;

namespace {

constexpr auto kItemSizeDebounce = std::chrono::milliseconds(100);
constexpr auto kNoComputersHintDelay = std::chrono::milliseconds(2000);
constexpr char kUndoDeleteActionKey[] = "UNDO_DELETE_SCREEN";

// Fills in the first "%@" alone, so "Delete %@?" with "Den" gives "Delete Den?". A translation
// without the placeholder still names the screen, appended after a space.
std::string formatted(const std::string& format, const std::string& argument) {
    std::string out = format;
    const size_t at = out.find("%@");
    if (at == std::string::npos) return out + " " + argument;
    return out.replace(at, 2, argument);
}

// Two screens without identifiers do not match, and a screen without one does not even match
// itself. Such a screen therefore loses its selection on a reload and has no saved index.
bool sameScreen(const TVOScreen& a, const TVOScreen& b) {
    const auto ida = a.uniqueIdentifier();
    const auto idb = b.uniqueIdentifier();
    return ida && idb && *ida == *idb;
}

}  // namespace

// A null scheduler or center selects the shared one. Both are held by reference, as is the undo
// manager, so they must outlive this object.
TVOSavedVederirViewController::TVOSavedVederirViewController(
    std::shared_ptr<TVOSavedConnectionsController> store, TVOUndoManager& undoManager,
    DiscoverySource discovery, TVOScheduler* scheduler, platform::NotificationCenter* center)
    : store_(std::move(store)),
      undoManager_(undoManager),
      discovery_(std::move(discovery)),
      scheduler_(scheduler ? *scheduler : TVOScheduler::standard()),
      center_(center ? *center : platform::NotificationCenter::defaultCenter()) {
    // The order is fixed: updateDiscoveredViewDataSource fills groups 0 and 1 in step with these
    // titles.
    groupTitles_ = {TVOLocalizedString("TEVALO_CONNECT"), TVOLocalizedString("NEARBY_COMPUTERS")};
    // Sized here so that itemsOfGroup has a valid, empty group to return before the first
    // discovery update.
    groupItems_.resize(groupTitles_.size());
    for (const char* name :
         {TVOSavedConnectionsReloadedNotification, TVOSavedConnectionsAddedNotification,
          TVOSavedConnectionsMovedNotification, TVOSavedConnectionsDeletedNotification,
          TVOSavedConnectionsUpdatedNotification}) {
        // The five notifications are handled alike, with a full reload, so the handler needs no
        // details about what changed.
        observers_.push_back(center_.addObserver(
            name, nullptr, [this](const platform::Notification&) { reloadFromStore(); }));
    }
    // No hook can be set yet, so this first fill is silent and a view has to read the state
    // itself.
    reloadFromStore();
}

TVOSavedVederirViewController::~TVOSavedVederirViewController() {
    // The handlers capture this object, so a notification after its destruction would reach freed
    // memory if they stayed registered.
    for (auto token : observers_) center_.removeObserver(token);
}

// Mirror and arrangement.

void TVOSavedVederirViewController::reloadFromStore() {
    // Keep the selection on the same screens across the copy.
    std::vector<std::shared_ptr<TVOScreen>> selected;
    // The positions refer to the old arrangement, so they are turned into screens before rearrange
    // replaces it.
    for (size_t index : selection_)
        if (index < arranged_.size()) selected.push_back(arranged_[index]);
    savedVederir_ = store_ ? store_->vederir() : TVOScreenList{};
    rearrange();
    IndexSet kept;
    // With A, B and C shown and C selected, the selection is {2}; once A is gone, C is found at 1
    // and the selection becomes {1}. A screen that was removed or no longer passes the filter
    // drops out.
    for (const auto& screen : selected) {
        for (size_t i = 0; i < arranged_.size(); ++i)
            if (sameScreen(*arranged_[i], *screen)) kept.insert(i);
    }
    // Positions are compared, not screens, so a selected screen that merely moved also counts as a
    // change. Arrangement and selection are both up to date before either hook runs.
    const bool selectionChanged = kept != selection_;
    selection_ = std::move(kept);
    if (onArrangementChanged) onArrangementChanged();
    if (selectionChanged && onSelectionChanged) onSelectionChanged();
}

// Leaves selection_ alone although its positions may now point at other screens, so a caller has
// to recompute or clear it afterwards. A screen without a name is matched as an empty string.
void TVOSavedVederirViewController::rearrange() {
    arranged_.clear();
    for (const auto& screen : savedVederir_)
        if (TVONameMatchesFilter(screen->name().value_or(""), filter_)) arranged_.push_back(screen);
}

void TVOSavedVederirViewController::updateSearchFilter(const std::string& text) {
    // Stored first, because both the discovered groups and rearrange read it.
    filter_ = text;
    updateDiscoveredViewDataSource();
    // Old positions would select different screens under the new filter. Unlike a reload, a new
    // search does not carry the selection over, and the selection hook runs even if nothing was
    // selected.
    selection_.clear();
    rearrange();
    if (onArrangementChanged) onArrangementChanged();
    if (onSelectionChanged) onSelectionChanged();
}

void TVOSavedVederirViewController::scheduleItemSizeUpdate(std::function<void()> update) {
    // The new task takes the slot of the previous one, which is how a burst of resizes comes down
    // to its last update.
    itemSizeUpdate_ = scheduler_.after(kItemSizeDebounce, std::move(update));
}

// Selection.

void TVOSavedVederirViewController::setSelectionIndexes(IndexSet indexes) {
    // Out-of-range positions go before the comparison: with three screens shown, {1, 7} becomes
    // {1}, and if {1} was already selected no hook runs.
    std::erase_if(indexes, [this](size_t i) { return i >= arranged_.size(); });
    if (indexes == selection_) return;
    selection_ = std::move(indexes);
    if (onSelectionChanged) onSelectionChanged();
}

size_t TVOSavedVederirViewController::savedIndexOfScreen(const TVOScreen& screen) const {
    for (size_t i = 0; i < savedVederir_.size(); ++i)
        if (sameScreen(*savedVederir_[i], screen)) return i;
    return NSNotFound;
}

// Translates through the screen's identity, since a filter makes the two numberings differ. With
// A, B, C and D saved and only B and D shown, arranged position 1 gives saved index 3.
size_t TVOSavedVederirViewController::savedIndexOfArranged(size_t arrangedIndex) const {
    if (arrangedIndex >= arranged_.size()) return NSNotFound;
    return savedIndexOfScreen(*arranged_[arrangedIndex]);
}

size_t TVOSavedVederirViewController::firstSelectedSavedItemIndex() const {
    if (selection_.empty()) return NSNotFound;
    // The set is sorted, so this is the topmost selected screen, not the one clicked first.
    return savedIndexOfArranged(*selection_.begin());
}

std::shared_ptr<TVOScreen> TVOSavedVederirViewController::selectedSavedScreen() const {
    const size_t index = firstSelectedSavedItemIndex();
    // NSNotFound is the largest size_t, so the range check covers the empty selection as well.
    return index < savedVederir_.size() ? savedVederir_[index] : nullptr;
}

void TVOSavedVederirViewController::setUserInteractionsEnabled(bool enabled) {
    if (enabled == userInteractionsEnabled_) return;
    userInteractionsEnabled_ = enabled;
    if (onUserInteractionsEnabledChanged) onUserInteractionsEnabledChanged(enabled);
}

// Editing.

void TVOSavedVederirViewController::addNewScreen() {
    // The new screen is not in the store yet; it gets there through settingsSheetEnded, if the
    // sheet ends with Ok.
    editScreen(TVOScreen::newScreen());
}

bool TVOSavedVederirViewController::editScreenAtIndex(size_t savedIndex, bool duplicate) {
    if (savedIndex >= savedVederir_.size()) return false;
    const auto& screen = savedVederir_[savedIndex];
    editScreen(duplicate ? screen->duplicatedScreen() : screen);
    return true;
}

void TVOSavedVederirViewController::editScreen(const std::shared_ptr<TVOScreen>& screen) {
    if (!screen) return;
    // Disabled before the hook runs, so that a sheet that ends within the call can enable it again
    // without being overruled.
    setUserInteractionsEnabled(false);
    if (onEditScreen) {
        // The sheet edits a copy with the same "uniqueID"; only Ok stores it.
        onEditScreen(screen->copy());
    } else {
        // Without a hook no sheet opens and no settingsSheetEnded follows, so interaction has to
        // come back here.
        setUserInteractionsEnabled(true);
    }
}

void TVOSavedVederirViewController::settingsSheetEnded(int returnCode,
                                                       const std::shared_ptr<TVOScreen>& edited) {
    constexpr int kSheetOk = -1002;
    if (returnCode == kSheetOk && edited && store_) {
        // Looked up when the sheet closes rather than remembered from its opening, so the list may
        // change in between. A new screen, or one removed meanwhile, is not found and is added.
        const size_t index = store_->indexForScreen(*edited);
        if (index == TVOSavedConnectionsController::NSNotFound)
            store_->addScreen(edited);
        else
            store_->updateScreenAtIndex(index, edited);
    }
    // Runs for whatever return code the sheet gives, since editScreen disabled interaction before
    // opening it.
    setUserInteractionsEnabled(true);
}

// Deletion.

void TVOSavedVederirViewController::deleteScreenAtIndex(size_t savedIndex) {
    // A selection is required even when the index itself is valid; without one no question is
    // asked.
    const std::shared_ptr<TVOScreen> selected = selectedSavedScreen();
    if (!selected) return;
    // The question names the screen at the index asked for, else the selected one.
    pendingDeletion_ = savedIndex < savedVederir_.size() ? savedVederir_[savedIndex] : selected;
    setUserInteractionsEnabled(false);
    if (onConfirmDeletion)
        onConfirmDeletion(formatted(TVOLocalizedString("CONFIRM_DELETE_FORMAT"),
                                    pendingDeletion_->name().value_or("")));
}

void TVOSavedVederirViewController::deletionConfirmed() {
    // A second confirmation finds nothing pending and changes nothing, because the first one takes
    // the screen out before deleting it.
    if (!pendingDeletion_) return;
    const std::shared_ptr<TVOScreen> screen = std::move(pendingDeletion_);
    pendingDeletion_.reset();
    deleteScreen(screen);
    setUserInteractionsEnabled(true);
    if (onConfirmDeletion) onConfirmDeletion({});
}

void TVOSavedVederirViewController::deletionCancelled() {
    pendingDeletion_.reset();
    setUserInteractionsEnabled(true);
    if (onConfirmDeletion) onConfirmDeletion({});
}

void TVOSavedVederirViewController::deleteScreen(const std::shared_ptr<TVOScreen>& screen) {
    if (!screen || !store_) return;
    // Looked up in the store itself, as the screen may be a copy or may have moved since the
    // question was asked.
    const size_t index = store_->indexForScreen(*screen);
    if (index == TVOSavedConnectionsController::NSNotFound) return;
    // The store's entry, which holds the live settings.
    const std::shared_ptr<TVOScreen> stored = store_->vederir()[index];
    // Told before the removal, while the entry is still in the store.
    if (delegate_) delegate_->screenWillBeDeleted(stored);

    DeletionRecord record;
    record.index = index;
    record.screen = stored;
    // The store removes the screenshot file and the SSH key with the entry: keep what
    // exists so that Undo can put it back, and only that.
    const std::optional<std::string> path = stored->screenshotFilePath();
    // With an error code, a path that cannot be examined counts as having no screenshot instead of
    // throwing.
    std::error_code error;
    if (path && std::filesystem::is_regular_file(*path, error))
        record.screenshot = stored->screenshot();
    if (std::optional<std::string> key = stored->sshKey(); key && !key->empty())
        record.sshKey = std::move(key);
    // The record is captured by value and must be complete before the store deletes the entry,
    // since the screenshot and key cannot be read back afterwards.
    undoManager_.registerUndo(TVOLocalizedString(kUndoDeleteActionKey),
                              [this, record] { undoDeleteScreen(record); });
    store_->deleteScreenAtIndex(index);
    // Nothing stays selected after a deletion, not even screens that were selected beside the
    // deleted one.
    setSelectionIndexes({});
}

void TVOSavedVederirViewController::undoDeleteScreen(const DeletionRecord& record) {
    if (!record.screen || !store_) return;
    // A screen that came back some other way (a sync, an import) is not added twice.
    if (store_->indexForScreen(*record.screen) == TVOSavedConnectionsController::NSNotFound) {
        // The list may have shrunk since the deletion: a record with index 5 goes in at 3, the
        // end, when three screens are left.
        const size_t index = std::min(record.index, store_->vederir().size());
        store_->insertScreen(record.screen, index);
        if (record.screenshot) record.screen->setScreenshot(record.screenshot);
        if (record.sshKey) record.screen->setSshKey(record.sshKey);
    }
    const std::shared_ptr<TVOScreen> screen = record.screen;
    // Registers the opposite step. That deletion builds a fresh record from the store's entry, so
    // settings changed in the meantime are what a further undo brings back.
    undoManager_.registerUndo(TVOLocalizedString(kUndoDeleteActionKey),
                              [this, screen] { deleteScreen(screen); });
}

// Clicks.

void TVOSavedVederirViewController::doubleClick() {
    if (!userInteractionsEnabled_) return;
    // With several screens selected, just the topmost one is connected.
    const std::shared_ptr<TVOScreen> screen = selectedSavedScreen();
    if (screen && delegate_) delegate_->initiateConnectionWithScreen(screen, false);
}

bool TVOSavedVederirViewController::rightClickAtArrangedIndex(size_t arrangedIndex) {
    IndexSet selection;
    if (arrangedIndex < arranged_.size()) selection.insert(arrangedIndex);
    // Must come before the question below, which reads the new selection. A click on empty space
    // clears it and gives false.
    setSelectionIndexes(std::move(selection));
    const std::shared_ptr<TVOScreen> screen = selectedSavedScreen();
    return screen && screen->isMacintosh();
}

std::string TVOSavedVederirViewController::connectMenuItemTitleKey() const {
    const std::shared_ptr<TVOScreen> screen = selectedSavedScreen();
    // With nothing selected the title is the one for connecting.
    return screen && screen->isConnected() ? "STATUS_CLOSE_CONN" : "CONNECT";
}

// Drag and drop.

bool TVOSavedVederirViewController::canDragItemsAtIndexes(const IndexSet& arrangedIndexes) {
    if (!userInteractionsEnabled_ || arrangedIndexes.empty()) return false;
    draggingIndexSet_ = arrangedIndexes;
    // Dragging is allowed when the whole set is selected: with {1, 2, 4} selected, {1, 4} may be
    // dragged and {1, 3} may not. std::includes needs sorted ranges, which the sets provide.
    return std::includes(selection_.begin(), selection_.end(), arrangedIndexes.begin(),
                         arrangedIndexes.end());
}

bool TVOSavedVederirViewController::acceptDrop(size_t arrangedTarget) {
    // Taken out whatever the outcome, so one drag allows one drop at most.
    const IndexSet dragging = std::exchange(draggingIndexSet_, {});
    if (!userInteractionsEnabled_ || dragging.empty() || !store_) return false;
    // The dragged screens and the screen they land before, all taken from what is shown,
    // so a filtered grid moves the screens the user sees.
    TVOScreenList dragged;
    for (size_t index : dragging) {
        // A stale position refuses the drop before anything has moved.
        if (index >= arranged_.size()) return false;
        dragged.push_back(arranged_[index]);
    }
    auto isDragged = [&](const TVOScreen& screen) {
        return std::any_of(dragged.begin(), dragged.end(),
                           [&](const auto& d) { return sameScreen(*d, screen); });
    };
    std::shared_ptr<TVOScreen> before;  // the first shown, undragged screen at or after the target
    // With A to E shown, B and D dragged and the target 3, position 3 holds D itself, so the
    // anchor becomes E.
    for (size_t i = std::min(arrangedTarget, arranged_.size()); i < arranged_.size(); ++i) {
        if (!isDragged(*arranged_[i])) {
            before = arranged_[i];
            break;
        }
    }
    std::shared_ptr<TVOScreen> after;  // else the last shown, undragged screen before it
    if (!before) {
        // The condition tests before it decrements, so the body runs from the position before the
        // target down to 0 without the unsigned index wrapping.
        for (size_t i = std::min(arrangedTarget, arranged_.size()); i-- > 0;) {
            if (!isDragged(*arranged_[i])) {
                after = arranged_[i];
                break;
            }
        }
    }
    if (!before && !after) return false;  // nothing to place them against

    // Each dragged screen goes right after its predecessor in the new order: the anchor's
    // neighbour for the first, the one placed before it for the others.
    auto currentIndex = [&](const TVOScreen& screen) { return store_->indexForScreen(screen); };
    std::shared_ptr<TVOScreen> predecessor;
    if (before) {
        const TVOScreenList& list = store_->vederir();
        const size_t anchor = currentIndex(*before);
        // Walks the store's full list, hidden screens included. With A, x, B and C saved, x
        // filtered out and C dropped before B, the predecessor is x and the result is A, x, C, B.
        // If nothing undragged precedes the anchor, the first dragged screen goes to index 0.
        for (size_t i = anchor; i-- > 0;) {
            if (!isDragged(*list[i])) {
                predecessor = list[i];
                break;
            }
        }
    } else {
        predecessor = after;
    }
    // Indexes are looked up afresh for each screen because every move shifts the others. Dropping
    // A and B at the end of A, B, C, D moves A from 0 to 3, giving B, C, D, A, and then B from 0
    // to 3, giving C, D, A, B. The list holds the screens themselves, so a reload during the loop
    // does not disturb it.
    for (const auto& screen : dragged) {
        const size_t from = currentIndex(*screen);
        if (from == TVOSavedConnectionsController::NSNotFound) continue;
        size_t to = 0;
        if (predecessor) {
            const size_t p = currentIndex(*predecessor);
            to = p < from ? p + 1 : p;  // the predecessor's place once `screen` is out
        }
        if (from != to) store_->moveScreenAtIndex(from, to);
        predecessor = screen;
    }
    return true;
}

// Discovered computers.

void TVOSavedVederirViewController::updateDiscoveredViewDataSource() {
    auto filtered = [this](Items items) {
        // Null entries are dropped here, so readers of the groups can dereference what they get.
        std::erase_if(items, [this](const auto& computer) {
            return !computer || !TVONameMatchesFilter(computer->name(), filter_);
        });
        return items;
    };
    groupItems_[0] =
        filtered(discovery_.tevaloConnectItems ? discovery_.tevaloConnectItems() : Items{});
    groupItems_[1] =
        filtered(discovery_.nearbyComputersItems ? discovery_.nearbyComputersItems() : Items{});
    // Further updates do not restart the delay: calls at 0, 500 and 1500 ms lead to one check at
    // 2000 ms. The group is already filtered, so a search that matches no nearby computer brings
    // up the hint too.
    if (!hintCheckPending_) {
        hintCheckPending_ = true;
        hintCheck_ = scheduler_.after(kNoComputersHintDelay, [this] {
            hintCheckPending_ = false;
            setShowNoComputersFoundTooltip(groupItems_[1].empty());
        });
    }
    if (onDiscoveredChanged) onDiscoveredChanged();
}

void TVOSavedVederirViewController::setShowNoComputersFoundTooltip(bool show) {
    if (show == showNoComputersFoundTooltip_) return;
    showNoComputersFoundTooltip_ = show;
    if (onDiscoveredChanged) onDiscoveredChanged();
}

std::shared_ptr<TVOScreen> TVOSavedVederirViewController::screenFromComputer(
    const TVOFoundComputer& computer, bool forMenuCheck) {
    // A computer with a service is described by that service, even if it has a cloud entry as
    // well.
    if (computer.service()) return TVOScreen::initWithService(computer.service()->netService());
    if (computer.tevaloConnectInfo()) {
        auto screen = TVOScreen::initWithTevaloConnectInfo(*computer.tevaloConnectInfo());
        if (forMenuCheck && screen) {
            auto& settings = screen->settings();
            const auto type = settings.find("serverType");
            const auto auth = settings.find("authType");
            // A missing "serverType" counts as a non-Mac, while a missing "authType" stays
            // missing. Without a "serverType", an "authType" of 1 becomes 2; with "serverType" 1
            // it stays 1.
            if ((type == settings.end() || type->second.integerValue() != 1) &&
                auth != settings.end() && auth->second.integerValue() == 1)
                settings["authType"] = Value(int64_t{2});
        }
        return screen;
    }
    return nullptr;
}

void TVOSavedVederirViewController::quickConnect(const std::shared_ptr<TVOFoundComputer>& computer,
                                                 bool asGuest) {
    if (!computer || !userInteractionsEnabled_) return;
    // Connects without adding the computer to the store; the delegate's answer is not used.
    if (delegate_) delegate_->quickConnectWithComputerInfo(computer, asGuest);
}

void TVOSavedVederirViewController::addComputerToSavedVederir(
    const std::shared_ptr<TVOFoundComputer>& computer) {
    if (!computer) return;
    std::shared_ptr<TVOScreen> screen = screenFromComputer(*computer, false);
    // A computer that yields no screen still opens the sheet, with a blank new screen. Nothing is
    // stored until the sheet ends with Ok.
    editScreen(screen ? screen : TVOScreen::newScreen());
}
