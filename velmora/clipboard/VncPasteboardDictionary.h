// The typed pasteboard dictionary: how clipboard content crosses between the library and its
// host, both ways. Each entry is one representation of the content under its pasteboard type
// identifier (such as "public.utf8-plain-text"): its attributes (name → text, for example
// "com.apple.ostype" → "utf8") and its bytes.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/values/Value.h"
#include "velmora/clipboard/VncPasteboardData.h"

namespace velmora {

// The key of a representation's bytes in the property-list form of the dictionary.
inline constexpr char kVncPasteboardDataKey[] = "VncPasteboardData";

struct VncPasteboardRepresentation {
    std::map<std::string, std::string> attributes;
    VncPasteboardData data;
    friend bool operator==(const VncPasteboardRepresentation&,
                           const VncPasteboardRepresentation&) = default;
};

using VncPasteboardDictionary = std::map<std::string, VncPasteboardRepresentation>;

inline constexpr char kVncPasteboardTypeUtf8PlainText[] = "public.utf8-plain-text";
inline constexpr char kVncPasteboardTypeUtf16PlainText[] = "public.utf16-plain-text";

// The plain text of a pasteboard: the UTF-8 of "public.utf8-plain-text", else the UTF-16 of
// "public.utf16-plain-text" (a byte-order mark decides the order; without one it is the
// Mac's own little-endian order). Nothing when neither type holds text.
std::optional<std::string> VncPasteboardPlainText(const VncPasteboardDictionary& pasteboard);

// The dictionary as property-list values: type → {attribute → string,
// kVncPasteboardDataKey → data}. Copies the bytes.
platform::Value VncPasteboardToValue(const VncPasteboardDictionary& pasteboard);
// The reverse; entries that are not dictionaries and attributes that are not strings are
// left out.
VncPasteboardDictionary VncPasteboardFromValue(const platform::Value& value);

}  // namespace velmora
