#include "velmora/filetransfer/VncFileURL.h"

#include <cctype>
#include <cstring>

namespace velmora {

namespace {

constexpr std::string_view kScheme = "file://";

// Unreserved and sub-delimiter characters, ':', '@' and '/' stay as they are in a path.
bool allowedInPath(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr && c != '\0';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        int high = hexValue(text[i + 1]);
        int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high << 4 | low));
        i += 2;
    }
    return out;
}

}  // namespace

VncFileURL VncFileURL::fileURLWithPath(std::string path) {
    return VncFileURL(std::move(path));
}

std::optional<VncFileURL> VncFileURL::URLWithString(const std::string& text) {
    if (text.size() < kScheme.size()) return std::nullopt;
    for (size_t i = 0; i < kScheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != kScheme[i]) return std::nullopt;
    std::string_view rest = std::string_view(text).substr(kScheme.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") return std::nullopt;
    std::string_view encoded = rest.substr(slash);
    // A query or fragment has no place in a file's path.
    if (encoded.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    auto path = percentDecoded(encoded);
    if (!path || path->find('\0') != std::string::npos) return std::nullopt;
    return VncFileURL(std::move(*path));
}

std::string VncFileURL::absoluteString() const {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out(kScheme);
    for (unsigned char c : path_) {
        if (allowedInPath(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string VncFileURL::lastPathComponent() const {
    std::string_view p = path_;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    size_t slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace velmora
