// The plain text of an RTF document: what a rich-text clipboard entry says, for the sharing
// picker (Qt reads no RTF). Paragraphs, line breaks and tabs are kept; fonts, colours,
// pictures and other destinations are dropped. Input is untrusted: every read is bounds
// checked, nesting is limited, and a document that is not RTF, or is cut short, gives
// nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

// Groups nested deeper than this make the document unreadable.
inline constexpr int kTVORtfMaxGroupDepth = 256;

// UTF-8 text, or nothing when the bytes are not a whole RTF document.
std::optional<std::string> TVOPlainTextFromRtf(std::span<const uint8_t> rtf);
