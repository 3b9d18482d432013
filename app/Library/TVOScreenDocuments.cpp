/*
 * Stores screens as property list files and looks after the folder of recent connections. Writing
 * goes through documentDictionary, which strips "tempPassword" and the password inside the link
 * before anything reaches the disk. Saving and removing a recent connection derive the path from
 * the screen in the same way, so the name rules decide which file both of them touch. Removal and
 * migration examine the file system entry itself rather than what a link points to, and act on
 * regular files with the document extension.
 */
#include "app/Library/TVOScreenDocuments.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "app/Connection/TVOConnectionSettings.h"
#include "app/Library/TVOLinkText.h"
#include "app/Library/TVORecentDocuments.h"
#include "app/Localization/TVOLocalizedString.h"
#include "app/Models/TVOScreen.h"
#include "app/TVOMainBundle.h"
#include "logging/TLLog.h"
#include "platform/files/FileContents.h"

namespace fs = std::filesystem;
using platform::Dictionary;
using platform::Value;

namespace {

constexpr char kTempPasswordKey[] = "tempPassword";
constexpr char kURLSchemeKey[] = "createdFromURLSchemeKey";
// Room for ".screen" and the atomic writer's temporary suffix within NAME_MAX.
constexpr size_t kMaxBaseNameBytes = 200;

std::string withExtension(const std::string& base) {
    return base + "." + TVOScreenDocuments::kExtension;
}

// The comparison is case-sensitive, and a file called just ".screen" has no extension by the
// library's rules, so it does not count.
bool hasScreenExtension(const fs::path& path) {
    return path.extension() == std::string(".") + TVOScreenDocuments::kExtension;
}

// Cuts at a character boundary so a long name stays valid UTF-8.
std::string truncatedUtf8(std::string text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    // Looks at the first byte to be cut. If a two-byte character occupies bytes 199 and 200 and
    // the limit is 200, byte 200 is a continuation byte, so the end steps back to 199 and the
    // whole character goes.
    size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

// One plain file name: "/" becomes ":" as the Finder shows it, NUL is dropped.
std::string plainFileName(const std::string& base) {
    std::string out;
    out.reserve(base.size());
    for (char c : base) {
        if (c == '\0') continue;
        out.push_back(c == '/' ? ':' : c);
    }
    // The limit counts bytes, not characters, as file systems do.
    out = truncatedUtf8(out, kMaxBaseNameBytes);
    if (out.empty()) out = TVOLocalizedString("UNTITLED_SCREEN");
    return out;
}

// The default folder is created on the way; a folder passed in is used as it is.
std::string recentsOrDefault(const std::string& recents) {
    return recents.empty() ? TVOScreenDocuments::recentConnectionsLocation() : recents;
}
}  // namespace

std::string TVOScreenDocuments::recentConnectionsLocation() {
    const std::string path = TVOApplicationSupportDirectory() + "/" + kRecentsFolderName;
    std::error_code error;
    // A failure is not reported here and the path is returned regardless; it shows when a document
    // cannot be written there.
    fs::create_directories(path, error);
    return path;
}

Dictionary TVOScreenDocuments::documentDictionary(const TVOScreen& screen) {
    // Works on a local copy, so the screen in memory keeps its password and its full link.
    Dictionary dictionary = screen.settings();
    dictionary.erase(kTempPasswordKey);
    // The link a screen was made from may carry the password too.
    const auto urlKey = dictionary.find(kURLSchemeKey);
    if (urlKey != dictionary.end() && urlKey->second.isString())
        urlKey->second = Value(TVOLinkWithoutPassword(urlKey->second.asString()));
    return dictionary;
}

bool TVOScreenDocuments::writeScreenDocument(const TVOScreen& screen, const std::string& path) {
    platform::Error error;
    const platform::Data xml = Value(documentDictionary(screen)).toXmlPlist(&error);
    // Checked before the file is touched, so a screen that cannot be encoded leaves an earlier
    // document as it was.
    if (xml.empty()) {
        TLLog("Cannot encode the screen document %@", path.c_str());
        return false;
    }
    // Mode 0600 lets only the owner read and write the document, which holds the connection
    // settings.
    const platform::FileResult result = platform::writeFileAtomically(path, xml, 0600);
    if (!result) {
        TLLog("Cannot write the screen document %@: %@", path.c_str(), result.message().c_str());
        return false;
    }
    return true;
}

std::shared_ptr<TVOScreen> TVOScreenDocuments::readScreenDocument(const std::string& path) {
    const Value root = Value::fromPlistFile(path);
    // Content whose root is not a dictionary gives null, so callers have to check the result.
    if (!root.isDictionary()) return nullptr;
    return TVOScreen::initWithDictionary(root.asDictionary());
}

std::string TVOScreenDocuments::exportProposedName(const TVOScreen& screen) {
    const std::string name = screen.name().value_or("");
    // A lone "/" would turn into a file called ":", so it is treated like a missing name. Other
    // slashes are converted: "Lab 1/2" is proposed as "Lab 1:2.screen".
    if (name.empty() || name == "/") return withExtension(TVOLocalizedString("UNTITLED_SCREEN"));
    return withExtension(plainFileName(name));
}

std::string TVOScreenDocuments::recentConnectionBaseName(const TVOScreen& screen) {
    std::string base = screen.name().value_or("");
    // The password goes before the link is used for a name; otherwise it could end up in the file
    // name.
    const std::string urlKey =
        TVOLinkWithoutPassword(tvo_connection::settingsString(screen, kURLSchemeKey));
    if (!urlKey.empty() && base.empty()) {
        const size_t separator = urlKey.find("://");
        // Exactly two parts: one "://" only.
        if (separator != std::string::npos &&
            urlKey.find("://", separator + 3) == std::string::npos) {
            // A remainder of "den.local?x=1" is cut at the question mark to "den.local" and then
            // loses its extension, leaving "den".
            std::string remainder = urlKey.substr(separator + 3);
            remainder = remainder.substr(0, remainder.find('?'));
            // The last path extension goes, as a file name's would.
            const size_t slash = remainder.rfind('/');
            // The dot must lie in the last path component and not begin it: "a.b/c" and "a/.b"
            // keep their dots, and their slash later becomes ":".
            const size_t dot = remainder.rfind('.');
            if (dot != std::string::npos && dot > 0 &&
                (slash == std::string::npos || dot > slash + 1))
                remainder.resize(dot);
            base = remainder;
        }
    }
    // A base that is still empty here becomes the untitled name.
    return plainFileName(base);
}

// The path depends on the name alone, so saving a screen again replaces its document, and two
// screens with the same name share one.
std::string TVOScreenDocuments::recentConnectionFilenameForScreen(const TVOScreen& screen,
                                                                  const std::string& recents) {
    return recentsOrDefault(recents) + "/" + withExtension(recentConnectionBaseName(screen));
}

std::optional<std::string> TVOScreenDocuments::saveRecentConnectionForScreen(
    const TVOScreen& screen, TVORecentDocuments* recentDocuments, const std::string& recents) {
    const std::string folder = recentsOrDefault(recents);
    const std::string path = recentConnectionFilenameForScreen(screen, folder);
    // Something else in the way (a folder, a link) is not written through.
    struct stat status {};
    // lstat reports a link itself instead of its target. If nothing exists at the path the call
    // fails, and the document is simply created.
    if (::lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        TLLog("Cannot record the recent connection: %@ is not a regular file", path.c_str());
        return std::nullopt;
    }
    if (!writeScreenDocument(screen, path)) return std::nullopt;
    // Noted after a successful write, so the recents list gains no entry for a document that
    // failed to be written.
    if (recentDocuments) recentDocuments->noteNewRecentDocument(path);
    return path;
}

void TVOScreenDocuments::removeRecentConnectionForScreen(const TVOScreen& screen,
                                                         const std::string& recents) {
    const std::string folder = recentsOrDefault(recents);
    removeRecentDocumentFile(recentConnectionFilenameForScreen(screen, folder), folder);
}

bool TVOScreenDocuments::removeRecentDocumentFile(const std::string& path,
                                                  const std::string& recents) {
    const std::string folder = recentsOrDefault(recents);
    std::error_code error;
    // Both folders are resolved before they are compared, so links and ".." in either spelling do
    // not matter. The parent must equal the folder exactly, which rules out files in its
    // subfolders.
    const fs::path canonicalFolder = fs::weakly_canonical(folder, error);
    if (error) return false;
    const fs::path file(path);
    if (!file.has_filename() || !hasScreenExtension(file)) return false;
    const fs::path parent = fs::weakly_canonical(file.parent_path(), error);
    if (error || parent != canonicalFolder) return false;
    struct stat status {};
    // The file's own name was not resolved above, so a link in the folder is recognised here and
    // left in place.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    if (::unlink(path.c_str()) != 0) {
        TLLog("Cannot remove the recent document %@: %@", path.c_str(),
              platform::errorText(errno).c_str());
        return false;
    }
    return true;
}

int TVOScreenDocuments::migrateOldScreenDocuments(const std::string& oldFolder,
                                                  const std::string& recents) {
    std::error_code error;
    // A link to a folder does not count as a folder, so nothing is migrated through one.
    if (!fs::is_directory(fs::symlink_status(oldFolder, error))) return 0;
    const fs::path oldRoot = fs::weakly_canonical(oldFolder, error);
    const fs::path recentsRoot = fs::weakly_canonical(recents, error);
    int moved = 0;
    fs::recursive_directory_iterator it(oldRoot, fs::directory_options::skip_permission_denied,
                                        error);
    // An error while walking ends the migration, and the count covers what was moved until then.
    // Trouble with a single entry merely skips that entry.
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const fs::directory_entry& entry = *it;
        std::error_code statusError;
        const fs::file_status status = entry.symlink_status(statusError);
        if (statusError) continue;
        if (fs::is_directory(status)) {
            // The documents already in Recents stay where they are.
            if (fs::equivalent(entry.path(), recentsRoot, statusError))
                it.disable_recursion_pending();
            continue;
        }
        if (!fs::is_regular_file(status) || !hasScreenExtension(entry.path())) continue;
        // Subfolders are kept: "Work/Den.screen" under the old folder becomes "Work/Den.screen"
        // under Recents.
        const fs::path target = recentsRoot / fs::relative(entry.path(), oldRoot, statusError);
        // An occupied target, even by a dangling link, is not overwritten; the old document stays
        // where it is.
        if (statusError || fs::exists(fs::symlink_status(target, statusError))) continue;
        fs::create_directories(target.parent_path(), statusError);
        // A rename works within one file system. If it fails, for that reason or because the
        // target folder could not be created, the document stays in place and the walk goes on.
        if (::rename(entry.path().c_str(), target.c_str()) == 0) {
            ++moved;
        } else {
            TLLog("Cannot move the old screen document %@: %@", entry.path().c_str(),
                  platform::errorText(errno).c_str());
        }
    }
    return moved;
}
