// One colour profile of the console logger, with its escape sequences ready to write. It
// applies to the records whose flag shares a bit with `mask` and whose context is
// `context` (kAllContexts: any), or to the records of one tag.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "logging/TLColor.h"

namespace logging {

class TLTTYLoggerColorProfile {
  public:
    static constexpr int64_t kAllContexts = 2147483647;

    // None when a sequence cannot be built.
    static std::shared_ptr<const TLTTYLoggerColorProfile> make(
        const std::optional<TLColor>& foregroundColor,
        const std::optional<TLColor>& backgroundColor, uint64_t flag, int64_t context);

    uint64_t mask = 0;
    int64_t context = 0;
    uint8_t fg_r = 0, fg_g = 0, fg_b = 0;
    uint8_t bg_r = 0, bg_g = 0, bg_b = 0;
    uint64_t fgCodeIndex = 0;
    std::optional<std::string> fgCodeRaw;
    uint64_t bgCodeIndex = 0;
    std::optional<std::string> bgCodeRaw;
    char fgCode[24] = {};
    uint64_t fgCodeLen = 0;
    char bgCode[24] = {};
    uint64_t bgCodeLen = 0;
    char resetCode[8] = {};
    uint64_t resetCodeLen = 0;

    std::string description() const;
};

}  // namespace logging
