// Text as the wire carries it: ISO Latin-1 names and reasons, UTF-8 user names.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace velmora {

// UTF-8 of ISO 8859-1 bytes; every byte is a character, so nothing is lost.
std::string VncStringFromLatin1(std::span<const uint8_t> bytes);
// Whether `bytes` are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool VncIsValidUtf8(std::span<const uint8_t> bytes);
// UTF-8 text up to the first NUL (or the end): as it is when well-formed, else empty.
std::string VncStringFromUtf8UpToNul(std::span<const uint8_t> bytes);
// The longest prefix of UTF-8 `text` of at most `maxBytes` bytes that does not split a
// character.
std::string VncUtf8Prefix(const std::string& text, size_t maxBytes);
// One line for logs and reports: control characters and backslashes escaped.
std::string VncEscapedForLine(const std::string& text);

}  // namespace velmora
