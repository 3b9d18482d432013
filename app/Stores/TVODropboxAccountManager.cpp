/*
 * Keeps the path of one linked folder in the user defaults and tells observers when it changes.
 * The stored path is the only record of the link, so linkedAccount() and isLinked() read it
 * afresh. linkFromWindow() hands the chooser a proposal and passes the answer to linkFolder(),
 * which checks, stores and then notifies; unlink() removes the entry and then notifies. Because
 * the store changes first, an observer that asks the manager sees the new state.
 */
#include "app/Stores/TVODropboxAccountManager.h"

#include <sys/stat.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <filesystem>

#include "logging/TLLog.h"
#include "platform/files/FileContents.h"
#include "platform/files/StandardPaths.h"

namespace {

bool isFolder(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

TVODropboxAccountManager::TVODropboxAccountManager(std::string appKey, std::string appSecret,
                                                   platform::UserDefaults& defaults)
    : appKey_(std::move(appKey)), appSecret_(std::move(appSecret)), defaults_(defaults) {}

std::optional<std::string> TVODropboxAccountManager::linkedAccount() const {
    const std::string folder = defaults_.string(kLinkedFolderKey);
    if (folder.empty()) return std::nullopt;
    return folder;
}

void TVODropboxAccountManager::linkFromWindow(
    std::function<void(const std::optional<std::string>&)> completion) {
    if (!chooser_) {
        TLLog("No folder chooser: a synced folder can only be linked directly");
        completion(std::nullopt);
        return;
    }
    // The callback holds a bare `this`, so the manager must still exist when the chooser answers.
    // A cancel and a folder that linkFolder() refuses look the same to `completion`. On success
    // the observers have been told before it runs.
    chooser_(proposedFolder(), [this, completion](const std::optional<std::string>& chosen) {
        if (chosen && linkFolder(*chosen)) {
            completion(linkedAccount());
        } else {
            completion(std::nullopt);
        }
    });
}

bool TVODropboxAccountManager::linkFolder(const std::string& folder, platform::Error* error) {
    std::error_code ignored;
    const std::filesystem::path absolute = std::filesystem::absolute(folder, ignored);
    // An empty name is tested by itself, since making it absolute could yield the working
    // directory. A failed conversion does not throw; it ends up here as a path that is not a
    // folder.
    if (folder.empty() || !isFolder(absolute.string())) {
        if (error) *error = platform::Error::posix(ENOTDIR);
        TLLog("Cannot link %@: not a folder", folder.c_str());
        return false;
    }
    // Works on the text alone: "/home/u/x/../Dropbox" is stored as "/home/u/Dropbox".
    const std::string path = absolute.lexically_normal().string();
    defaults_.setObject(kLinkedFolderKey, path);
    notify(path);
    return true;
}

void TVODropboxAccountManager::unlink() {
    // Without a link nobody is notified, so a second unlink is silent.
    if (!isLinked()) return;
    defaults_.removeObject(kLinkedFolderKey);
    notify(std::nullopt);
}

TVODropboxAccountManager::Token TVODropboxAccountManager::addObserver(AccountObserver observer) {
    // Tokens count up and are not handed out again, so an old token cannot remove a later
    // observer.
    const Token token = nextToken_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

void TVODropboxAccountManager::removeObserver(Token token) {
    observers_.erase(token);
}

void TVODropboxAccountManager::notify(const std::optional<std::string>& folder) {
    // Observers may remove themselves while being told.
    const auto observers = observers_;
    // The copy keeps a function alive while it runs, even if it removes itself. The look into the
    // live map skips an observer removed earlier in this round; one added now waits for the next
    // change.
    for (const auto& [token, observer] : observers)
        if (observers_.contains(token)) observer(folder);
}

std::optional<std::string> TVODropboxAccountManager::proposedFolder() {
    const std::string home = platform::homeDirectory();
    const platform::FileBytes info = platform::readFile(home + "/.dropbox/info.json", 1 << 20);
    if (info.ok()) {
        // Malformed JSON gives an empty object, so both paths come out empty and ~/Dropbox is
        // tried.
        const QJsonObject accounts =
            QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(info.bytes.data()),
                                               static_cast<qsizetype>(info.bytes.size())))
                .object();
        for (const char* kind : {"personal", "business"}) {
            const std::string path = accounts[kind].toObject()["path"].toString().toStdString();
            if (!path.empty() && isFolder(path)) return path;
        }
    }
    if (isFolder(home + "/Dropbox")) return home + "/Dropbox";
    return std::nullopt;
}
