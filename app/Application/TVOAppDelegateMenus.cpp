// The menu-bar item's two sub-menus and the entries that clear the recent vederir.
#include "app/Application/TVOAppDelegate.h"
#include "app/Library/TVOScreenDocuments.h"
#include "app/Localization/TVOLocalizedString.h"
#include "app/Session/TVOConnectionWindowController.h"

std::vector<TVOAppDelegate::MenuEntry> TVOAppDelegate::recentMenuEntries() const {
    std::vector<MenuEntry> entries;
    if (!services_.recentDocumentPaths) return entries;
    for (const std::string& path : services_.recentDocumentPaths()) {
        std::shared_ptr<TVOScreen> screen = TVOScreenDocuments::readScreenDocument(path);
        if (!screen) continue;  // gone or unreadable: left out
        MenuEntry entry;
        entry.title = screen->name().value_or("");
        entry.checked = windows_.hasSessionWindow(
            TVOConnectionWindowController::windowIdentifierForScreen(*screen));
        entry.screen = std::move(screen);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<TVOAppDelegate::MenuEntry> TVOAppDelegate::discoveredMenuEntries() const {
    std::vector<MenuEntry> entries;
    if (!services_.discoveredComputers) return entries;
    const auto [cloud, nearby] = services_.discoveredComputers();
    auto header = [&entries](const char* key) {
        MenuEntry entry;
        entry.kind = MenuEntry::Kind::Header;
        entry.title = TVOLocalizedString(key);
        entries.push_back(std::move(entry));
    };
    auto computer = [&entries](const std::shared_ptr<TVOFoundComputer>& found,
                               std::string imageName) {
        if (!found) return;
        MenuEntry entry;
        entry.title = found->name();
        entry.imageName = std::move(imageName);
        entry.computer = found;
        entries.push_back(std::move(entry));
    };
    if (!cloud.empty()) {
        header("TEVALO_CONNECT");
        for (const auto& found : cloud) computer(found, "tq-normal");
        if (!nearby.empty()) {
            MenuEntry separator;
            separator.kind = MenuEntry::Kind::Separator;
            entries.push_back(std::move(separator));
        }
    }
    if (!nearby.empty()) {
        header("NEARBY_COMPUTERS");
        for (const auto& found : nearby)
            if (found) computer(found, "computer:" + found->name());
    }
    return entries;
}

bool TVOAppDelegate::canClearRecentDocuments() const {
    return services_.recentDocumentPaths && !services_.recentDocumentPaths().empty();
}

void TVOAppDelegate::clearRecentDocuments() {
    // Only the recent-connection documents in Recents are deleted, then the list.
    if (services_.clearRecentDocuments) services_.clearRecentDocuments();
}

void TVOAppDelegate::connectToRecentScreen(const std::shared_ptr<TVOScreen>& screen) {
    if (!screen) return;
    windows_.connectToScreen(screen, false);
}

void TVOAppDelegate::connectToDiscoveredComputer(
    const std::shared_ptr<TVOFoundComputer>& computer) {
    if (!computer) return;
    windows_.connectToFoundComputer(computer, false);
}
