// The application's lookup of user-visible texts by key: first the resource bundle
// "TVOLocalizable.bundle" in the resource folder, then the resource folder's own tables
// ("<language>.lproj/Localizable.strings"); a key neither knows comes back unchanged.
// Whether the resource bundle exists is checked once per process.
#pragma once

#include <initializer_list>
#include <string>

class QString;
class TVOLocalizationBundle;

// `comment` is a note for translators and has no effect.
std::string TVOLocalizedString(const std::string& key, const char* comment = nullptr);

// The same text as the windows show it.
QString TVOLocalizedQString(const std::string& key);
// The text for `key` as a format, filled with `arguments` (TVOStringWithFormat).
QString TVOLocalizedQString(const std::string& key, std::initializer_list<std::string> arguments);

// A localised format's "%@" (and "%1$@", "%2$@") replaced by the arguments in one pass: an
// argument's own "%@" stays as it is; "%%" is a percent sign.
std::string TVOStringWithFormat(const std::string& format,
                                std::initializer_list<std::string> arguments);

// The resource folder's own tables (the main bundle).
const TVOLocalizationBundle& TVOMainBundle();

// Forgets what the first lookup found, as a new process would (tests only).
void TVOLocalizedStringResetForTesting();
