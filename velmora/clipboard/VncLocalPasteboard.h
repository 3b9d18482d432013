// The host's own clipboard as sendNSPasteboard reads it: items, each offering its content
// under one or more pasteboard types. The host implements it over its platform clipboard
// (or any other source of typed data).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/values/Data.h"
#include "velmora/clipboard/VncPasteboardDictionary.h"

namespace velmora {

class VncLocalPasteboard {
  public:
    virtual ~VncLocalPasteboard() = default;
    virtual size_t itemCount() const = 0;
    virtual std::vector<std::string> typesOfItem(size_t item) const = 0;
    // Nothing when the item cannot give that type now.
    virtual std::optional<platform::Data> dataOfItem(size_t item,
                                                     const std::string& type) const = 0;
};

// The fixed attributes Apple's server expects with a representation of `type`
// ("com.apple.nspboard-type", "com.apple.ostype", "public.mime-type",
// "public.filename-extension"); a type the table does not know names itself as its
// NSPasteboard type.
std::map<std::string, std::string> VncPasteboardAttributesForType(const std::string& type);

// Every type of every item whose data is available, with its fixed attributes; a later item
// with the same type replaces an earlier one.
VncPasteboardDictionary VncPasteboardFromLocalPasteboard(const VncLocalPasteboard& pasteboard);

}  // namespace velmora
