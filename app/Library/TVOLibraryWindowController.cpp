#include "app/Library/TVOLibraryWindowController.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "app/Cloud/TQTevaloConnectService.h"
#include "app/Cloud/TVOUrlConnection.h"
#include "app/Discovery/TVOAvailableComputersDataSource.h"
#include "app/Discovery/TVOBonjourService.h"
#include "app/Discovery/TVOFoundComputer.h"
#include "app/Library/TVORecentDocuments.h"
#include "app/Library/TVOSavedVederirViewController.h"
#include "app/Library/TVOScreenDocuments.h"
#include "app/Library/TVOScreenLookup.h"
#include "app/Library/TVOUndoManager.h"
#include "app/Library/TVOUpdater.h"
#include "app/Localization/TVOLocalizedString.h"
#include "app/Models/TVOScreen.h"
#include "app/Stores/TVOSavedConnectionsController.h"
#include "app/TVOMainBundle.h"
#include "app/Utilities/TVOStringCase.h"
#include "logging/TLLog.h"
#include "platform/defaults/UserDefaults.h"

using platform::Value;

namespace {

constexpr char kCollapseDiscoveredViewKey[] = "CollapseDiscoveredViewKey";
constexpr char kDiscoveredToolbarIdentifier[] = "discovered";
constexpr char kHomepageURL[] = "https://www.brevant.com/tevalo/#mac";

std::string stringSetting(const TVOScreen& screen, const char* key) {
    const auto& settings = screen.settings();
    const auto it = settings.find(key);
    return it != settings.end() && it->second.isString() ? it->second.stringValue() : std::string();
}

// The first IPv4 address of a resolved service, else its first address.
std::optional<std::string> preferredAddress(const TVOBonjourService& service) {
    std::optional<std::string> first;
    for (const platform::Data& address : service.addresses()) {
        auto text = TVOAddressText(address);
        if (!text) continue;
        if (text->find(':') == std::string::npos) return text;
        if (!first) first = text;
    }
    return first;
}

// The link with a password it carries left out, for the log.
std::string loggable(const std::string& link) {
    return TVOUrlConnection::urlWithoutPassword(link);
}

}  // namespace

TVOLibraryWindowController::TVOLibraryWindowController(TVOLibraryWindowView& view,
                                                       Environment environment)
    : view_(view), environment_(std::move(environment)) {
    awakeFromNib();
}

TVOLibraryWindowController::~TVOLibraryWindowController() {
    *alive_ = false;
    if (browser_) browser_->setDelegate(nullptr);
    for (auto& [key, window] : connections_) window->controller().setDelegate(nullptr);
    updater().setDelegate(nullptr);
}

TVOUpdater& TVOLibraryWindowController::updater() const {
    return environment_.updater ? *environment_.updater : TVOUpdater::sharedUpdater();
}

void TVOLibraryWindowController::awakeFromNib() {
    // 1. Screen documents of earlier versions lay anywhere in the data folder.
    const std::string recents = recentConnectionsLocation();
    const std::string oldFolder = environment_.oldDocumentsFolder.empty()
                                      ? TVOApplicationSupportDirectory()
                                      : environment_.oldDocumentsFolder;
    TVOScreenDocuments::migrateOldScreenDocuments(oldFolder, recents);

    store_ =
        environment_.store ? environment_.store : TVOSavedConnectionsController::sharedInstance();
    recentDocuments_ =
        environment_.recentDocuments
            ? environment_.recentDocuments
            : std::make_shared<TVORecentDocuments>(TVORecentDocuments::defaultStoragePath());

    // 2.-3. The connections table and the browser.
    connections_.clear();
    undoManager_ = std::make_unique<TVOUndoManager>();
    TVOSavedVederirViewController::DiscoverySource discovery;
    const bool ownDiscovery =
        environment_.discovery.tevaloConnectItems || environment_.discovery.nearbyComputersItems;
    if (ownDiscovery) {
        discovery = environment_.discovery;
    } else {
        discovery.tevaloConnectItems = [] {
            return TVOAvailableComputersDataSource::sharedInstance()->tevaloConnectItems();
        };
        discovery.nearbyComputersItems = [] {
            return TVOAvailableComputersDataSource::sharedInstance()->nearbyComputersItems();
        };
    }
    browser_ = std::make_unique<TVOSavedVederirViewController>(
        store_, *undoManager_, std::move(discovery), environment_.scheduler);
    browser_->setDelegate(this);
    // The discovered pane lists what the available computers hold from the start.
    if (!ownDiscovery) {
        TVOAvailableComputersDataSource::sharedInstance()->refresh();
        browser_->updateDiscoveredViewDataSource();
    }

    // 4. The discovered toggle shows whether the pane is open.
    view_.setDiscoveredToggleOn(
        !platform::UserDefaults::standard().boolean(kCollapseDiscoveredViewKey));

    // 5. The update check answers to this controller.
    updater().setDelegate(this);
}

void TVOLibraryWindowController::showWindow() {
    view_.showAndMakeKey();
}

void TVOLibraryWindowController::orderOut() {
    view_.orderOut();
}

bool TVOLibraryWindowController::isInFullScreenMode() const {
    return view_.isFullScreen();
}

// Connecting.

std::shared_ptr<TVOLibrarySessionWindow> TVOLibraryWindowController::makeSessionWindow(
    const std::shared_ptr<TVOScreen>& screenToRestore, bool availableLocally) {
    if (!environment_.makeSessionWindow) return nullptr;
    return environment_.makeSessionWindow(screenToRestore, availableLocally);
}

bool TVOLibraryWindowController::screenAvailableLocally(const TVOScreen& screen) const {
    if (environment_.screenAvailableLocally) return environment_.screenAvailableLocally(screen);
    return TVOAvailableComputersDataSource::sharedInstance()->screenIsAvailableLocally(screen);
}

std::shared_ptr<TQTevaloConnectService> TVOLibraryWindowController::tevaloConnect() const {
    return environment_.tevaloConnect ? environment_.tevaloConnect
                                      : TQTevaloConnectService::sharedService();
}

bool TVOLibraryWindowController::connectToScreen(const std::shared_ptr<TVOScreen>& screen,
                                                 bool asGuest) {
    if (!screen) return false;
    const std::string key = TVOConnectionWindowController::windowIdentifierForScreen(*screen);
    if (const auto open = connections_.find(key); open != connections_.end()) {
        open->second->makeKeyAndOrderFront();
        return true;
    }

    browser_->setUserInteractionsEnabled(false);
    if (isConnectingToSelf(*screen)) {
        TVOAlertSpec alertSpec;
        alertSpec.style = TVOAlertSpec::Style::Informational;
        alertSpec.messageText = TVOLocalizedQString("IM_SORRY_DAVE");
        alertSpec.informativeText = TVOLocalizedQString("CANNOT_CONNECT_TO_SELF_W_SAME_USR");
        alertSpec.buttons = {TVOLocalizedQString("STR_OK")};
        view_.showAlert(alertSpec, [this, alive = alive_](int) {
            if (*alive) browser_->setUserInteractionsEnabled(true);
        });
        return false;
    }

    std::shared_ptr<TVOLibrarySessionWindow> window =
        makeSessionWindow(nullptr, screenAvailableLocally(*screen));
    bool connected = false;
    if (window) {
        window->controller().setDelegate(this);
        connected = window->controller().connectToScreen(screen, asGuest);
    }
    if (connected) {
        connections_[key] = window;
        window->makeKeyAndOrderFront();
        if (onConnectionsChanged) onConnectionsChanged();
    } else {
        if (window) window->controller().setDelegate(nullptr);
        showConnectionFailedAlert(*screen);
    }
    browser_->setUserInteractionsEnabled(true);
    return connected;
}

void TVOLibraryWindowController::showConnectionFailedAlert(const TVOScreen& screen) {
    TVOAlertSpec alertSpec;
    alertSpec.style = TVOAlertSpec::Style::Warning;
    alertSpec.messageText = TVOLocalizedQString("VNC_ERROR");
    alertSpec.informativeText =
        TVOLocalizedQString("CONN_UNAVAILABLE_FORMAT", {screen.name().value_or("")});
    alertSpec.buttons = {TVOLocalizedQString("STR_CANCEL")};
    // The settings button opens the screen the alert names, whatever is selected later.
    const size_t savedIndex = browser_->firstSelectedSavedItemIndex();
    std::shared_ptr<TVOScreen> selected = browser_->selectedSavedScreen();
    if (selected) alertSpec.buttons << TVOLocalizedQString("STR_SETTINGS");
    view_.showAlert(alertSpec, [this, alive = alive_, selected, savedIndex](int code) {
        if (!*alive) return;
        browser_->setUserInteractionsEnabled(true);
        if (code == kAlertFirstButtonReturn + 1 && selected) {
            if (savedIndex < browser_->savedVederir().size() &&
                browser_->savedVederir()[savedIndex] == selected)
                browser_->editScreenAtIndex(savedIndex);
            else
                browser_->editScreen(selected);
        }
    });
}

bool TVOLibraryWindowController::isConnectingToSelf(const TVOScreen& screen) const {
    const TVOLocalIdentity local =
        environment_.localIdentity ? environment_.localIdentity() : TVOLocalIdentity::current();
    const std::string me = TVOASCIILowercased(local.loginName);
    const std::string user = TVOASCIILowercased(stringSetting(screen, "username"));

    const auto& settings = screen.settings();
    if (const auto mac = settings.find("lastMacAddress");
        mac != settings.end() && mac->second.isData() && user == me) {
        const auto& bytes = mac->second.asData();
        for (const auto& ours : {local.en0, local.en1}) {
            if (ours && bytes.size() == ours->size() &&
                std::equal(bytes.begin(), bytes.end(), ours->begin()))
                return true;
        }
    }

    return user == me && local.isNamedBy(stringSetting(screen, "hostname"));
}

bool TVOLibraryWindowController::connectToScreenNamed(const std::string& name) {
    if (auto found = TVOScreenNamed(store_ ? store_->vederir() : TVOScreenList{}, name)) {
        connectToScreen(found, false);
        return true;
    }
    TVOAlertSpec alertSpec;
    alertSpec.style = TVOAlertSpec::Style::Warning;
    alertSpec.messageText = TVOLocalizedQString("URL_ERROR");
    alertSpec.informativeText = TVOLocalizedQString("URL_ERROR_SCREEN_NOT_FOUND_FORMAT", {name});
    alertSpec.buttons = {TVOLocalizedQString("STR_OK")};
    view_.showAlert(alertSpec, nullptr);
    return false;
}

bool TVOLibraryWindowController::connectToFoundComputer(
    const std::shared_ptr<TVOFoundComputer>& computer, bool asGuest) {
    if (!computer) return false;
    std::shared_ptr<TVOScreen> screen;
    if (computer->service()) {
        screen = TVOScreen::initWithService(computer->service()->netService());
        // The system resolver need not know multicast names; the browser already resolved
        // the service, so its address stands in for a ".local" host name.
        if (screen) {
            const std::string host = TVOASCIILowercased(stringSetting(*screen, "hostname"));
            const bool multicastName =
                host.ends_with(".local") || host.ends_with(".local.") || host.empty();
            if (multicastName)
                if (auto address = preferredAddress(*computer->service()))
                    screen->settings()["hostname"] = Value(*address);
        }
    } else if (computer->tevaloConnectInfo())
        screen = TVOScreen::initWithTevaloConnectInfo(*computer->tevaloConnectInfo());
    if (!screen) return false;

    std::string urlKey = stringSetting(*screen, "createdFromURLSchemeKey");
    if (urlKey.empty()) urlKey = stringSetting(*screen, "hostname");
    const std::string username = TVOUrlConnection::usernameForUrl(urlKey);
    std::string password;
    if (!screen->isMacintosh() || !username.empty())
        password = TVOUrlConnection::passwordForUrl(urlKey, username).value_or("");
    screen->settings()["username"] = Value(username);
    screen->settings()["tempPassword"] = Value(password);
    return connectToScreen(screen, asGuest);
}

void TVOLibraryWindowController::showOpenLinkSheet() {
    view_.beginOpenLinkSheet(
        [this, alive = alive_](int returnCode, const std::optional<std::string>& link) {
            if (!*alive || returnCode != SheetCode::Ok || !link) return;
            openLink(*link);
        });
}

void TVOLibraryWindowController::openLink(const std::string& link) {
    const size_t separator = link.find("://");
    if (separator == std::string::npos) {
        TLLog("Not a link: %@", loggable(link).c_str());
        return;
    }
    const std::string scheme = TVOASCIILowercased(link.substr(0, separator));
    const std::string rest = link.substr(separator + 3);

    if (scheme == "tevalo") {
        connectToScreenNamed(rest);
        return;
    }
    if (scheme == "quendal") {
        tevaloConnect()->sharedRemoteConnection(
            rest, [this, alive = alive_, link, code = rest](
                      const std::optional<platform::Dictionary>& entry,
                      const std::optional<platform::Error>& error) {
                if (!*alive) return;
                if (error || !entry) {
                    TVOAlertSpec alertSpec;
                    alertSpec.style = TVOAlertSpec::Style::Warning;
                    alertSpec.messageText = TVOLocalizedQString("Screen Sharing Error");
                    alertSpec.informativeText =
                        TVOLocalizedQString("%@ is not a valid Screen Sharing code.", {code});
                    alertSpec.buttons = {TVOLocalizedQString("STR_OK")};
                    view_.showAlert(alertSpec, nullptr);
                    return;
                }
                auto screen = TVOScreen::initWithDictionary(*entry);
                if (!screen) return;
                screen->settings()["enableSSHWhenLocal"] = Value(false);
                screen->settings()["createdFromURLSchemeKey"] = Value(link);
                connectToScreen(screen, true);
            });
        return;
    }

    auto screen = TVOScreen::screenFromURL(link);
    if (!screen) {
        TLLog("Cannot open the link %@", loggable(link).c_str());
        return;
    }
    const std::string urlKey = stringSetting(*screen, "createdFromURLSchemeKey");
    const std::string username = TVOUrlConnection::usernameForUrl(urlKey);
    const std::string password = TVOUrlConnection::passwordForUrl(urlKey, username).value_or("");
    screen->settings()["username"] = Value(username);
    if (stringSetting(*screen, "tempPassword").empty())
        screen->settings()["tempPassword"] = Value(password);
    connectToScreen(screen, false);
}

bool TVOLibraryWindowController::hasConnectionForScreen(const TVOScreen& screen) const {
    return connections_.count(TVOConnectionWindowController::windowIdentifierForScreen(screen)) > 0;
}

bool TVOLibraryWindowController::restoreConnectionForScreen(
    const std::shared_ptr<TVOScreen>& screen) {
    if (!screen) return false;
    const std::string key = TVOConnectionWindowController::windowIdentifierForScreen(*screen);
    if (const auto open = connections_.find(key); open != connections_.end()) {
        open->second->makeKeyAndOrderFront();
        return true;
    }
    auto window = makeSessionWindow(screen, screenAvailableLocally(*screen));
    if (!window) return false;
    window->controller().setDelegate(this);
    connections_[key] = window;
    window->makeKeyAndOrderFront();
    if (onConnectionsChanged) onConnectionsChanged();
    return true;
}

// Screen documents and recents.

std::string TVOLibraryWindowController::recentConnectionsLocation() const {
    if (environment_.recentsFolder.empty()) return TVOScreenDocuments::recentConnectionsLocation();
    std::error_code error;
    std::filesystem::create_directories(environment_.recentsFolder, error);
    return environment_.recentsFolder;
}

std::string TVOLibraryWindowController::recentConnectionFilenameForScreen(
    const TVOScreen& screen) const {
    return TVOScreenDocuments::recentConnectionFilenameForScreen(screen,
                                                                 recentConnectionsLocation());
}

std::optional<std::string> TVOLibraryWindowController::saveRecentConnectionForScreen(
    const TVOScreen& screen) {
    return TVOScreenDocuments::saveRecentConnectionForScreen(screen, recentDocuments_.get(),
                                                             recentConnectionsLocation());
}

void TVOLibraryWindowController::removeRecentConnectionForScreen(const TVOScreen& screen) {
    TVOScreenDocuments::removeRecentConnectionForScreen(screen, recentConnectionsLocation());
}

void TVOLibraryWindowController::exportScreenAs() {
    auto screen = browser_->selectedSavedScreen();
    if (!screen) return;
    view_.beginExportPanel(TVOScreenDocuments::exportProposedName(*screen),
                           [screen](const std::optional<std::string>& path) {
                               if (path) TVOScreenDocuments::writeScreenDocument(*screen, *path);
                           });
}

// Menu and toolbar actions.

void TVOLibraryWindowController::newScreen() {
    browser_->addNewScreen();
}

void TVOLibraryWindowController::edit() {
    browser_->editScreenAtIndex(browser_->firstSelectedSavedItemIndex());
}

void TVOLibraryWindowController::duplicate() {
    browser_->editScreenAtIndex(browser_->firstSelectedSavedItemIndex(), true);
}

void TVOLibraryWindowController::deleteSelected() {
    browser_->deleteScreenAtIndex(browser_->firstSelectedSavedItemIndex());
}

void TVOLibraryWindowController::toggleDiscoveredView() {
    view_.toggleDiscoveredView();
}

void TVOLibraryWindowController::find() {
    view_.focusSearchField();
}

void TVOLibraryWindowController::connect() {
    auto selected = browser_->selectedSavedScreen();
    if (!selected) return;
    const auto open =
        connections_.find(TVOConnectionWindowController::windowIdentifierForScreen(*selected));
    if (selected->isConnected() && open != connections_.end())
        open->second->controller().closeConnection();
    else
        connectToScreen(selected, false);
}

void TVOLibraryWindowController::connectAsGuest() {
    if (auto selected = browser_->selectedSavedScreen()) connectToScreen(selected, true);
}

void TVOLibraryWindowController::tevaloHomepage() {
    view_.openURL(kHomepageURL);
}

void TVOLibraryWindowController::signInOrOut() {
    if (tevaloConnect()->signedIn())
        tevaloConnect()->signOut();
    else
        signInWithTevaloConnect();
}

void TVOLibraryWindowController::signInWithTevaloConnect() {
    browser_->setUserInteractionsEnabled(false);
    view_.beginSignInSheet([this, alive = alive_](int) {
        if (*alive) browser_->setUserInteractionsEnabled(true);
    });
}

void TVOLibraryWindowController::createTevaloConnectAccount() {
    const std::string site = TQTevaloConnectService::accountSiteURL();
    view_.openURL(site + (tevaloConnect()->signedIn() ? "/en/manage.html" : "/en/create.html"));
}

void TVOLibraryWindowController::checkForUpdates() {
    updater().setSendsSystemProfile(true);
    updater().checkForUpdates();
}

void TVOLibraryWindowController::updaterDidNotFindUpdate(TVOUpdater& updater) {
    TLLog("%@", updater.description().c_str());
}

// Validation.

bool TVOLibraryWindowController::areItemsSelected() const {
    return browser_->firstSelectedSavedItemIndex() != TVOSavedVederirViewController::NSNotFound;
}

TVOLibraryWindowController::MenuItemState TVOLibraryWindowController::validateMenuItem(
    int tag) const {
    MenuItemState state;
    switch (tag) {
        case TVOLibraryMenuTag::Connect: {
            state.enabled = areItemsSelected();
            const auto selected = browser_->selectedSavedScreen();
            state.title = state.enabled && selected
                              ? TVOStringWithFormat(TVOLocalizedString("CONNECT_TO_FORMAT"),
                                                    {selected->name().value_or("")})
                              : TVOLocalizedString("CONNECT");
            break;
        }
        case TVOLibraryMenuTag::Delete:
        case TVOLibraryMenuTag::Edit:
        case TVOLibraryMenuTag::Duplicate:
            state.enabled = areItemsSelected();
            break;
        case TVOLibraryMenuTag::AskToShare: {
            const auto selected = browser_->selectedSavedScreen();
            state.enabled = areItemsSelected() && selected && selected->isMacintosh();
            break;
        }
        case TVOLibraryMenuTag::ShowLibrary:
            state.hidden = true;
            break;
        case TVOLibraryMenuTag::ShowLibraryHidden:
            state.enabled = false;
            state.hidden = true;
            break;
        case TVOLibraryMenuTag::SignInOrOut:
            state.title = TVOLocalizedString(tevaloConnect()->signedIn() ? "SIGN_OUT" : "SIGN_IN");
            break;
        case TVOLibraryMenuTag::Account:
            state.title = tevaloConnect()->signedIn()
                              ? TVOStringWithFormat(TVOLocalizedString("SIGNED_IN_FORMAT"),
                                                    {tevaloConnect()->username().value_or("")})
                              : TVOLocalizedString("CREATE_TQ_ACCOUNT");
            break;
        default:
            break;
    }
    return state;
}

bool TVOLibraryWindowController::validateToolbarItem(const std::string& identifier) const {
    return identifier == kDiscoveredToolbarIdentifier || areItemsSelected();
}

void TVOLibraryWindowController::searchTextChanged(const std::string& text) {
    browser_->updateSearchFilter(text);
}

void TVOLibraryWindowController::windowDidBecomeKey() {
    view_.makeLibraryMenuMain();
}

// TVOSavedVederirViewDelegate.

bool TVOLibraryWindowController::initiateConnectionWithScreen(
    const std::shared_ptr<TVOScreen>& screen, bool asGuest) {
    return connectToScreen(screen, asGuest);
}

void TVOLibraryWindowController::screenWillBeDeleted(const std::shared_ptr<TVOScreen>& screen) {
    if (screen) removeRecentConnectionForScreen(*screen);
}

bool TVOLibraryWindowController::quickConnectWithComputerInfo(
    const std::shared_ptr<TVOFoundComputer>& computer, bool asGuest) {
    return connectToFoundComputer(computer, asGuest);
}

void TVOLibraryWindowController::discoveredViewHasCollapsed(bool collapsed) {
    view_.setDiscoveredToggleOn(!collapsed);
}

// TVOConnectionWindowControllerDelegate.

void TVOLibraryWindowController::connectionChangedState(TVOConnectionWindowController& controller,
                                                        int state) {
    if (state != 1) return;
    if (auto screen = controller.screen()) saveRecentConnectionForScreen(*screen);
}

void TVOLibraryWindowController::windowDidBecomeKey(TVOConnectionWindowController&) {}

void TVOLibraryWindowController::windowWillClose(TVOConnectionWindowController& controller) {
    const auto entry =
        std::find_if(connections_.begin(), connections_.end(),
                     [&](const auto& item) { return &item.second->controller() == &controller; });
    controller.setDelegate(nullptr);
    if (entry != connections_.end()) {
        // The window is in the middle of closing: it goes once this call has returned.
        closing_.push_back(entry->second);
        connections_.erase(entry);
        TVOScheduler& scheduler =
            environment_.scheduler ? *environment_.scheduler : TVOScheduler::standard();
        releaseClosed_ = scheduler.after(TVOScheduler::Duration{0}, [this] { closing_.clear(); });
        if (onConnectionsChanged) onConnectionsChanged();
    }
    if (connections_.empty()) view_.makeLibraryMenuMain();
}
