#include "app/Settings/TVOScreenSettingsWindowController.h"

#include <fstream>
#include <regex>
#include <sstream>

#include "app/Cloud/TQTevaloConnectService.h"
#include "app/Connection/SSHClient.h"
#include "app/Connection/TVOConnectionManager.h"
#include "app/Connection/TVOConnectionSettings.h"
#include "app/Discovery/TVOAvailableComputersDataSource.h"
#include "app/Localization/TVOLocalizedString.h"

TVOScreenSettingsWindowController::Services TVOScreenSettingsWindowController::standardServices() {
    Services services;
    services.tevaloConnectInfos = [] {
        std::vector<platform::Dictionary> infos;
        for (const auto& item :
             TVOAvailableComputersDataSource::sharedInstance()->tevaloConnectItems())
            if (item && item->tevaloConnectInfo()) infos.push_back(*item->tevaloConnectInfo());
        return infos;
    };
    services.screenIsAvailableLocally = [](const TVOScreen& screen) {
        return TVOAvailableComputersDataSource::sharedInstance()->screenIsAvailableLocally(screen);
    };
    services.remoteInfoForScreen = [](const TVOScreen& screen) {
        return TQTevaloConnectService::sharedService()->remoteInfoForScreen(screen);
    };
    services.makeConnectionManager = [](TVOConnectionManagerDelegate* delegate) {
        return TVOConnectionManager::create(delegate);
    };
    return services;
}

TVOScreenSettingsWindowController::TVOScreenSettingsWindowController(const TVOScreen& screen,
                                                                     Services services)
    : services_(std::move(services)), screen_(screen.copy()) {
    auto name = screen_->name();
    newScreen_ = !name || name->empty();
    if (newScreen_) {
        screen_->setName(TVOLocalizedString("NEW_SCREEN"));
        canEditComputerInfo_ = true;
    } else {
        findTevaloConnectEntry();
    }
    tmpPassword_ = screen_->password().value_or("");
    tmpSSHPassword_ = screen_->sshPassword().value_or("");
    tmpSSHKey_ = screen_->sshKey().value_or("");
    canConductConnectionTest_ = !text("hostname").empty() || !text("sshHost").empty();
}

TVOScreenSettingsWindowController::~TVOScreenSettingsWindowController() {
    pendingStart_.cancel();
    dropManager();
}

TVOScheduler& TVOScreenSettingsWindowController::scheduler() const {
    return services_.scheduler ? *services_.scheduler : TVOScheduler::standard();
}

void TVOScreenSettingsWindowController::findTevaloConnectEntry() {
    canEditComputerInfo_ = true;
    if (!services_.tevaloConnectInfos) return;
    const auto& settings = screen_->settings();
    const std::string uuid = tvo_connection::settingsString(settings, "UUID");
    const std::string host = tvo_connection::settingsString(settings, "hostname");
    auto macIt = settings.find("lastMacAddress");
    const bool hasMac =
        macIt != settings.end() && macIt->second.isData() && !macIt->second.asData().empty();
    for (const auto& info : services_.tevaloConnectInfos()) {
        bool match = false;
        if (!uuid.empty() && tvo_connection::settingsString(info, "UUID") == uuid) match = true;
        if (!match && hasMac) {
            auto it = info.find("lastMacAddress");
            match = it != info.end() && it->second == macIt->second;
        }
        if (!match && !host.empty() && tvo_connection::settingsString(info, "hostname") == host)
            match = true;
        if (match) {
            screen_->updateWithTevaloConnectInfo(info);
            canEditComputerInfo_ = false;
            return;
        }
    }
}

std::string TVOScreenSettingsWindowController::text(const std::string& key) const {
    return tvo_connection::settingsString(screen_->settings(), key);
}

void TVOScreenSettingsWindowController::setText(const std::string& key, const std::string& value) {
    screen_->settings()[key] = platform::Value(value);
    if (key == "hostname" || key == "sshHost")
        canConductConnectionTest_ = !text("hostname").empty() || !text("sshHost").empty();
}

int64_t TVOScreenSettingsWindowController::integer(const std::string& key) const {
    return tvo_connection::settingsInteger(screen_->settings(), key);
}

void TVOScreenSettingsWindowController::setInteger(const std::string& key, int64_t value) {
    if (key == "wantsSSHTunnel" || key == "captureScreenshot" || key == "enableSSHWhenLocal")
        screen_->settings()[key] = platform::Value(value != 0);
    else
        screen_->settings()[key] = platform::Value(value);
    if (key == "serverType") fixAuthTypeForServerType();
    if (key == "wantsSSHTunnel") {
        applySSHCopyRule();
        prepareSecureConnectionTest();
    }
}

platform::Array TVOScreenSettingsWindowController::authenticationChoices() const {
    return TVOScreen::authenticationTypesForOperatingSystem(integer("serverType"));
}

void TVOScreenSettingsWindowController::fixAuthTypeForServerType() {
    const auto choices = authenticationChoices();
    if (choices.empty()) return;
    const int64_t authType = integer("authType");
    for (const auto& choice : choices)
        if (choice["value"].integerValue() == authType) return;
    screen_->settings()["authType"] = platform::Value(choices.front()["value"].integerValue());
}

bool TVOScreenSettingsWindowController::showsUsername() const {
    const int64_t authType = integer("authType");
    return authType != kTVOAuthTypeVnc && authType != kTVOAuthTypeNone;
}

bool TVOScreenSettingsWindowController::showsPassword() const {
    return integer("authType") != kTVOAuthTypeNone;
}

void TVOScreenSettingsWindowController::applySSHCopyRule() {
    if (!sshFieldsEnabled() || integer("authType") != kTVOAuthTypeMacUser) return;
    if (!text("sshUsername").empty() || text("username").empty()) return;
    setText("sshUsername", text("username"));
    if (tmpSSHPassword_.empty() && !tmpPassword_.empty()) tmpSSHPassword_ = tmpPassword_;
}

double TVOScreenSettingsWindowController::contentHeight(const std::string& tabIdentifier,
                                                        double current) const {
    if (tabIdentifier == "Security" || tabIdentifier == "Settings") return kSecurityTabHeight;
    double height = current;
    const int64_t authType = integer("authType");
    if (authType == kTVOAuthTypeVnc || authType == kTVOAuthTypeNone)
        height = kVncPasswordHeight;
    else if (authType == kTVOAuthTypeMacUser)
        height = kMacUserHeight;
    if (!canEditComputerInfo_ && height > 0) height -= kCloudComputerShortening;
    return height;
}

double TVOScreenSettingsWindowController::bottomAuthenticationSpacing(double remembered) const {
    return integer("authType") == kTVOAuthTypeMacUser ? remembered
                                                      : remembered - kAuthenticationRowHeight;
}

TVOScreenSettingsWindowController::Validation TVOScreenSettingsWindowController::validate(
    const std::string& name, const std::string& address, const std::string& username,
    const std::string& tmpPassword, int64_t authType) {
    static const std::regex emailAddress("^.+@.+\\..{2,}$");
    if (name.empty()) return {Field::Name, "STR_NAME_CANNOT_BE_EMPTY"};
    if (address.empty()) return {Field::Address, "STR_HOSTNAME_CANNOT_BE_EMPTY"};
    if (std::regex_search(address, emailAddress))
        return {Field::Address, "STR_HOSTNAME_CANNOT_BE_EMAIL"};
    if (username.empty() && !tmpPassword.empty() && authType == kTVOAuthTypeMacUser)
        return {Field::Username, "STR_USERNAME_CANNOT_BE_NIL_IF_PWD"};
    return {};
}

TVOScreenSettingsWindowController::Validation TVOScreenSettingsWindowController::validate() const {
    return validate(text("name"), text("hostname"), text("username"), tmpPassword_,
                    integer("authType"));
}

bool TVOScreenSettingsWindowController::save(Validation* failure) {
    const Validation result = validate();
    if (failure) *failure = result;
    if (!result.valid()) return false;
    pendingStart_.cancel();
    dropManager();
    screen_->setPassword(tmpPassword_.empty() ? std::nullopt
                                              : std::optional<std::string>(tmpPassword_));
    screen_->setSshPassword(tmpSSHPassword_);
    screen_->setSshKey(tmpSSHKey_);
    return true;
}

// SSH key.

int TVOScreenSettingsWindowController::privateKeyFileType(const std::string& path) {
    std::ifstream file(path);
    std::string firstLine;
    if (!file || !std::getline(file, firstLine)) return 0;
    if (!firstLine.empty() && firstLine.back() == '\r') firstLine.pop_back();
    static const std::pair<const char*, int> kHeaders[] = {
        {"-----BEGIN OPENSSH PRIVATE KEY-----", 1}, {"-----BEGIN RSA PRIVATE KEY-----", 2},
        {"-----BEGIN EC PRIVATE KEY-----", 3},      {"-----BEGIN DSA PRIVATE KEY-----", 4},
        {"-----BEGIN PRIVATE KEY-----", 5},         {"-----BEGIN ENCRYPTED PRIVATE KEY-----", 6}};
    for (const auto& [header, type] : kHeaders)
        if (firstLine == header) return type;
    return 0;
}

bool TVOScreenSettingsWindowController::importSSHKeyFile(const std::string& path) {
    if (privateKeyFileType(path) == 0) return false;
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    if (file.bad() || contents.str().empty()) return true;
    setTmpSSHKey(contents.str());
    return true;
}

void TVOScreenSettingsWindowController::removeSSHKey() {
    setTmpSSHKey({});
}

void TVOScreenSettingsWindowController::setTmpSSHKey(std::string key) {
    tmpSSHKey_ = std::move(key);
    refreshSSHPasswordForKey();
}

TVOScreenSettingsWindowController::PasswordFieldState
TVOScreenSettingsWindowController::sshPasswordFieldState() const {
    if (tmpSSHKey_.empty()) return PasswordFieldState::AskIfRequired;
    if (SSHKeyValidation::isPrivateKeyValidWithoutPassphrase(tmpSSHKey_))
        return PasswordFieldState::NotRequired;
    return PasswordFieldState::RequiredForKey;
}

void TVOScreenSettingsWindowController::refreshSSHPasswordForKey() {
    switch (sshPasswordFieldState()) {
        case PasswordFieldState::AskIfRequired:
            break;
        case PasswordFieldState::NotRequired:
            tmpSSHPassword_.clear();
            break;
        case PasswordFieldState::RequiredForKey:
            if (!tmpSSHPassword_.empty() &&
                !SSHKeyValidation::isPrivateKeyValid(tmpSSHKey_, tmpSSHPassword_))
                tmpSSHPassword_.clear();
            break;
    }
}
