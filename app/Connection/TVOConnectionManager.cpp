// The road of one session, the session set-up, the session's state changes, the time-out
// check and the clipboard relays.
#include "app/Connection/TVOConnectionManager.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include "app/Cloud/TVOUrlConnection.h"
#include "app/Connection/TVOConnectionSettings.h"
#include "app/Localization/TVOLocalizedString.h"
#include "app/Models/TVOScreen.h"
#include "logging/TLLog.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/DispatchQueue.h"
#include "velmora/session/VncClient.h"
#include "velmora/session/VncError.h"
#include "velmora/session/VncTypes.h"

using namespace tvo_connection;
using platform::Dictionary;
using platform::Value;

namespace {

// The fixed length keeps the log from showing how long the masked password is.
constexpr char kMasked[] = "********";
// The starting port of `startVNCSession(screen)`, and its last resort when the settings give zero
// or less. It is 64 bits wide like the settings integers it is mixed with; narrowing to 16 bits
// waits for `validPort`.
constexpr int64_t kVncDefaultTcpPortForSettings = 5900;

// Used for the log only. The mapping can hold a value of another type, so each step tests before
// it reads: a mapping that is no dictionary, a missing key, or a version that is neither text nor
// number gives "N/A".
std::string osVersion(const TVOScreen& screen) {
    const Value mapping = screen.remoteHotKeysMapping();
    if (mapping.isDictionary()) {
        if (const Value* version = mapping.find("osversion"))
            if (version->isString() || version->isNumber()) return version->stringValue();
    }
    return "N/A";
}

// Matches a substring without regard to case, so "SSHPassword" and "password2" both count. The key
// is taken by value because it is lowercased in place.
bool containsPassword(std::string key) {
    // The cast to `unsigned char` is required: `tolower` is undefined for negative values, which
    // bytes of non-ASCII text have where `char` is signed.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key.find("password") != std::string::npos;
}

}  // namespace

// Managers must be owned by a `shared_ptr`, because the later callbacks take `weak_from_this` or
// `shared_from_this`. With a null delegate `checkDelegate` throws, and the half-made manager is
// freed as the exception leaves.
std::shared_ptr<TVOConnectionManager> TVOConnectionManager::create(
    TVOConnectionManagerDelegate* delegate, std::shared_ptr<TVOConnectionFactory> factory) {
    std::shared_ptr<TVOConnectionManager> manager(
        new TVOConnectionManager(delegate, std::move(factory)));
    manager->checkDelegate();
    return manager;
}

TVOConnectionManager::TVOConnectionManager(TVOConnectionManagerDelegate* delegate,
                                           std::shared_ptr<TVOConnectionFactory> factory)
    : delegate_(delegate), factory_(std::move(factory)) {
    // The rest of the class uses `factory_` without a null test, so a missing one is replaced
    // here.
    if (!factory_) factory_ = TVOConnectionFactory::standard();
}

// Runs at creation and again at the start of an attempt, because the delegate can be let go in
// between. It throws `std::invalid_argument` instead of returning a result.
void TVOConnectionManager::checkDelegate() const {
    if (!delegate_)
        throw std::invalid_argument(
            "Delegate (null) does not conforms to the TVOConnectionManagerDelegate protocol!");
}

// Tests the range before the cast. Without that, 71436 would turn into 5900 (71436 - 65536) and
// look like a usable port.
std::optional<uint16_t> TVOConnectionManager::validPort(int64_t value) {
    if (value < 1 || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

// Gives the settings as text for the log. It changes a copy, so the screen keeps its real
// passwords.
std::string TVOConnectionManager::maskedSettingsDescription(const Dictionary& settings) {
    Dictionary masked = settings;
    for (auto& [key, value] : masked) {
        // This key has no "password" in its name, so the test below would let it through, yet the
        // URL stored under it can carry a password in its text. Only that portion is removed, and
        // the remainder stays readable in the log.
        if (key == "createdFromURLSchemeKey" && value.isString())
            value = TVOUrlConnection::urlWithoutPassword(value.asString());
        else if (containsPassword(key))
            value = kMasked;
    }
    return Value(masked).description();
}

// Message "Failed" with code 3 becomes "Failed (Error: 3)".
std::string TVOConnectionManager::formattedErrorMessage(const std::string& message,
                                                        int64_t errorCode) {
    return message + " (Error: " + std::to_string(errorCode) + ")";
}

bool TVOConnectionManager::isURLScreen() const {
    // The namespace qualifier is needed: inside the class the bare name finds this member, which
    // takes no argument.
    return screen_ && tvo_connection::isURLScreen(*screen_);
}

// Without a delegate the answer is no, and `startVNCSession` then treats the screen as a remote
// candidate when the user is signed in.
bool TVOConnectionManager::isScreenAvailableLocally() {
    return delegate_ && delegate_->isScreenAvailableLocally(screen_);
}

bool TVOConnectionManager::isConnected() const {
    return screen_ && screen_->isConnected();
}

std::shared_ptr<velmora::VncClient> TVOConnectionManager::vncClient() const {
    return vncClient_ ? vncClient_->client() : nullptr;
}

// The road --------------------------------------------------------------------------------

bool TVOConnectionManager::initiateConnection(const std::shared_ptr<TVOScreen>& screen,
                                              bool connectAsGuest) {
    // Comes before any state is touched, so a throw leaves the previous attempt's fields as they
    // were.
    checkDelegate();
    if (!screen) return false;
    // The delegate is asked questions on the way and may let go of the manager meanwhile.
    const auto keepAlive = weak_from_this().lock();
    // Outdates the time-out checks of earlier attempts. A timer started by attempt 1 that fires
    // during attempt 2 compares 1 with 2 and does nothing.
    ++attempt_;
    screen_ = screen;
    // A URL screen never counts as local, and the delegate is not asked about it.
    const bool local = !tvo_connection::isURLScreen(*screen) && isScreenAvailableLocally();
    // A guest connection skips SSH whatever the settings say. A local screen skips it unless
    // "enableSSHWhenLocal" is on; with that on, "wantsSSHTunnel" decides below.
    const bool direct = connectAsGuest || (local && !settingsBool(*screen, "enableSSHWhenLocal"));

    // State of the previous attempt must not leak into this one. For example, a leftover
    // `observingAttachedDisplays_` would keep the new client from getting a display observer, and
    // old SSH credentials could be used for another screen.
    waitingForSessionSharingAuthorization_ = false;
    observingAttachedDisplays_ = false;
    usernameFromSSHSession_.reset();
    passwordFromSSHSession_.reset();
    passwordFromSSHKey_.reset();
    connectAsMacGuest_ = connectAsGuest;
    vncSessionWasLive_ = false;
    closingLocally_ = false;
    sshFailureReported_ = false;

    // Must precede the choice of road and the log, since both read the screen after this update.
    if (factory_->signedIn() && !tvo_connection::isURLScreen(*screen)) {
        if (auto info = factory_->remoteInfoForScreen(*screen))
            screen->updateWithTevaloConnectInfo(*info);
    }
    logConnectionStart();
    scheduleTimeoutCheck();
    // The result only says whether an attempt was started; its outcome reaches the delegate later.
    if (direct || !settingsBool(*screen, "wantsSSHTunnel")) return startVNCSession(screen);
    return startSSHSession(screen);
}

void TVOConnectionManager::initiateConnection(const std::shared_ptr<TVOScreen>& screen,
                                              bool connectAsGuest,
                                              std::function<void(bool)> completion) {
    // The manager is a parameter and not a capture, so a pending fetch does not keep it alive.
    auto run = [screen, connectAsGuest,
                completion](const std::shared_ptr<TVOConnectionManager>& manager) {
        bool started = false;
        // A window that let go of the manager meanwhile gets a plain NO, not an exception
        // on the main queue.
        if (manager && manager->delegate_)
            started = manager->initiateConnection(screen, connectAsGuest);
        // Runs even when the manager is gone, with false, so a caller waiting for the answer gets
        // one.
        if (completion) completion(started);
    };
    // Signed out, there is nothing to fetch: the attempt runs within this call, and `completion`
    // is called before it returns.
    if (!factory_->signedIn()) return run(shared_from_this());
    factory_->fetchAvailableRemoteConnections([weak = weak_from_this(), run] { run(weak.lock()); });
}

void TVOConnectionManager::logConnectionStart() {
    platform::UserDefaults& defaults = platform::UserDefaults::standard();
    // Stays "N/A" when signed out, and also when signed in without an account name.
    std::string account = "N/A";
    if (factory_->signedIn()) account = factory_->cloudAccount().value_or("N/A");
    TLLog(
        "----- CONN START -----\n\n\tTevalo ID: %@\n\tAdaptive Quality: %ld\n\tScale Display: "
        "%ld\n\tShared Clipboard: %ld\n\tSession Prompt: %ld",
        account.c_str(), static_cast<long>(defaults.integer(kAdaptiveQualityModeKey)),
        static_cast<long>(defaults.integer(kScaleDownModeKey)),
        static_cast<long>(defaults.boolean(kUseSharedClipboardMacKey)),
        static_cast<long>(defaults.boolean(kPromptForSessionSharingMacKey)));
}

void TVOConnectionManager::scheduleTimeoutCheck() {
    // Zero or a negative value turns the check off. Written this way, the test also catches NaN,
    // which `timeout_ <= 0` would let through.
    if (!(timeout_ > 0)) return;
    const auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(timeout_));
    // The timer is not cancelled. It holds the manager weakly and carries a copy of the attempt
    // number, so firing late is harmless to a newer attempt.
    platform::DispatchQueue::main()->asyncAfter(delay,
                                                [weak = weak_from_this(), attempt = attempt_] {
                                                    auto manager = weak.lock();
                                                    if (manager && manager->attempt_ == attempt)
                                                        manager->timeoutCheck();
                                                });
}

// Ends only an attempt that is still trying to reach the other side. Once a server has answered, a
// user may take as long as they like over a name or password.
void TVOConnectionManager::timeoutCheck() {
    if (isConnected()) return;
    bool timedOut = false;
    // Covers idle (0) and connecting (1); from 2 on the key exchange is done. The VNC client is
    // looked at when there is no SSH client or when SSH is past this stage.
    if (sshClient_ && sshClient_->state() <= kSSHClientStateConnecting)
        timedOut = true;
    else if (vncClient_ && vncClient_->state() == velmora::kVncStateConnecting)
        timedOut = true;
    if (!timedOut) return;
    TLLog("Connection timed out after %f seconds", timeout_);
    // Closing comes before the delegate hears of it: a new attempt started from the error handler
    // would otherwise be closed here too.
    closeAllConnections();
    if (delegate_)
        delegate_->showConnectionErrorWithTitle(TVOLocalizedString("VNC_ERROR"),
                                                TVOLocalizedString("VNC_ERROR_TIMEOUT"), screen_,
                                                kTVOConnectionErrorTimeout);
}

// Direct road -----------------------------------------------------------------------------

bool TVOConnectionManager::startVNCSession(const std::shared_ptr<TVOScreen>& screen) {
    // Set before `setupVNCSession`, which reads it to choose the encoding.
    connectionIsRemote_ = false;
    const bool candidateRemote = tvo_connection::isURLScreen(*screen) ||
                                 (!isScreenAvailableLocally() && factory_->signedIn());
    std::string host = settingsString(*screen, candidateRemote ? "remoteHostname" : "hostname");
    int64_t port = kVncDefaultTcpPortForSettings;
    // The connection counts as remote only with a remote port of its own. With "remotePort" 0 and
    // "port" 5901, a candidate goes to the remote host on 5901 and `connectionIsRemote_` stays
    // false.
    if (candidateRemote && settingsInteger(*screen, "remotePort") > 0) {
        port = settingsInteger(*screen, "remotePort");
        connectionIsRemote_ = true;
    } else if (settingsInteger(*screen, "port") > 0) {
        port = settingsInteger(*screen, "port");
    }
    // With no remote host name, host and port are both taken from the local pair, so that a remote
    // port is not combined with a local host. A host that is still empty makes the overload below
    // return false.
    if (host.empty()) {
        host = settingsString(*screen, "hostname");
        port = settingsInteger(*screen, "port");
    }
    TLLog("Starting VNC Session %@:%@ (%@):\n%@\nOS version:%@", host.c_str(),
          std::to_string(port).c_str(), candidateRemote ? "Remote" : "Local",
          maskedSettingsDescription(screen->settings()).c_str(), osVersion(*screen).c_str());
    return startVNCSession(host, port > 0 ? port : kVncDefaultTcpPortForSettings);
}

// Bad input is turned away before `setupVNCSession`, so a refused call leaves the current client
// in place.
bool TVOConnectionManager::startVNCSession(const std::string& host, int64_t port) {
    if (port <= 0 || host.empty()) return false;
    const std::optional<uint16_t> validated = validPort(port);
    if (!validated) {
        // A port beyond 65535 would reach some other port once cut to 16 bits.
        TLLog("Refusing VNC port %ld: not in 1-65535", static_cast<long>(port));
        return false;
    }
    // The events receiver must be in place before the connection starts, or its first state
    // changes would be lost.
    setupVNCSession();
    TLLog("Starting VNC session: %@:%ld)", host.c_str(), static_cast<long>(port));
    platform::Data mac;
    // The address that `vncClientReceivedMacAddress` stored in an earlier session. If it is
    // missing or not data, `mac` stays empty.
    if (const Value* value = settingsValue(*screen_, "lastMacAddress"); value && value->isData())
        mac = value->asData();
    // The client returns a status code, where 0 means the connection was started.
    return vncClient_->connectToHost(host, *validated, mac) == 0;
}

void TVOConnectionManager::setupVNCSession() {
    platform::UserDefaults& defaults = platform::UserDefaults::standard();
    const bool showLocalCursor = settingsBool(*screen_, "showLocalCursor");
    const bool trackpadMode = defaults.boolean(kTrackpadModeEnabledKey);

    // Done while `vncClient_` still holds the old connection, which issued the observer token.
    if (vncClient_) {
        // An earlier session of this manager hears nothing more from here.
        stopObservingDisplays();
        vncClient_->setEvents({});
    }
    vncClient_ = factory_->makeVncConnection();
    // `shared_from_this` works only because `create` put the manager in a `shared_ptr`.
    vncClient_->setEvents(std::static_pointer_cast<TVOVncConnectionEvents>(shared_from_this()));

    // A guest connection uses the adaptive encoding whatever the user's quality setting is.
    if (connectAsMacGuest_) {
        vncClient_->setUseAppleAdaptiveEncoding(true);
    } else if (screen_->isMacintosh()) {
        const int64_t mode = defaults.integer(kAdaptiveQualityModeKey);
        // Mode 2 turns the encoding on, mode 1 only for a remote connection, and other values such
        // as 0 turn it off.
        vncClient_->setUseAppleAdaptiveEncoding(mode == 1 ? connectionIsRemote_ : mode == 2);
    }
    if (screen_->isMacintosh()) {
        vncClient_->setUseAppleSessionSelection(true);
        vncClient_->setAutomaticPasteboardEnabled(defaults.boolean(kUseSharedClipboardMacKey));
    }
    vncClient_->setTimeIntervalBetweenUpdates(kInitialUpdateInterval);
    vncClient_->setColorMode(settingsInteger(*screen_, "colorDepth") == 1
                                 ? velmora::kVncColorModeThousandsOfColor
                                 : velmora::kVncColorModeMillionsOfColor);
    // When the pointer is drawn on this side, the cursor encoding has to stay enabled so the
    // server sends the shape. Otherwise it is disabled, and the server draws the pointer into the
    // picture.
    if (trackpadMode || showLocalCursor)
        vncClient_->setDisabledCodecs({});
    else
        vncClient_->setDisabledCodecs({velmora::kVncPseudoEncodingCursor});
    vncClient_->setRenderingDelegate(delegate_ ? delegate_->vncRenderingDelegate() : nullptr);
}

// State changes -----------------------------------------------------------------------------

void TVOConnectionManager::vncClientStateChanged(uint64_t oldState, uint64_t newState) {
    if (delegate_) delegate_->updateStatusMessageForVncState(newState, screen_);
    TLLog("VNC States: Old: %d New: %d", static_cast<int>(oldState), static_cast<int>(newState));
    // Tested after the delegate call, since the cases below use `vncClient_` without a check of
    // their own.
    if (!vncClient_) return;

    switch (newState) {
        case velmora::kVncStateHandshaking:
            scheduleHandshakeCheck();
            break;
        case velmora::kVncStateAwaitingAuthentication: {
            const std::vector<uint64_t> offered = vncClient_->supportedAuthentications();
            const bool offersGuest =
                std::find(offered.begin(), offered.end(), velmora::kVncSecurityTypeAppleDHGuest) !=
                offered.end();
            // The user asked to connect as a guest, but this Mac does not offer that kind of
            // authentication. Going on would end in a login the user did not choose.
            if (vncClient_->serverIsMacintosh() && connectAsMacGuest_ && !offersGuest) {
                const std::string name = screen_->name().value_or("");
                // Posted to the queue so that the message appears after this handler has closed
                // the client. The name is copied now, because the screen may be another one by
                // then.
                platform::DispatchQueue::main()->async([weak = weak_from_this(), name] {
                    auto manager = weak.lock();
                    if (!manager || !manager->delegate_) return;
                    manager->delegate_->showConnectionErrorWithTitle(
                        TVOLocalizedString("Screen Sharing Error"),
                        formatWith(
                            TVOLocalizedString("%@ does not accept Screen Sharing requests."),
                            name),
                        manager->screen_, kTVOConnectionErrorScreenSharingNotAccepted);
                });
                // Set before `close`, which may report the closed state while it is still running.
                closingLocally_ = true;
                vncClient_->close();
                return;
            }
            const int64_t minor = vncClient_->rfbMinorVersion();
            // A screen saved as a Mac whose server reports another minor version is re-marked in
            // its own settings before authentication starts. For example, minor 8 rewrites both
            // entries, while 889 leaves them.
            if (minor != 888 && minor != 889 && screen_->isMacintosh()) {
                screen_->settings()["serverType"] = static_cast<int64_t>(kTVOServerTypeLinux);
                screen_->settings()["authType"] = static_cast<int64_t>(kTVOAuthTypeVnc);
            }
            authenticateForVNCSession();
            break;
        }
        case velmora::kVncStateSelectingSession:
            if (delegate_) {
                // The answer may come much later, so the callback holds both manager and client
                // weakly.
                delegate_->sessionSharingRequested(
                    vncClient_->sharedSessionUsername(), screen_->name().value_or(""),
                    [weak = weak_from_this(), weakClient = std::weak_ptr<TVOVncConnection>(
                                                  vncClient_)](bool share, bool cancelled) {
                        auto manager = weak.lock();
                        auto client = weakClient.lock();
                        // An answer meant for an earlier session must not reach the client that
                        // replaced it.
                        if (!manager || !client || manager->vncClient_ != client) return;
                        if (cancelled) {
                            manager->closingLocally_ = true;
                            client->close();
                            return;
                        }
                        // Tells the connected state that this session went through a sharing
                        // request. It is set before the request, which may change the state at
                        // once.
                        manager->waitingForSessionSharingAuthorization_ = true;
                        client->requestToShareExistingUserSession(share);
                    });
            } else {
                // Nobody can be asked, so the request goes out with false; otherwise the session
                // would stay in this state.
                vncClient_->requestToShareExistingUserSession(false);
            }
            break;
        case velmora::kVncStateConnected:
            vncSessionWasLive_ = true;
            if (waitingForSessionSharingAuthorization_) {
                // Cleared before the delegate is called, so one request is reported once even if
                // the connected state comes again.
                waitingForSessionSharingAuthorization_ = false;
                if (delegate_)
                    delegate_->sessionSharingAuthorized(vncClient_->sharedSessionUsername());
            }
            // The connected state can be entered more than once; the flag keeps a second observer
            // from being registered.
            if (!observingAttachedDisplays_) {
                observingAttachedDisplays_ = true;
                displaysObserverToken_ = vncClient_->observeAttachedDisplays(
                    [weak = weak_from_this(),
                     weakClient = std::weak_ptr<TVOVncConnection>(vncClient_)] {
                        auto manager = weak.lock();
                        auto client = weakClient.lock();
                        // Drops notices from a replaced client and those still on their way after
                        // observing stopped.
                        if (manager && client && manager->vncClient_ == client &&
                            manager->observingAttachedDisplays_)
                            manager->attachedDisplaysChanged();
                    });
            }
            break;
        case velmora::kVncStateClosed:
        case velmora::kVncStateServerDisconnected:
            vncSessionEnded(newState);
            // An ended session skips the progress report below.
            return;
        default:
            break;
    }
    // Not when the actions above ended the session.
    if (newState >= velmora::kVncStateHandshaking && newState <= velmora::kVncStateReserved &&
        delegate_ && vncClient_ && vncClient_->state() <= velmora::kVncStateReserved)
        delegate_->connectionProgressedTo(static_cast<int64_t>(newState), 9);
}

// The library reads nothing until the server speaks: a server that accepts the connection
// and never sends its version would leave the attempt waiting for ever.
void TVOConnectionManager::scheduleHandshakeCheck() {
    const auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(kHandshakeSilenceLimit));
    // Nothing cancels this timer. When it fires it acts only if the same client is still
    // handshaking, so a session that moved on or was replaced is left alone.
    platform::DispatchQueue::main()->asyncAfter(
        delay, [weak = weak_from_this(), client = std::weak_ptr<TVOVncConnection>(vncClient_)] {
            auto manager = weak.lock();
            auto session = client.lock();
            if (!manager || !session || manager->vncClient_ != session ||
                session->state() != velmora::kVncStateHandshaking)
                return;
            TLLog("The VNC server sent nothing for %f seconds", kHandshakeSilenceLimit);
            // Takes the same path as an error from the client itself, so the silence is handled
            // like a failed read.
            manager->vncClientErrorOccured(velmora::VncErrorFromStatusCode(
                velmora::kVncErrorCodeCouldNotReadFromSocket,
                Value(Dictionary{{velmora::kVncErrorReasonKey, "The server sent no version."}})));
        });
}

// The common end for both closing states. With an SSH tunnel underneath, the end is reported once,
// by the SSH side, and not a second time from here.
void TVOConnectionManager::vncSessionEnded(uint64_t state) {
    if (state == velmora::kVncStateClosed) closingLocally_ = true;
    if (vncClient_) vncClient_->setRenderingDelegate({});
    // Read before `closeSshConnection`, which may change `sshClient_`.
    const bool hadSSH = sshClient_ != nullptr;
    closeSshConnection();
    if (hadSSH) return;  // the SSH client's closed state reports the end
    const bool remote = state == velmora::kVncStateServerDisconnected;
    TLLog(remote ? "Vnc Connection disc by remote: YES - kVncStateServerDisconnected"
                 : "Vnc Connection disc by remote: NO - kVncStateClosed");
    // `remote` is true for a server disconnect and false for a plain close.
    if (delegate_) delegate_->connectionClosed(*this, screen_, remote);
}

void TVOConnectionManager::vncClientServerDisconnected() {
    if (delegate_) delegate_->connectionClosed(*this, screen_, true);
}

void TVOConnectionManager::vncClientReceivedMacAddress(const velmora::WolMacAddress& address) {
    // Kept in the screen's settings, where the next `startVNCSession` reads it to wake the
    // computer.
    if (screen_)
        screen_->settings()["lastMacAddress"] = platform::Data(address.begin(), address.end());
}

// Clipboard ---------------------------------------------------------------------------------

void TVOConnectionManager::requestPasteboardContent() {
    // The delegate call may drop the last reference to the manager, and `vncClient_` is still read
    // after it.
    const auto keepAlive = weak_from_this().lock();
    if (pasteboardDelegate_) pasteboardDelegate_->connectionManagerWillRequestPasteboard();
    if (vncClient_) vncClient_->requestPasteboardContent();
}

bool TVOConnectionManager::sendPasteboard(const velmora::VncLocalPasteboard& pasteboard) {
    // The delegate hears of a sent pasteboard only if the client accepted it; without a client the
    // result is false.
    if (!vncClient_ || !vncClient_->sendNSPasteboard(pasteboard)) return false;
    if (pasteboardDelegate_) pasteboardDelegate_->connectionManagerLocalPasteboardSent();
    return true;
}

void TVOConnectionManager::vncClientClipboardReceived(const std::string& text) {
    if (pasteboardDelegate_) pasteboardDelegate_->connectionManagerReceivedPasteboardFromPC(text);
}

void TVOConnectionManager::vncClientScreenSharingClipboardWillStartDownloadingSize(uint64_t size) {
    if (pasteboardDelegate_)
        pasteboardDelegate_->connectionManagerWillStartReceivingPasteboardFromMacWithSize(size);
}

void TVOConnectionManager::vncClientScreenSharingClipboardDownloadProgess(uint64_t received,
                                                                          uint64_t total) {
    if (pasteboardDelegate_)
        pasteboardDelegate_->connectionManagerMacPasteboardDownloadProgess(received, total);
}

void TVOConnectionManager::vncClientScreenSharingClipboardReceived(
    const velmora::VncPasteboardDictionary& pasteboard) {
    if (!pasteboardDelegate_) return;
    // An empty dictionary stands for a failed transfer, so the delegate gets a failure and not
    // empty content.
    if (pasteboard.empty())
        pasteboardDelegate_->connectionManagerFailedToReceivePasteboardContent();
    else
        pasteboardDelegate_->connectionManagerDidReceiveMacPasteboardContent(pasteboard);
}

void TVOConnectionManager::vncClientScreenSharingClipboardAvailable() {
    // New content on the Mac is fetched at once, by the same path as a request from the user, so
    // the delegate gets its "will request" notice first.
    requestPasteboardContent();
}
