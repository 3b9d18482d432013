#include "app/Library/TVOOpenLinkRule.h"

#include "app/Library/TVOLinkText.h"

bool TVOOpenLinkButtonEnabled(std::string_view text) {
    for (std::string_view prefix : kTVOSupportedUrlSchemes) {
        if (text.starts_with(prefix)) return text.size() > prefix.size();
    }
    return false;
}

std::optional<std::string> TVOOpenLinkFromText(std::string_view text) {
    if (!TVOIsValidLinkText(text)) return std::nullopt;
    return std::string(text);
}
