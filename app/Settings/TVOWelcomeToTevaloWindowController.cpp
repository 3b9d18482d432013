/*
 * Keeps the guide's current page and a copy of the sign-in and iCloud state, and reports changes
 * through callbacks the window sets. Dots and page clicks both end in goToPage, except that moving
 * on from the last page asks for the window to close. windowLoaded takes the first copy of the
 * state; signInSheetEnded renews the sign-in part and may schedule a move forward.
 */
#include "app/Settings/TVOWelcomeToTevaloWindowController.h"

#include "app/Cloud/TQTevaloConnectService.h"
#include "app/Localization/TVOLocalizedString.h"
#include "app/Stores/TVOSavedConnectionsController.h"

// The order is the page order: a position here is also the widget index the window shows.
const std::array<const char*, 5> TVOWelcomeToTevaloWindowController::kPageIdentifiers{
    "welcomeToTevaloView", "computerConfigurationView", "tevaloConnectView", "storageView",
    "thankYouView"};

TVOWelcomeToTevaloWindowController::Services
TVOWelcomeToTevaloWindowController::standardServices() {
    Services services;
    services.signedIn = [] { return TQTevaloConnectService::sharedService()->signedIn(); };
    services.username = [] { return TQTevaloConnectService::sharedService()->username(); };
    services.iCloudIsAvailable = [] {
        return TVOSavedConnectionsController::sharedInstance()->iCloudIsAvailable();
    };
    return services;
}

TVOWelcomeToTevaloWindowController::TVOWelcomeToTevaloWindowController(Services services)
    : services_(std::move(services)) {}

TVOScheduler& TVOWelcomeToTevaloWindowController::scheduler() const {
    return services_.scheduler ? *services_.scheduler : TVOScheduler::standard();
}

int TVOWelcomeToTevaloWindowController::indexForIdentifier(const std::string& identifier) {
    for (size_t i = 0; i < kPageIdentifiers.size(); ++i)
        if (identifier == kPageIdentifiers[i]) return static_cast<int>(i);
    return -1;
}

void TVOWelcomeToTevaloWindowController::windowLoaded() {
    // A service left empty counts as false.
    iCloudIsAvailable_ = services_.iCloudIsAvailable && services_.iCloudIsAvailable();
    signedIn_ = services_.signedIn && services_.signedIn();
    selectedIndex_ = 0;
}

std::string TVOWelcomeToTevaloWindowController::signInLinkText() const {
    if (!signedIn_) return TVOLocalizedString("WTT_TQ_SIGN_IN");
    std::string format = TVOLocalizedString("WTT_TQ_SIGNED_IN_AS_FORMAT");
    // Without a name the placeholder becomes empty text; with "user1", "as %@" becomes "as user1".
    const std::string name = services_.username ? services_.username().value_or("") : "";
    // The format's one argument is "%@".
    if (auto at = format.find("%@"); at != std::string::npos) format.replace(at, 2, name);
    return format;
}

void TVOWelcomeToTevaloWindowController::goToPage(int index) {
    // Valid indices are 0 to 4; others change nothing and call nothing back.
    if (index < 0 || index >= numberOfPages()) return;
    selectedIndex_ = index;
    if (onPageChanged) onPageChanged(index);
}

void TVOWelcomeToTevaloWindowController::moveForward() {
    // Index 3 moves to 4; index 4 closes.
    if (selectedIndex_ < numberOfPages() - 1) {
        goToPage(selectedIndex_ + 1);
        return;
    }
    // An advance still waiting would otherwise ask to close a second time.
    pendingAdvance_.cancel();
    if (onClose) onClose();
}

void TVOWelcomeToTevaloWindowController::signInSheetEnded() {
    signedIn_ = services_.signedIn && services_.signedIn();
    if (onSignInChanged) onSignInChanged();
    if (signedIn_)
        pendingAdvance_ = scheduler().after(kAdvanceAfterSignIn, [this] { moveForward(); });
}
