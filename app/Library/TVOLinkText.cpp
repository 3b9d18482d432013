#include "app/Library/TVOLinkText.h"

#include <cctype>

#include "app/Utilities/TVOStringCase.h"

namespace {

bool isHexDigit(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

bool isSchemeCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Where the password of a link's "user:password@" lies: between the ":" and the "@".
struct PasswordBounds {
    size_t colon;
    size_t at;
};
std::optional<PasswordBounds> authorityPassword(const std::string& link) {
    const size_t separator = link.find("://");
    if (separator == std::string::npos) return std::nullopt;
    const size_t authorityStart = separator + 3;
    size_t authorityEnd = link.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string::npos) authorityEnd = link.size();
    const size_t at = link.rfind('@', authorityEnd);
    if (at == std::string::npos || at < authorityStart) return std::nullopt;
    const size_t colon = link.find(':', authorityStart);
    if (colon == std::string::npos || colon >= at) return std::nullopt;
    return PasswordBounds{colon, at};
}

}  // namespace

bool TVOIsValidLinkText(std::string_view text) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    for (size_t i = 1; i < colon; ++i)
        if (!isSchemeCharacter(text[i])) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c <= 0x20 || c >= 0x7f) return false;  // blanks, controls, non-ASCII
        switch (c) {
            case '"':
            case '<':
            case '>':
            case '\\':
            case '^':
            case '`':
            case '{':
            case '|':
            case '}':
                return false;
            case '%':
                if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2]))
                    return false;
                break;
            default:
                break;
        }
    }
    return true;
}

std::optional<TVOLinkParts> TVOSplitLink(std::string_view link) {
    const size_t separator = link.find("://");
    if (separator == std::string_view::npos) return std::nullopt;
    return TVOLinkParts{TVOASCIILowercased(link.substr(0, separator)),
                        std::string(link.substr(separator + 3))};
}

std::string TVORedactedLink(std::string_view link) {
    std::string out(link);
    if (const auto password = authorityPassword(out))
        out.replace(password->colon + 1, password->at - password->colon - 1, "***");
    // Query values named "password", in any letter case.
    size_t query = out.find('?');
    while (query != std::string::npos && query < out.size()) {
        const size_t start = query + 1;
        size_t end = out.find_first_of("&#", start);
        if (end == std::string::npos) end = out.size();
        const std::string pair = out.substr(start, end - start);
        const size_t equals = pair.find('=');
        if (equals != std::string::npos &&
            TVOASCIILowercased(pair.substr(0, equals)) == "password") {
            out.replace(start + equals + 1, end - start - equals - 1, "***");
            end = start + equals + 4;
        }
        if (end >= out.size() || out[end] == '#') break;
        query = end;
    }
    return out;
}

std::string TVOLinkWithoutPassword(std::string_view link) {
    std::string out(link);
    if (const auto password = authorityPassword(out))
        out.erase(password->colon, password->at - password->colon);
    const size_t query = out.find('?');
    if (query == std::string::npos) return out;
    const size_t fragment = out.find('#', query);
    const std::string tail = fragment == std::string::npos ? std::string() : out.substr(fragment);
    const std::string pairs =
        out.substr(query + 1, (fragment == std::string::npos ? out.size() : fragment) - query - 1);
    std::string kept;
    size_t start = 0;
    while (start <= pairs.size()) {
        size_t end = pairs.find('&', start);
        if (end == std::string::npos) end = pairs.size();
        const std::string pair = pairs.substr(start, end - start);
        const std::string key = TVOASCIILowercased(pair.substr(0, pair.find('=')));
        if (!pair.empty() && key != "password") kept += (kept.empty() ? "" : "&") + pair;
        start = end + 1;
    }
    out.resize(query);
    if (!kept.empty()) out += "?" + kept;
    return out + tail;
}

std::string TVOPercentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && isHexDigit(text[i + 1]) &&
            isHexDigit(text[i + 2])) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}
