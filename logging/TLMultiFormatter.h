// Chains formatters: each one formats the previous one's line; a formatter that drops the
// record ends the chain. Several loggers may format through it at once; changes to the
// chain never overlap a formatting.
#pragma once

#include <memory>
#include <vector>

#include "logging/TLLogFormatter.h"
#include "platform/dispatch/DispatchQueue.h"

namespace logging {

class TLMultiFormatter : public TLLogFormatter {
  public:
    TLMultiFormatter();
    ~TLMultiFormatter() override;

    // Asynchronous; in order with each other.
    void addFormatter(std::shared_ptr<TLLogFormatter> formatter);
    void removeFormatter(const std::shared_ptr<TLLogFormatter>& formatter);  // every occurrence
    void removeAllFormatters();

    std::vector<std::shared_ptr<TLLogFormatter>> formatters();
    bool isFormattingWithFormatter(const std::shared_ptr<TLLogFormatter>& formatter);

    // A copy of `original` whose text is `line`.
    std::shared_ptr<TLLogMessage> logMessageForLine(TLLogText line, const TLLogMessage& original);

    TLLogText formatLogMessage(const TLLogMessage& logMessage) override;

  private:
    std::shared_ptr<platform::DispatchQueue> queue_;
    std::vector<std::shared_ptr<TLLogFormatter>> formatters_;  // behind queue_'s barriers
};

}  // namespace logging
