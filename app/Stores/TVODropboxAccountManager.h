// Stands in for the Dropbox Sync SDK's account manager: the "account" is a synced folder
// (the Dropbox client's folder, or any folder another sync tool keeps in step). Linking
// chooses the folder: through the folder chooser the user interface installs, proposed
// from the Dropbox client's own configuration, or directly with linkFolder(). The link is
// kept in the user defaults under "dropboxSyncedFolder".
//
// The app key and secret identify the application to the SDK; they are kept, never logged.
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/defaults/UserDefaults.h"
#include "platform/values/Error.h"

class TVODropboxAccountManager {
  public:
    static constexpr char kAppKey[] = "p2wq7nz0kfy4ht9";
    static constexpr char kAppSecret[] = "b6rj3vx8ma1gs5e";
    static constexpr char kLinkedFolderKey[] = "dropboxSyncedFolder";

    using Token = uint64_t;
    // Called with the linked folder after a link, with nothing after an unlink.
    using AccountObserver = std::function<void(const std::optional<std::string>& folder)>;
    // Asks the user for a folder (proposed: the Dropbox client's folder, if any) and calls
    // `done` with the choice, or with nothing when the user cancels.
    using FolderChooser =
        std::function<void(const std::optional<std::string>& proposed,
                           std::function<void(const std::optional<std::string>& chosen)> done)>;

    TVODropboxAccountManager(std::string appKey, std::string appSecret,
                             platform::UserDefaults& defaults);
    TVODropboxAccountManager(const TVODropboxAccountManager&) = delete;
    TVODropboxAccountManager& operator=(const TVODropboxAccountManager&) = delete;

    // The linked folder, or nothing.
    std::optional<std::string> linkedAccount() const;
    bool isLinked() const { return linkedAccount().has_value(); }

    // Runs the chooser; without one (no user interface) linking fails. `completion` gets
    // the linked folder, or nothing on failure or cancel.
    void linkFromWindow(std::function<void(const std::optional<std::string>& folder)> completion);
    // Links `folder` without asking: it must be an existing folder.
    bool linkFolder(const std::string& folder, platform::Error* error = nullptr);
    // Forgets the link; the observers hear of it.
    void unlink();

    Token addObserver(AccountObserver observer);
    void removeObserver(Token token);
    void setFolderChooser(FolderChooser chooser) { chooser_ = std::move(chooser); }

    // The folder of the Dropbox client ("path" of "personal", else "business", in
    // ~/.dropbox/info.json), else ~/Dropbox when it exists.
    static std::optional<std::string> proposedFolder();

  private:
    void notify(const std::optional<std::string>& folder);

    std::string appKey_;
    std::string appSecret_;
    platform::UserDefaults& defaults_;
    FolderChooser chooser_;
    std::map<Token, AccountObserver> observers_;
    Token nextToken_ = 1;
};
