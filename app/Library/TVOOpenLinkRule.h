// What the open-link sheet accepts: a link that starts with one of the supported prefixes
// (case-sensitively, first match in order) and has something after it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::array<std::string_view, 4> kTVOSupportedUrlSchemes = {
    "tevalo://", "quendal://", "vnc://", "ssh://"};

// Whether the sheet's open button is enabled for `text`.
bool TVOOpenLinkButtonEnabled(std::string_view text);
// The sheet's link: the text exactly as typed when it passes the link syntax check, else
// nothing (the library window then does nothing).
std::optional<std::string> TVOOpenLinkFromText(std::string_view text);
