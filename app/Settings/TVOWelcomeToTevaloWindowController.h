// The logic of the first-launch guide, without widgets: five pages shown one at a time,
// a click moving on (and closing the window on the last page), the page dots, the cloud
// sign-in link's text and the storage choices.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "app/Shell/TVOScheduler.h"

class TVOWelcomeToTevaloWindowController {
  public:
    static const std::array<const char*, 5> kPageIdentifiers;
    static constexpr TVOScheduler::Duration kAdvanceAfterSignIn{1000};

    struct Services {
        std::function<bool()> signedIn;  // the cloud account's state
        std::function<std::optional<std::string>()> username;
        std::function<bool()> iCloudIsAvailable;
        TVOScheduler* scheduler = nullptr;  // nullptr: TVOScheduler::standard()
    };
    static Services standardServices();

    explicit TVOWelcomeToTevaloWindowController(Services services = standardServices());

    int numberOfPages() const { return static_cast<int>(kPageIdentifiers.size()); }
    int selectedIndex() const { return selectedIndex_; }
    // An identifier's page index, or -1.
    static int indexForIdentifier(const std::string& identifier);

    // Window loaded: reads the cloud and storage state.
    void windowLoaded();
    bool iCloudIsAvailable() const { return iCloudIsAvailable_; }
    // Rows of the storage choice (iCloud's row only when it is available).
    int storageChoiceCount() const { return iCloudIsAvailable_ ? 3 : 2; }
    bool signedInWithTevaloConnect() const { return signedIn_; }
    std::string signInLinkText() const;

    void goToPage(int index);
    void moveForward();
    // The dots now select `index`.
    void pageDotClicked(int index) { goToPage(index); }
    // The sign-in sheet ended, whatever its answer.
    void signInSheetEnded();

    // The help page of the three help actions.
    static std::optional<std::string> tevaloHelpPage() { return std::nullopt; }
    static std::string initialConfigurationHelpPage() {
        return "tevalo-for-mac-user-guide#configure";
    }
    static std::string tevaloConnectHelpPage() { return "tevalo-for-mac-user-guide#away"; }

    std::function<void(int)> onPageChanged;
    std::function<void()> onClose;
    std::function<void()> onSignInChanged;

  private:
    TVOScheduler& scheduler() const;

    Services services_;
    int selectedIndex_ = 0;
    bool iCloudIsAvailable_ = false;
    bool signedIn_ = false;
    TVOScheduledTask pendingAdvance_;
};
