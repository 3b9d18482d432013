// The RTF reader of the clipboard: rich text a remote computer sends. Any bytes; whatever
// comes out must be well-formed UTF-8.
#include <cstdlib>

#include "app/Session/TVORtfText.h"

namespace {

bool wellFormedUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const size_t length = lead < 0x80           ? 1
                              : (lead >> 5) == 0x6  ? 2
                              : (lead >> 4) == 0xE  ? 3
                              : (lead >> 3) == 0x1E ? 4
                                                    : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (auto text = TVOPlainTextFromRtf({data, size}); text && !wellFormedUtf8(*text)) std::abort();
    return 0;
}
