// Screen documents: one screen's settings dictionary as an XML property list, extension
// "screen", and the Recents folder where the library window keeps one document per screen
// name that has connected.
//
// Documents hold no secrets: a URL's "tempPassword" is never written (a document that has
// one is still read), and every document is written 0600. Recent-document names come from
// screen names, so a "/" in a name becomes ":" (as the Finder shows it) and every recent
// document lies directly inside Recents; only regular ".screen" files there are ever
// removed.
//
// Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/values/Value.h"

class TVOScreen;
class TVORecentDocuments;

class TVOScreenDocuments {
  public:
    static constexpr char kExtension[] = "screen";
    static constexpr char kRecentsFolderName[] = "Recents";

    // $XDG_DATA_HOME/Tevalo/Recents, created with its parents when missing.
    static std::string recentConnectionsLocation();

    // Documents.
    // The settings dictionary as written: everything but "tempPassword".
    static platform::Dictionary documentDictionary(const TVOScreen& screen);
    // Atomic, 0600; false on failure (logged).
    static bool writeScreenDocument(const TVOScreen& screen, const std::string& path);
    // A transient screen from the document, or nothing when the file yields no dictionary.
    static std::shared_ptr<TVOScreen> readScreenDocument(const std::string& path);
    // The name the export proposes: "<name>.screen", or the localised "UNTITLED_SCREEN"
    // with the extension when the name is empty or "/".
    static std::string exportProposedName(const TVOScreen& screen);

    // Recents.
    // The recent document's file name for `screen`: its name, or for a nameless screen made
    // from a URL the URL's remainder up to "?" without its last extension.
    static std::string recentConnectionBaseName(const TVOScreen& screen);
    // The full path inside `recents` (recentConnectionsLocation() when empty).
    static std::string recentConnectionFilenameForScreen(const TVOScreen& screen,
                                                         const std::string& recents = {});
    // Writes the recent document and notes it in `recentDocuments` when given; the path, or
    // nothing when the write failed (nothing noted then).
    static std::optional<std::string> saveRecentConnectionForScreen(
        const TVOScreen& screen, TVORecentDocuments* recentDocuments,
        const std::string& recents = {});
    static void removeRecentConnectionForScreen(const TVOScreen& screen,
                                                const std::string& recents = {});
    // Removes `path` only when it is a regular ".screen" file directly inside `recents`
    // (not through a symbolic link); true when it removed it.
    static bool removeRecentDocumentFile(const std::string& path, const std::string& recents = {});

    // Moves every regular ".screen" file below `oldFolder` to the same relative path below
    // `recents`, leaving the Recents folder itself (which may lie inside `oldFolder`) alone.
    // Existing documents are not replaced; a failed move leaves the file where it is.
    // Returns how many moved.
    static int migrateOldScreenDocuments(const std::string& oldFolder, const std::string& recents);
};
