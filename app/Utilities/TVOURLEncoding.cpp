#include "app/Utilities/TVOURLEncoding.h"

namespace {

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string TVOURLEncodedString(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c)) {
            encoded.push_back(ch);
        } else {
            encoded.push_back('%');
            encoded.push_back(kHex[c >> 4]);
            encoded.push_back(kHex[c & 0xF]);
        }
    }
    return encoded;
}

std::string TVOURLEncodedForm(const TVOFormFields& fields) {
    std::string form;
    for (const auto& [name, value] : fields) {
        if (!value) continue;
        if (!form.empty()) form.push_back('&');
        form += TVOURLEncodedString(name);
        form.push_back('=');
        form += TVOURLEncodedString(*value);
    }
    return form;
}
