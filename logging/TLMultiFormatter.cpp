/*
 * Runs a record through a list of formatters, handing each one a copy of the record that carries
 * the line so far. The list is touched only on a concurrent queue: changes go in as barriers,
 * while reads and formatting are synchronous blocks that may overlap each other. A change
 * therefore takes effect after the formattings queued before it.
 */
#include "logging/TLMultiFormatter.h"

#include <algorithm>

namespace logging {

TLMultiFormatter::TLMultiFormatter()
    : queue_(platform::DispatchQueue::concurrent("com.brevant.logging.multiformatter")) {}

TLMultiFormatter::~TLMultiFormatter() {
    // Changes still queued refer to this object.
    if (!queue_->isCurrent()) queue_->barrierSync([] {});
}

void TLMultiFormatter::addFormatter(std::shared_ptr<TLLogFormatter> formatter) {
    queue_->barrierAsync(
        [this, formatter = std::move(formatter)] { formatters_.push_back(formatter); });
}

void TLMultiFormatter::removeFormatter(const std::shared_ptr<TLLogFormatter>& formatter) {
    queue_->barrierAsync([this, formatter] { std::erase(formatters_, formatter); });
}

void TLMultiFormatter::removeAllFormatters() {
    queue_->barrierAsync([this] { formatters_.clear(); });
}

std::vector<std::shared_ptr<TLLogFormatter>> TLMultiFormatter::formatters() {
    std::vector<std::shared_ptr<TLLogFormatter>> copy;
    // Being queued behind earlier barriers, the read sees the changes this thread made before it.
    queue_->sync([&] { copy = formatters_; });
    return copy;
}

bool TLMultiFormatter::isFormattingWithFormatter(const std::shared_ptr<TLLogFormatter>& formatter) {
    bool found = false;
    queue_->sync([&] {
        found = std::find(formatters_.begin(), formatters_.end(), formatter) != formatters_.end();
    });
    return found;
}

std::shared_ptr<TLLogMessage> TLMultiFormatter::logMessageForLine(TLLogText line,
                                                                  const TLLogMessage& original) {
    return original.copyWithMessage(std::move(line));
}

TLLogText TLMultiFormatter::formatLogMessage(const TLLogMessage& logMessage) {
    // Starting from the record's own pointer keeps "unchanged" recognisable: if the list is empty
    // or each formatter answers the text it was given, the caller gets that same pointer back.
    TLLogText line = logMessage.messageText();
    queue_->sync([&] {
        for (const auto& formatter : formatters_) {
            auto record = logMessageForLine(line, logMessage);
            line = formatter->formatLogMessage(*record);
            // Leaves the block, not the method; the null line is then returned and means the
            // record is dropped.
            if (!line) return;
        }
    });
    return line;
}

}  // namespace logging
