// Links handed to the application, opened screen documents and window restoration.
#include <QString>
#include <filesystem>

#include "app/Application/TVOAppDelegate.h"
#include "app/Cloud/TVOUrlConnection.h"
#include "app/Connection/TVOConnectionSettings.h"
#include "app/Library/TVOLinkText.h"
#include "app/Library/TVOScreenDocuments.h"
#include "app/Localization/TVOLocalizedString.h"
#include "app/Session/TVOConnectionWindowController.h"
#include "app/Utilities/TVOStringCase.h"
#include "logging/TLLog.h"
#include "platform/files/StandardPaths.h"

namespace {

constexpr char kBonjourServiceMark[] = "_rfb._tcp.";

std::string withoutBonjourMarks(std::string text, bool* hadMark) {
    *hadMark = false;
    for (size_t at; (at = text.find(kBonjourServiceMark)) != std::string::npos;) {
        text.erase(at, sizeof kBonjourServiceMark - 1);
        *hadMark = true;
    }
    return text;
}

std::string withoutPathExtension(const std::string& text) {
    const size_t slash = text.rfind('/');
    const size_t dot = text.rfind('.');
    if (dot == std::string::npos || dot == 0 || (slash != std::string::npos && dot < slash))
        return text;
    return text.substr(0, dot);
}

TVOAlertSpec cautionAlert(const std::string& message, const std::string& information) {
    TVOAlertSpec alertSpec;
    alertSpec.style = TVOAlertSpec::Style::Warning;
    alertSpec.messageText = QString::fromStdString(message);
    alertSpec.informativeText = QString::fromStdString(information);
    alertSpec.buttons = {TVOLocalizedQString("STR_OK")};
    return alertSpec;
}

}  // namespace

class TVOAppDelegate::BrowserDelegate : public TVOServiceBrowserDelegate {
  public:
    explicit BrowserDelegate(TVOAppDelegate& owner) : owner_(&owner) {}
    void detach() { owner_ = nullptr; }
    void serviceBrowserDidResolveService(
        const std::shared_ptr<TVOBonjourService>& service) override {
        if (owner_) owner_->serviceBrowserDidResolveService(service);
    }
    void serviceBrowserDidEndSearch(TVOServiceBrowser& browser) override {
        if (owner_) owner_->serviceBrowserDidEndSearch(browser);
    }

  private:
    TVOAppDelegate* owner_;
};

void TVOAppDelegate::connect(const std::shared_ptr<TVOScreen>& screen, bool asGuest) {
    windows_.connectToScreen(screen, asGuest);
}

void TVOAppDelegate::fillURLCredentials(TVOScreen& screen) const {
    const std::string url = tvo_connection::settingsString(screen, "createdFromURLSchemeKey");
    const std::string username = TVOUrlConnection::usernameForUrl(url);
    const std::optional<std::string> password = TVOUrlConnection::passwordForUrl(url, username);
    // A name the user gave in the link itself stays when none was stored for it.
    if (!username.empty() || tvo_connection::settingsString(screen, "username").empty())
        screen.settings()["username"] = username;
    if (tvo_connection::settingsString(screen, "tempPassword").empty())
        screen.settings()["tempPassword"] = password.value_or("");
}

bool TVOAppDelegate::openURL(const std::string& link) {
    // The log never holds a password the link carries.
    if (services_.systemLog)
        services_.systemLog("openURL: " + TVOPercentDecoded(TVORedactedLink(link)));
    // The text stays as received: window identifiers and credential keys are made from it.
    if (!TVOIsValidLinkText(link)) return false;
    bool viaBonjour = false;
    const std::string text = withoutBonjourMarks(link, &viaBonjour);
    const std::optional<TVOLinkParts> parts = TVOSplitLink(text);
    if (!parts || parts->remainder.find("://") != std::string::npos) return false;

    if (viaBonjour || parts->scheme == "tevalo") {
        if (std::shared_ptr<TVOScreen> screen = screenThatMatches(parts->remainder)) {
            connect(screen, false);
            return true;
        }
    } else if (parts->scheme == "quendal") {
        const std::string code = parts->remainder;
        if (!services_.sharedRemoteConnection) return false;
        services_.sharedRemoteConnection(code, [this, code, link](
                                                   const std::optional<platform::Dictionary>& entry,
                                                   const std::optional<platform::Error>& error) {
            if (error || !entry) {
                windows_.showAlert(
                    cautionAlert(
                        TVOLocalizedString("Screen Sharing Error"),
                        TVOStringWithFormat(
                            TVOLocalizedString("%@ is not a valid Screen Sharing code."), {code})),
                    {});
                return;
            }
            std::shared_ptr<TVOScreen> screen = TVOScreen::initWithDictionary(*entry);
            if (!screen) return;
            screen->settings()["createdFromURLSchemeKey"] = link;
            connect(screen, true);
        });
        return true;
    }

    if (std::shared_ptr<TVOScreen> screen = TVOScreen::screenFromURL(text)) {
        fillURLCredentials(*screen);
        connect(screen, false);
        return true;
    }

    // A computer to find on the local network first; one resolution at a time.
    stopResolution();
    computerToResolve_ = platform::Dictionary{
        {"computerName", withoutPathExtension(parts->remainder)}, {"url", link}};
    if (services_.makeServiceBrowser) serviceBrowser_ = services_.makeServiceBrowser();
    if (serviceBrowser_) {
        browserDelegate_ = std::make_shared<BrowserDelegate>(*this);
        serviceBrowser_->setBrowserDelegate(browserDelegate_);
        serviceBrowser_->start();
    }
    return false;
}

std::shared_ptr<TVOScreen> TVOAppDelegate::screenThatMatches(const std::string& name) const {
    const std::string key = TVOPercentDecoded(TVOLowercased(name));
    const TVOScreenList vederir =
        services_.savedVederir ? services_.savedVederir() : TVOScreenList{};
    auto search = [&vederir](const std::string& wanted) -> std::shared_ptr<TVOScreen> {
        for (const auto& screen : vederir) {
            if (!screen) continue;
            if (TVOLowercased(screen->name().value_or("")) == wanted) return screen;
            const std::string host =
                TVOLowercased(tvo_connection::settingsString(*screen, "hostname"));
            if (host == wanted || host == wanted + ".") return screen;
        }
        return nullptr;
    };
    if (std::shared_ptr<TVOScreen> screen = search(key)) return screen;
    std::string dashed = key;
    for (char& c : dashed)
        if (c == ' ') c = '-';
    return search(dashed);
}

void TVOAppDelegate::stopResolution() {
    if (browserDelegate_) browserDelegate_->detach();
    if (serviceBrowser_) serviceBrowser_->stop();
    serviceBrowser_.reset();
    browserDelegate_.reset();
}

void TVOAppDelegate::serviceBrowserDidResolveService(
    const std::shared_ptr<TVOBonjourService>& service) {
    if (!computerToResolve_ || !service) return;
    const std::string wanted = (*computerToResolve_)["computerName"].stringValue();
    if (service->name() != wanted) return;
    const std::string url = (*computerToResolve_)["url"].stringValue();
    stopResolution();
    computerToResolve_.reset();
    std::shared_ptr<TVOScreen> screen = screenThatMatches(service->hostName().value_or(""));
    if (!screen) screen = TVOScreen::initWithService(service->netService());
    if (!screen) return;
    screen->settings()["createdFromURLSchemeKey"] = url;
    fillURLCredentials(*screen);
    connect(screen, false);
}

void TVOAppDelegate::serviceBrowserDidEndSearch(TVOServiceBrowser& browser) {
    if (!computerToResolve_) return;
    const std::string wanted = (*computerToResolve_)["computerName"].stringValue();
    if (wanted.empty()) return;
    for (const auto& pending : browser.pendingServices())
        if (pending && pending->name() == wanted) return;
    stopResolution();
    windows_.showAlert(
        cautionAlert(
            TVOLocalizedString("URL_ERROR"),
            TVOStringWithFormat(TVOLocalizedString("COULD_NOT_CONNECT_TO_FORMAT"), {wanted})),
        [this](int) { computerToResolve_.reset(); });
}

bool TVOAppDelegate::openFile(const std::string& path) {
    if (path.size() < 6 || path.compare(path.size() - 6, 6, "screen") != 0) return false;
    std::shared_ptr<TVOScreen> screen = TVOScreenDocuments::readScreenDocument(path);
    if (!screen) return false;
    connect(screen, false);
    return true;
}

bool TVOAppDelegate::restoreWindowWithIdentifier(const std::string& identifier) {
    if (identifier == kLibraryWindowIdentifier) {
        windows_.showLibraryWindow();
        return true;
    }
    std::shared_ptr<TVOScreen> found;
    const TVOScreenList vederir =
        services_.savedVederir ? services_.savedVederir() : TVOScreenList{};
    for (const auto& screen : vederir) {
        if (screen &&
            TVOConnectionWindowController::windowIdentifierForScreen(*screen) == identifier) {
            found = screen;
            break;
        }
    }
    if (!found && services_.recentDocumentPaths) {
        // A link screen's key may itself hold "user@host", so the whole identifier is
        // compared first; the last "@" piece is the older documents' match.
        const size_t at = identifier.rfind('@');
        const std::string last = at == std::string::npos ? identifier : identifier.substr(at + 1);
        for (const std::string& path : services_.recentDocumentPaths()) {
            std::shared_ptr<TVOScreen> screen = TVOScreenDocuments::readScreenDocument(path);
            if (!screen) continue;
            if (TVOConnectionWindowController::windowIdentifierForScreen(*screen) == identifier ||
                tvo_connection::settingsString(*screen, "createdFromURLSchemeKey") == last ||
                tvo_connection::settingsString(*screen, "uniqueID") == last) {
                found = screen;
                break;
            }
        }
    }
    if (!found) return false;
    if (windows_.hasSessionWindow(identifier)) return true;
    windows_.restoreSessionWindow(found);
    return true;
}

std::string TVOAppDelegate::restorableWindowsPath() const {
    if (!services_.restorableWindowsPath.empty()) return services_.restorableWindowsPath;
    return platform::stateHome() + "/Tevalo/" + kRestorableWindowsFile;
}

std::vector<std::string> TVOAppDelegate::restorableWindows() const {
    std::vector<std::string> identifiers;
    const platform::Value list = platform::Value::fromPlistFile(restorableWindowsPath());
    if (!list.isArray()) return identifiers;
    for (const platform::Value& item : list.asArray())
        if (item.isString() && !item.asString().empty()) identifiers.push_back(item.asString());
    return identifiers;
}

void TVOAppDelegate::saveRestorableWindows(const std::vector<std::string>& identifiers) const {
    platform::Array list;
    for (const std::string& identifier : identifiers) list.emplace_back(identifier);
    const std::string path = restorableWindowsPath();
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    platform::Error error;
    if (!platform::Value(list).writePlistFile(path, platform::PlistFormat::Xml, &error))
        TLLog("Cannot save the open windows to %@", path.c_str());
}

void TVOAppDelegate::restoreWindows() {
    for (const std::string& identifier : restorableWindows())
        if (!restoreWindowWithIdentifier(identifier))
            TLLog("No screen to restore the window %@", TVORedactedLink(identifier).c_str());
}
