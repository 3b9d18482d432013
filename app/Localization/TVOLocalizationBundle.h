// Stands in for NSBundle's string lookup: a folder holding "<language>.lproj/<table>.strings"
// files. A key is looked up in the user's languages in order, then in English; tables are
// read once, on first use, and kept.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/Localization/TVOStringsFile.h"

class TVOLocalizationBundle {
  public:
    static constexpr char kDefaultTable[] = "Localizable";

    // `languages`: most wanted first, e.g. {"de_CH", "fr"}; English always follows.
    explicit TVOLocalizationBundle(std::string path,
                                   std::vector<std::string> languages = preferredLanguages());

    const std::string& path() const { return path_; }

    // localizedStringForKey:value:table: — the text for `key`; when no table has it,
    // `value` unless empty, else the key itself.
    std::string localizedString(const std::string& key, const std::string& value = "",
                                const std::string& table = kDefaultTable) const;

    // The user's languages from the locale environment: $LANGUAGE (a colon list), else the
    // first of $LC_ALL, $LC_MESSAGES, $LANG that is set; "C" and "POSIX" mean none.
    static std::vector<std::string> preferredLanguages();

    // The ".lproj" folder names tried, in order, for `languages`: "de_CH" gives "de-CH",
    // "de_CH", "de"; English ("en", "English", "Base") comes last.
    static std::vector<std::string> localizationFolders(const std::vector<std::string>& languages);

  private:
    const TVOStringsFile::Table& table(const std::string& folder, const std::string& name) const;

    std::string path_;
    std::vector<std::string> folders_;
    mutable std::mutex mutex_;
    mutable std::map<std::string, TVOStringsFile::Table> tables_;  // "<folder>/<table>"
};
