// tevalo-tool: scripted checks of the saved vederir over the real model and stores, with the
// user's own folders ($XDG_DATA_HOME, $XDG_CONFIG_HOME, …) and keyring.
//
//   tevalo-tool [--verbose] screens list [--json]
//   tevalo-tool [--verbose] screens add KEY=VALUE…       prints the new screen's uniqueID
//   tevalo-tool [--verbose] screens remove UNIQUEID
//   tevalo-tool [--verbose] screens from-url URL         prints the settings as JSON
//   tevalo-tool [--verbose] password set|get|clear UNIQUEID
//       set reads the password from standard input (one trailing newline dropped); get
//       prints "present" or "absent", never the password
//   tevalo-tool [--verbose] store method 0|1|2           0 iCloud, 1 synced folder, 2 local
//   tevalo-tool [--verbose] store link-folder DIR        links a synced folder, no dialog
//   tevalo-tool [--verbose] discover [--seconds N] [--json]
//       browses Bonjour for N seconds (5) and prints the resolved VNC services
//   tevalo-tool [--verbose] cloud signin EMAIL [--base URL] [--ca FILE]
//       password from standard input (one trailing newline dropped); --base and --ca are
//       kept for the later cloud commands
//   tevalo-tool [--verbose] cloud list [--json]         fetches and prints the computers
//   tevalo-tool [--verbose] cloud share LINK            prints the link's computer as JSON
//   tevalo-tool [--verbose] reachability HOST           prints the flags and the status
//   tevalo-tool [--verbose] connect SCREEN-ID|URL [--seconds N]
//       runs a session headless (see TevaloToolConnect.cpp)
//   tevalo-tool --help                                  what each command does and prints
//
// "screens add" takes the keys listed by --help, each value read and checked as that key
// needs (text, a number, a port, YES/NO, one of its choices, a MAC address); an unknown
// key or a bad value is refused and nothing is saved. JSON shows data as hexadecimal text.
// Exit status: 0 done, 1 failed (the reason on standard error), 2 wrong usage. The tool's
// own messages and the log's lines go to standard error one whole line each.
#include "tools/tevalo-tool/TevaloTool.h"

#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/Models/TVOScreen.h"
#include "app/Stores/TVOSavedConnectionsController.h"
#include "logging/TLLog.h"
#include "logging/TLTTYLogger.h"
#include "platform/dispatch/MainDispatcher.h"
#include "platform/qt/QtDispatcher.h"

using platform::Dictionary;
using platform::Value;

std::shared_ptr<platform::ManualDispatcher> toolDispatcher;

namespace {

constexpr char kUsageText[] =
    "usage: tevalo-tool [--verbose] screens list [--json]\n"
    "       tevalo-tool [--verbose] screens add KEY=VALUE…\n"
    "       tevalo-tool [--verbose] screens remove UNIQUEID\n"
    "       tevalo-tool [--verbose] screens from-url URL\n"
    "       tevalo-tool [--verbose] password set|get|clear UNIQUEID\n"
    "       tevalo-tool [--verbose] store method 0|1|2\n"
    "       tevalo-tool [--verbose] store link-folder DIR\n"
    "       tevalo-tool [--verbose] discover [--seconds N] [--json]\n"
    "       tevalo-tool [--verbose] cloud signin EMAIL [--base URL] [--ca FILE]\n"
    "       tevalo-tool [--verbose] cloud list [--json]\n"
    "       tevalo-tool [--verbose] cloud share LINK\n"
    "       tevalo-tool [--verbose] reachability HOST\n"
    "       tevalo-tool [--verbose] connect SCREEN-ID|URL [--seconds N]\n"
    "       tevalo-tool --help\n";

int help() {
    std::string text = kUsageText;
    text +=
        "\n"
        "The saved screens, the keyring, discovery and the Tevalo Connect account, as the\n"
        "application keeps them in your folders ($XDG_DATA_HOME, $XDG_CONFIG_HOME) and keyring.\n"
        "--verbose also writes the log to standard error.\n"
        "\n"
        "screens list         one line per saved screen: UNIQUEID, name, HOST:PORT "
        "(tab-separated;\n"
        "                     \"(no host)\" when none is set); --json prints the settings\n"
        "screens add          saves a new screen from KEY=VALUE pairs and prints its UNIQUEID;\n"
        "                     an unknown key or a bad value is refused. The keys:\n" +
        screenKeysHelp() +
        "screens remove       removes the saved screen UNIQUEID\n"
        "screens from-url     prints the settings a vnc:// or ssh:// URL makes, as JSON\n"
        "                     (vnc://[USER@]HOST[:PORT], an IPv6 address in brackets)\n"
        "password set|get|clear\n"
        "                     the screen's VNC password in the keyring: set reads it from "
        "standard\n"
        "                     input (one trailing newline dropped); get prints \"present\" or\n"
        "                     \"absent\", never the password\n"
        "store method 0|1|2   where the saved screens are kept: 0 iCloud (never available on\n"
        "                     Linux, so the local file is used), 1 the linked synced folder,\n"
        "                     2 the local file; prints \"stored N, in force M\"\n"
        "store link-folder    links DIR as the synced folder (no dialog) and prints it\n"
        "discover             browses Bonjour for N seconds (5) and prints each VNC service "
        "found:\n"
        "                     name, HOST:PORT; says so on standard error when none was found\n"
        "cloud signin         signs in to Tevalo Connect with the password from standard input;\n"
        "                     --base and --ca (the service's address and certificate authority)\n"
        "                     are kept for the later cloud commands. Already signed in, it names\n"
        "                     the account in use and changes nothing.\n"
        "cloud list           fetches the account's computers: name, HOST:PORT\n"
        "cloud share          prints the computer a shared link names, as JSON\n"
        "reachability         prints FLAGS<tab>STATUS for HOST: FLAGS is \"X\", then R "
        "(reachable),\n"
        "                     a space, c (connection required), t (transient connection),\n"
        "                     i (intervention required), C (connection on traffic), D (connection\n"
        "                     on demand), l (local address), d (direct), each \"-\" when not set;\n"
        "                     STATUS is \"WiFi\" when reachable, else \"No Connection\"\n"
        "connect              opens a session to a saved screen (UNIQUEID) or a vnc:// or ssh://\n"
        "                     URL without a window, directly or through its SSH tunnel; asks on\n"
        "                     the terminal for what the session needs (passwords unechoed),\n"
        "                     prints each step and keeps the session N seconds (default 0)\n"
        "\n"
        "Exit status: 0 done, 1 failed (the reason on standard error), 2 wrong usage.\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    return kDone;
}

}  // namespace

void printError(const std::string& text) {
    std::fflush(stderr);
    // One write: a log line from another thread cannot land inside it.
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

int usage() {
    printError(std::string(kUsageText) + "Run tevalo-tool --help for what each command does.\n");
    return kUsage;
}

int fail(const std::string& message) {
    printError("tevalo-tool: " + message + "\n");
    return kFailed;
}

QJsonValue toJson(const Value& value) {
    switch (value.type()) {
        case Value::Type::Boolean:
            return value.boolValue();
        case Value::Type::Integer:
            return static_cast<qint64>(value.integerValue());
        case Value::Type::Real:
            return value.doubleValue();
        case Value::Type::String:
            return QString::fromStdString(value.asString());
        case Value::Type::Data:
            return QString::fromLatin1(
                QByteArray(reinterpret_cast<const char*>(value.asData().data()),
                           static_cast<qsizetype>(value.asData().size()))
                    .toHex());
        case Value::Type::Date:
            return QDateTime::fromMSecsSinceEpoch(
                       static_cast<qint64>(value.asDate().timeIntervalSince1970() * 1000), Qt::UTC)
                .toString(Qt::ISODateWithMs);
        case Value::Type::Array: {
            QJsonArray items;
            for (const Value& item : value.asArray()) items.append(toJson(item));
            return items;
        }
        case Value::Type::Dictionary: {
            QJsonObject entries;
            for (const auto& [key, item] : value.asDictionary())
                entries.insert(QString::fromStdString(key), toJson(item));
            return entries;
        }
        default:
            return QJsonValue();
    }
}

std::string json(const QJsonValue& value) {
    const QJsonDocument document =
        value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject());
    return document.toJson(QJsonDocument::Compact).toStdString();
}

namespace {

std::shared_ptr<TVOSavedConnectionsController> openStore() {
    auto store = TVOSavedConnectionsController::sharedInstance();
    // A synced folder is read in the background; an empty one installs nothing.
    toolDispatcher->runUntil([&] { return store->isReady(); }, std::chrono::seconds(3));
    return store;
}

void settle() {
    toolDispatcher->runPending();
}

int listScreens(bool asJson) {
    auto store = openStore();
    if (asJson) {
        QJsonArray items;
        for (const auto& screen : store->vederir()) items.append(toJson(Value(screen->settings())));
        std::cout << json(items) << "\n";
        return kDone;
    }
    for (const auto& screen : store->vederir()) {
        const Value port =
            screen->settings().contains("port") ? screen->settings().at("port") : Value();
        const Value host =
            screen->settings().contains("hostname") ? screen->settings().at("hostname") : Value();
        std::string hostText = host.stringValue();
        if (hostText.empty()) hostText = "(no host)";
        // An IPv6 address is bracketed, so that its port stays apart.
        if (hostText.find(':') != std::string::npos) hostText = "[" + hostText + "]";
        std::cout << screen->uniqueIdentifier().value_or("(none)") << "\t"
                  << screen->name().value_or("") << "\t" << hostText << ":" << port.intValue()
                  << "\n";
    }
    return kDone;
}

int addScreen(const std::vector<std::string>& assignments) {
    Dictionary settings = TVOScreen::defaultSettings();
    for (const std::string& assignment : assignments) {
        const size_t equals = assignment.find('=');
        if (equals == std::string::npos || equals == 0) return fail("not KEY=VALUE: " + assignment);
        const std::string key = assignment.substr(0, equals);
        std::string problem;
        std::optional<Value> value = screenValue(key, assignment.substr(equals + 1), problem);
        if (!value) return fail(problem + "; nothing was saved");
        settings[key] = *value;
    }
    auto store = openStore();
    auto screen = TVOScreen::initWithDictionary(settings);
    if (store->addScreen(screen) == TVOSavedConnectionsController::NSNotFound)
        return fail("the screen was not added");
    settle();
    std::cout << screen->uniqueIdentifier().value_or("") << "\n";
    return kDone;
}

int removeScreen(const std::string& identifier) {
    auto store = openStore();
    auto screen = store->screenWithUniqueIdentifier(identifier);
    if (!screen) return fail("no saved screen " + identifier);
    store->deleteScreenAtIndex(store->indexForScreen(*screen));
    settle();
    return kDone;
}

int screenFromURL(const std::string& url) {
    auto screen = TVOScreen::screenFromURL(url);
    if (!screen) return fail("not a vnc:// or ssh:// URL: " + url);
    std::cout << json(toJson(Value(screen->settings()))) << "\n";
    return kDone;
}

std::optional<std::string> usernameOf(const TVOScreen& screen) {
    auto it = screen.settings().find("username");
    if (it == screen.settings().end() || !(it->second.isString() || it->second.isNumber()))
        return std::nullopt;
    return it->second.stringValue();
}

int password(const std::string& action, const std::string& identifier) {
    auto store = openStore();
    auto screen = store->screenWithUniqueIdentifier(identifier);
    if (!screen) return fail("no saved screen " + identifier);
    const std::optional<std::string> account = usernameOf(*screen);
    if (!account) return fail("the screen has no user name, so no password item");
    const std::string service = screen->vncIdentifier();
    platform::Error error;
    if (action == "get") {
        const std::optional<std::string> stored =
            TVOScreen::passwordForService(service, account, &error);
        if (!error.isEmpty()) return fail(error.localizedDescription());
        std::cout << (stored ? "present" : "absent") << "\n";
        return kDone;
    }
    if (action == "clear") {
        if (!TVOScreen::deletePasswordForService(service, account, &error))
            return fail(error.isEmpty() ? "the keyring refused" : error.localizedDescription());
        return kDone;
    }
    if (action != "set") return usage();
    std::string secret(std::istreambuf_iterator<char>(std::cin), {});
    if (!secret.empty() && secret.back() == '\n') secret.pop_back();
    TVOScreen::setPassword(secret, service, account, &error);
    const std::optional<std::string> stored =
        TVOScreen::passwordForService(service, account, &error);
    if (stored != secret)
        return fail(error.isEmpty() ? "the password was not stored" : error.localizedDescription());
    return kDone;
}

int store(const std::string& action, const std::string& argument) {
    auto store = openStore();
    platform::UserDefaults& defaults = platform::UserDefaults::standard();
    if (action == "method") {
        static const std::regex method("[012]");
        if (!std::regex_match(argument, method)) return usage();
        defaults.setObject(TVOSavedConnectionsController::kConnectionSyncMethodKey,
                           std::stoi(argument));
        settle();
        std::cout << "stored "
                  << defaults.integer(TVOSavedConnectionsController::kConnectionSyncMethodKey)
                  << ", in force " << store->connectionSyncMethod() << "\n";
        return kDone;
    }
    if (action == "link-folder") {
        platform::Error error;
        if (!store->dropboxAccountManager().linkFolder(argument, &error))
            return fail("cannot link " + argument + ": " + error.localizedDescription());
        settle();
        std::cout << store->dropboxAccountManager().linkedAccount().value_or("") << "\n";
        return kDone;
    }
    return usage();
}

int run(std::vector<std::string> arguments) {
    if (arguments.size() == 1 &&
        (arguments[0] == "--help" || arguments[0] == "-h" || arguments[0] == "help"))
        return help();
    if (!arguments.empty() && arguments.front() == "--verbose") {
        logging::TLLog::addLogger(logging::TLTTYLogger::sharedInstance());
        arguments.erase(arguments.begin());
    }
    if (!arguments.empty() && arguments[0] == "connect")
        return connect(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
    if (!arguments.empty() && arguments[0] == "discover")
        return discover(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
    if (arguments.size() < 2) return usage();
    const std::string& group = arguments[0];
    const std::string& action = arguments[1];
    const std::vector<std::string> rest(arguments.begin() + 2, arguments.end());
    if (group == "screens") {
        if (action == "list" && rest.empty()) return listScreens(false);
        if (action == "list" && rest == std::vector<std::string>{"--json"})
            return listScreens(true);
        if (action == "add" && !rest.empty()) return addScreen(rest);
        if (action == "remove" && rest.size() == 1) return removeScreen(rest[0]);
        if (action == "from-url" && rest.size() == 1) return screenFromURL(rest[0]);
    } else if (group == "password" && rest.size() == 1) {
        return password(action, rest[0]);
    } else if (group == "store" && rest.size() == 1) {
        return store(action, rest[0]);
    } else if (group == "cloud") {
        return cloud(action, rest);
    } else if (group == "reachability" && rest.empty()) {
        return reachability(action);
    }
    return usage();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    // The cloud client speaks through Qt Network (and the connection manager may ask it):
    // their main queue is the Qt event loop.
    const size_t first = !arguments.empty() && arguments[0] == "--verbose" ? 1 : 0;
    if (arguments.size() > first &&
        (arguments[first] == "cloud" || arguments[first] == "connect")) {
        QCoreApplication application(argc, argv);
        platform::installQtMainDispatcher();
        const int status = run(arguments);
        finishCloudRequests();
        logging::TLLog::flushLog();
        return status;
    }
    toolDispatcher = std::make_shared<platform::ManualDispatcher>();
    platform::installMainDispatcher(toolDispatcher);
    toolDispatcher->runPending();  // this thread runs the main queue
    const int status = run(arguments);
    settle();
    logging::TLLog::flushLog();
    return status;
}
