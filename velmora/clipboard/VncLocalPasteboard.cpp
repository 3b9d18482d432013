#include "velmora/clipboard/VncLocalPasteboard.h"

namespace velmora {

namespace {

struct TypeAttributes {
    const char* type;
    const char* nspboardType;
    const char* ostype;
    const char* mimeType;
    const char* filenameExtension;
};

// Tested in order; the first match wins.
constexpr TypeAttributes kTypeAttributes[] = {
    {"public.tiff", "NeXT TIFF v4.0 pasteboard type", "TIFF", "image/tiff", "tiff"},
    {"public.text", "NSStringPboardType", "utf8", nullptr, nullptr},
    {"com.apple.flat-rtfd", "NeXT RTFD pasteboard type", "rtfd", nullptr, nullptr},
    {"public.rtf", "NeXT Rich Text Format v1.0 pasteboard type", "RTF", "text/rtf", "rtf"},
    {"com.apple.webarchive", "Apple Web Archive pasteboard type", "weba",
     "application/x-webarchive", "webarchive"},
    {"Apple Web Archive pasteboard type", "Apple Web Archive pasteboard type", "weba",
     "application/x-webarchive", "webarchive"},
    {"public.url-name", nullptr, "urln", nullptr, nullptr},
    {"public.url", nullptr, "url", nullptr, nullptr},
    {"public.utf8-plain-text", "NSStringPboardType", "utf8", nullptr, nullptr},
    {"public.utf16-external-plain-text", nullptr, "ut16", nullptr, nullptr},
    {"com.apple.traditional-mac-plain-text", nullptr, "TEXT", nullptr, nullptr},
    {"com.apple.icns", nullptr, "icns", nullptr, "icns"},
    {"public.file-url", nullptr, "furl", nullptr, nullptr},
    {"com.apple.rtfd", "NeXT RTFD pasteboard type", "rtfd", nullptr, nullptr},
    {"public.png", "Apple PNG pasteboard type", "PNGf", "image/png", "png"},
    {"public.jpeg", nullptr, "JPEG", "image/jpeg", "jpeg"},
};

}  // namespace

std::map<std::string, std::string> VncPasteboardAttributesForType(const std::string& type) {
    for (const auto& row : kTypeAttributes) {
        if (type != row.type) continue;
        std::map<std::string, std::string> attributes;
        if (row.nspboardType) attributes["com.apple.nspboard-type"] = row.nspboardType;
        if (row.ostype) attributes["com.apple.ostype"] = row.ostype;
        if (row.mimeType) attributes["public.mime-type"] = row.mimeType;
        if (row.filenameExtension) attributes["public.filename-extension"] = row.filenameExtension;
        return attributes;
    }
    return {{"com.apple.nspboard-type", type}};
}

VncPasteboardDictionary VncPasteboardFromLocalPasteboard(const VncLocalPasteboard& pasteboard) {
    VncPasteboardDictionary dictionary;
    for (size_t item = 0; item < pasteboard.itemCount(); ++item) {
        for (const auto& type : pasteboard.typesOfItem(item)) {
            auto data = pasteboard.dataOfItem(item, type);
            if (!data) continue;
            dictionary[type] = {VncPasteboardAttributesForType(type),
                                VncPasteboardData(std::move(*data))};
        }
    }
    return dictionary;
}

}  // namespace velmora
