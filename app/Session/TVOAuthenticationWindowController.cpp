/*
 * Derives which fields the sheet asks for, and how tall it is, from two flags, and empties the
 * typed values.
 */
#include "app/Session/TVOAuthenticationWindowController.h"

#include "app/Localization/TVOLocalizedString.h"

void TVOAuthenticationWindowController::reset() {
    username_.clear();
    password_.clear();
    shouldSaveCredentials_ = false;
}

void TVOAuthenticationWindowController::setRequiresUsername(bool requiresUsername) {
    requiresUsername_ = requiresUsername;
    contentHeight_ = requiresUsername ? normalHeight_ : kSingleRowHeight;
}

void TVOAuthenticationWindowController::setRequiresPassword(bool requiresPassword) {
    requiresPassword_ = requiresPassword || requiresUsername_;
    // With a user name both flags are true, so the height is normal; a password alone gives 186,
    // and neither gives normal.
    contentHeight_ = requiresUsername_ != requiresPassword_ ? kSingleRowHeight : normalHeight_;
}

std::string TVOAuthenticationWindowController::passwordPlaceholder() {
    return TVOLocalizedString("ASK_IF_REQUIRED");
}
