// A logger that keeps the text of every message, for tests of what reaches the log.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/TLLogger.h"

namespace tevalo::test {

class CapturingLogger : public logging::TLLogger {
  public:
    void logMessage(const logging::TLLogMessagePtr& message) override {
        std::lock_guard lock(mutex_);
        lines_.push_back(message->message());
    }
    std::shared_ptr<logging::TLLogFormatter> logFormatter() override { return nullptr; }
    void setLogFormatter(std::shared_ptr<logging::TLLogFormatter>) override {}

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The lines that begin with `prefix`.
    std::vector<std::string> linesStartingWith(const std::string& prefix) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> matching;
        for (const auto& line : lines_)
            if (line.rfind(prefix, 0) == 0) matching.push_back(line);
        return matching;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace tevalo::test
