// The application's own list of recently opened screen documents: file paths, most recent
// first, no duplicates, at most 10, kept in "RecentDocuments.plist" beside the saved
// vederir. The desktop-wide recently-used list is never read or changed.
//
// Main thread only.
#pragma once

#include <string>
#include <vector>

class TVORecentDocuments {
  public:
    static constexpr size_t kMaximumCount = 10;

    // Over `storagePath`; loads what it holds (a missing or broken file gives an empty list).
    explicit TVORecentDocuments(std::string storagePath);
    // $XDG_DATA_HOME/Tevalo/RecentDocuments.plist.
    static std::string defaultStoragePath();

    const std::vector<std::string>& recentDocumentPaths() const { return paths_; }
    // Puts `path` first (moving it up when listed) and drops the oldest beyond the maximum.
    void noteNewRecentDocument(const std::string& path);
    // Deletes the listed documents that are regular ".screen" files directly inside
    // `recents`, leaves every other file alone, then empties the list.
    void clearRecentDocuments(const std::string& recents = {});

  private:
    void save() const;

    std::string storagePath_;
    std::vector<std::string> paths_;
};
