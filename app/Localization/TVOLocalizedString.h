// The application's lookup of user-visible texts by key: first the resource bundle
// "TVOLocalizable.bundle" in the resource folder, then the resource folder's own tables
// ("<language>.lproj/Localizable.strings"); a key neither knows comes back unchanged.
// Whether the resource bundle exists is checked once per process.
#pragma once

#include <string>

class TVOLocalizationBundle;

// `comment` is a note for translators and has no effect.
std::string TVOLocalizedString(const std::string& key, const char* comment = nullptr);

// The resource folder's own tables (the main bundle).
const TVOLocalizationBundle& TVOMainBundle();

// Forgets what the first lookup found, as a new process would (tests only).
void TVOLocalizedStringResetForTesting();
