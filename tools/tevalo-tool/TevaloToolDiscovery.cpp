// tevalo-tool's commands for discovery, the cloud account and reachability.
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <chrono>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>

#include "app/Cloud/TQTevaloConnectService.h"
#include "app/Discovery/TVOServiceBrowser.h"
#include "app/Reachability/BRVReachability.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/qt/QtDispatcher.h"
#include "tools/tevalo-tool/TevaloTool.h"

using platform::Dictionary;
using platform::Value;

namespace {

using namespace std::chrono_literals;

// The cloud commands' waits: the Qt event loop runs the main queue.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 90s) {
    // False means the time ran out before `done` held; the callers below report that as "no answer
    // from the service".
    return platform::runQtEventsUntil(done, timeout);
}

// Builds one entry of the --json output. An address that TVOAddressText cannot turn into text is
// left out, an unknown host name becomes "", and "txt" stays an empty object when the TXT record
// yields no dictionary, so the five keys are present either way.
QJsonObject serviceJson(const TVOBonjourService& service) {
    QJsonArray addresses;
    for (const platform::Data& address : service.addresses())
        if (auto text = TVOAddressText(address)) addresses.append(QString::fromStdString(*text));
    QJsonObject txt;
    if (auto record = TVONetService::dictionaryFromTXTRecordData(service.TXTRecordData()))
        for (const auto& [key, value] : *record)
            txt.insert(QString::fromStdString(key),
                       QString::fromUtf8(reinterpret_cast<const char*>(value.data()),
                                         static_cast<qsizetype>(value.size())));
    return QJsonObject{{"name", QString::fromStdString(service.name())},
                       {"hostName", QString::fromStdString(service.hostName().value_or(""))},
                       {"port", service.port()},
                       {"addresses", addresses},
                       {"txt", txt}};
}

// "--base URL" and "--ca FILE" go to the user defaults, where the client reads them.
bool takeConfiguration(std::vector<std::string>& options) {
    // Takes each pair out of `options` wherever it stands, because cloud() then matches the action
    // by the number of arguments left. For example, {"--base", "URL", "me"} becomes {"me"}, which
    // "signin" accepts as its one account.
    platform::UserDefaults& defaults = platform::UserDefaults::standard();
    for (size_t i = 0; i < options.size();) {
        // This reference points into the vector, so it must not be used after the erase below.
        const std::string& option = options[i];
        if ((option == "--base" || option == "--ca") && i + 1 < options.size()) {
            defaults.setObject(option == "--base" ? TQTevaloConnectService::kBaseURLKey
                                                  : TQTevaloConnectService::kCAFileKey,
                               options[i + 1]);
            // `i` stays where it is: the erase moves the next unread option to this index, and
            // advancing would skip it.
            options.erase(options.begin() + static_cast<ptrdiff_t>(i),
                          options.begin() + static_cast<ptrdiff_t>(i) + 2);
        } else if (option == "--base" || option == "--ca") {
            // The option came last, with no value after it; cloud() turns this into the usage
            // message.
            return false;
        } else {
            ++i;
        }
    }
    return true;
}

int signIn(const std::string& account) {
    // The password is all of standard input up to its end, not just the first line. One final
    // newline is dropped, so "secret\n" gives "secret", while any other white space counts as part
    // of the password.
    std::string password(std::istreambuf_iterator<char>(std::cin), {});
    if (!password.empty() && password.back() == '\n') password.pop_back();
    // The service would answer "signed in" for any account while one is: name the one in use.
    auto service = TQTevaloConnectService::sharedService();
    if (service->signedIn()) {
        const std::string current = service->username().value_or("");
        if (current != account)
            return fail("already signed in as " + current + ", not as " + account +
                        "; nothing changed");
        std::cout << "already signed in as " << current << "\n";
        return kDone;
    }
    // The observers write to these locals by reference, so both must be removed before the
    // function returns; keep early returns out of the stretch between adding and removing them.
    auto& center = platform::NotificationCenter::defaultCenter();
    std::optional<int64_t> failedWith;
    bool signedIn = false;
    const auto succeeded =
        center.addObserver(TQServiceSignedInNotification, nullptr,
                           [&](const platform::Notification&) { signedIn = true; });
    const auto failed = center.addObserver(
        TQServiceSignInFailedNotification, nullptr, [&](const platform::Notification& note) {
            failedWith = note.userInfo["errorCode"].integerValue();
        });
    // Called only once both observers are in place, so that an answer posted at once is not
    // missed.
    service->signIn(account, password);
    // `failedWith` is tested for being set, not for its value, so a failure with error code 0 also
    // ends the wait.
    const bool answered = waitFor([&] { return signedIn || failedWith; });
    center.removeObserver(succeeded);
    center.removeObserver(failed);
    if (!answered) return fail("no answer from the service");
    if (failedWith) return fail("sign-in failed (error " + std::to_string(*failedWith) + ")");
    std::cout << "signed in as " << account << "\n";
    return kDone;
}

int listComputers(bool asJson) {
    auto service = TQTevaloConnectService::sharedService();
    if (!service->signedIn()) return fail("not signed in");
    // Unset means no answer yet, which keeps a pending request apart from one answered with false.
    std::optional<bool> success;
    platform::Error error;
    service->fetchAvailableRemoteConnections([&](bool ok, const platform::Error& failure) {
        success = ok;
        error = failure;
    });
    if (!waitFor([&] { return success.has_value(); })) return fail("no answer from the service");
    if (!*success) return fail("the list could not be fetched: " + error.localizedDescription());
    // A service that holds no list counts as an empty one: the command still ends with kDone.
    const platform::Array list = service->availableRemoteConnections().value_or(platform::Array{});
    if (asJson) {
        std::cout << json(toJson(Value(list))) << "\n";
        return kDone;
    }
    for (const Value& entry : list)
        std::cout << entry["name"].stringValue() << "\t" << entry["hostname"].stringValue() << ":"
                  << entry["port"].integerValue() << "\n";
    return kDone;
}

int shareLink(const std::string& link) {
    std::optional<Dictionary> entry;
    std::optional<platform::Error> error;
    // Kept apart from `entry` and `error`, since the wait must also end if the callback passes
    // neither; the failure message then shows status 0.
    bool done = false;
    TQTevaloConnectService::sharedService()->sharedRemoteConnection(
        link, [&](const std::optional<Dictionary>& computer,
                  const std::optional<platform::Error>& failure) {
            entry = computer;
            error = failure;
            done = true;
        });
    if (!waitFor([&] { return done; })) return fail("no answer from the service");
    if (!entry)
        return fail("the link was not resolved (status " +
                    std::to_string(error ? error->code() : 0) + ")");
    std::cout << json(toJson(Value(*entry))) << "\n";
    return kDone;
}

}  // namespace

// Listens for the whole period, 5 seconds by default, and prints what is known at its end; it does
// not stop at the first service. Finding none is still kDone.
int discover(const std::vector<std::string>& options) {
    int seconds = 5;
    bool asJson = false;
    for (size_t i = 0; i < options.size(); ++i) {
        if (options[i] == "--json") {
            asJson = true;
        } else if (options[i] == "--seconds" && i + 1 < options.size()) {
            try {
                // Steps on to the value, so the loop does not read it as an option. Text that is
                // no number, or one too large for an int, throws and leads to the usage message.
                seconds = std::stoi(options[++i]);
            } catch (const std::exception&) {
                return usage();
            }
            if (seconds < 0 || seconds > 3600) return usage();
        } else {
            return usage();
        }
    }
    auto browser = TVOServiceBrowser::create();
    browser->start();
    // Blocks here while this thread runs the main queue; `toolDispatcher` must therefore be set
    // before this command is called.
    toolDispatcher->runFor(std::chrono::seconds(seconds));
    // With --json the empty array already says that nothing was found, so standard error stays
    // quiet.
    if (browser->screenSharingServices().empty() && !asJson)
        printError("tevalo-tool: no VNC services found in " + std::to_string(seconds) +
                   (seconds == 1 ? " second\n" : " seconds\n"));
    if (asJson) {
        QJsonArray found;
        for (const auto& service : browser->screenSharingServices())
            found.append(serviceJson(*service));
        std::cout << json(found) << "\n";
    } else {
        for (const auto& service : browser->screenSharingServices())
            std::cout << service->name() << "\t" << service->hostName().value_or("") << ":"
                      << service->port() << "\n";
    }
    browser->stop();
    return kDone;
}

int cloud(const std::string& action, const std::vector<std::string>& rest) {
    // A copy, because takeConfiguration() removes the options it handles.
    std::vector<std::string> options = rest;
    // Runs before the actions, so that the base URL and CA file are stored by the time they ask
    // for the shared service.
    if (!takeConfiguration(options)) return usage();
    if (action == "signin" && options.size() == 1) return signIn(options[0]);
    if (action == "list" && options.empty()) return listComputers(false);
    if (action == "list" && options == std::vector<std::string>{"--json"})
        return listComputers(true);
    if (action == "share" && options.size() == 1) return shareLink(options[0]);
    return usage();
}

// Takes at most about 32 seconds: 30 for the requests to end by themselves, then 2 more after
// cancelling. The second wait keeps the event loop running so that the cancelled requests can wind
// up; its result is ignored, as nothing is left to try.
void finishCloudRequests() {
    auto service = TQTevaloConnectService::sharedService();
    if (waitFor([&] { return service->requestsInFlight() == 0; }, 30s)) return;
    service->cancelRequests();
    waitFor([&] { return service->requestsInFlight() == 0; }, 2s);
}

// Prints the current flags and their text form, separated by a tab. The exit status tells only
// whether a target could be made for the host: an unreachable host also gives kDone, so scripts
// must read the output.
int reachability(const std::string& host) {
    auto target = BRVReachability::reachabilityWithHostname(host);
    if (!target) return fail("no reachability target for \"" + host + "\"");
    std::cout << target->currentReachabilityFlags() << "\t" << target->currentReachabilityString()
              << "\n";
    return kDone;
}
