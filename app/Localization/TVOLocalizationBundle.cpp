#include "app/Localization/TVOLocalizationBundle.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "logging/TLLog.h"

namespace {

// "de_CH.UTF-8@euro" -> "de_CH"; empty for the C locale.
std::string languageOfLocale(std::string locale) {
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale == "C" || locale == "POSIX") return {};
    return locale;
}

void addOnce(std::vector<std::string>& list, const std::string& item) {
    if (!item.empty() && std::find(list.begin(), list.end(), item) == list.end())
        list.push_back(item);
}

}  // namespace

TVOLocalizationBundle::TVOLocalizationBundle(std::string path, std::vector<std::string> languages)
    : path_(std::move(path)), folders_(localizationFolders(languages)) {}

std::vector<std::string> TVOLocalizationBundle::preferredLanguages() {
    std::vector<std::string> languages;
    auto variable = [](const char* name) -> std::string {
        const char* value = std::getenv(name);
        return value ? value : "";
    };
    // Like gettext: LANGUAGE counts only with a real locale chosen.
    std::string locale;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        locale = variable(name);
        if (!locale.empty()) break;
    }
    const std::string chosen = languageOfLocale(locale);
    if (chosen.empty()) return languages;
    const std::string list = variable("LANGUAGE");
    size_t start = 0;
    while (start <= list.size() && !list.empty()) {
        const size_t end = std::min(list.find(':', start), list.size());
        addOnce(languages, languageOfLocale(list.substr(start, end - start)));
        start = end + 1;
    }
    addOnce(languages, chosen);
    return languages;
}

std::vector<std::string> TVOLocalizationBundle::localizationFolders(
    const std::vector<std::string>& languages) {
    std::vector<std::string> folders;
    for (const std::string& language : languages) {
        std::string dashed = language;
        std::replace(dashed.begin(), dashed.end(), '_', '-');
        std::string underscored = language;
        std::replace(underscored.begin(), underscored.end(), '-', '_');
        addOnce(folders, dashed);
        addOnce(folders, underscored);
        addOnce(folders, language.substr(0, language.find_first_of("-_")));
    }
    for (const char* english : {"en", "English", "Base"}) addOnce(folders, english);
    return folders;
}

const TVOStringsFile::Table& TVOLocalizationBundle::table(const std::string& folder,
                                                          const std::string& name) const {
    const std::string id = folder + "/" + name;
    if (auto it = tables_.find(id); it != tables_.end()) return it->second;
    const std::string file = path_ + "/" + folder + ".lproj/" + name + ".strings";
    TVOStringsFile::Table contents;
    struct stat info {};
    if (::stat(file.c_str(), &info) == 0) {
        std::string problem;
        if (auto parsed = TVOStringsFile::read(file, &problem)) {
            contents = std::move(*parsed);
        } else {
            TLLog("Cannot read the strings table %@: %@", file.c_str(), problem.c_str());
        }
    }
    return tables_.emplace(id, std::move(contents)).first->second;
}

std::string TVOLocalizationBundle::localizedString(const std::string& key, const std::string& value,
                                                   const std::string& tableName) const {
    std::lock_guard lock(mutex_);
    for (const std::string& folder : folders_) {
        const TVOStringsFile::Table& strings = table(folder, tableName);
        if (auto it = strings.find(key); it != strings.end()) return it->second;
    }
    return value.empty() ? key : value;
}
