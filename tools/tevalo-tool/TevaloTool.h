// What the commands of tevalo-tool share across its source files.
#pragma once

#include <QJsonValue>
#include <memory>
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
// Prints "tevalo-tool: <message>"; answers kFailed.
int fail(const std::string& message);
QJsonValue toJson(const platform::Value& value);
std::string json(const QJsonValue& value);

// Discovery and the cloud account (TevaloToolDiscovery.cpp).
int discover(const std::vector<std::string>& options);
int cloud(const std::string& action, const std::vector<std::string>& rest);
int reachability(const std::string& host);

// Runs the connection manager without a window (TevaloToolConnect.cpp).
int connect(const std::vector<std::string>& options);
