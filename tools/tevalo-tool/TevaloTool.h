// What the commands of tevalo-tool share across its source files.
#pragma once

#include <QJsonValue>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/MainDispatcher.h"
#include "platform/values/Value.h"

inline constexpr int kDone = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

// The main queue of the commands that do not speak through Qt; this thread runs it.
extern std::shared_ptr<platform::ManualDispatcher> toolDispatcher;

// Prints the usage; answers kUsage.
int usage();
// Prints "tevalo-tool: <message>" as one whole line on standard error; answers kFailed.
int fail(const std::string& message);
// Writes `text` to standard error in one piece, so that no log line lands inside it.
void printError(const std::string& text);
QJsonValue toJson(const platform::Value& value);
std::string json(const QJsonValue& value);

// The keys of "screens add" (TevaloToolScreenKeys.cpp): one line each for --help, and the
// value of KEY=TEXT, or nothing with `problem` set for an unknown key or a bad value.
std::string screenKeysHelp();
std::optional<platform::Value> screenValue(const std::string& key, const std::string& text,
                                           std::string& problem);

// Discovery and the cloud account (TevaloToolDiscovery.cpp).
int discover(const std::vector<std::string>& options);
int cloud(const std::string& action, const std::vector<std::string>& rest);
int reachability(const std::string& host);

// Runs the connection manager without a window (TevaloToolConnect.cpp).
int connect(const std::vector<std::string>& options);
// The cloud commands' requests still running when the command is done (the list fetched
// after a sign-in, say): waited for, and cancelled only when they take too long, so that
// none is cut off by the exit.
void finishCloudRequests();
