#include "app/Session/TVORtfText.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// Windows-1252 for the bytes 0x80-0x9F (0: undefined there); the rest is Latin-1.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Destinations whose text is not part of the document's body.
constexpr std::string_view kSkippedDestinations[] = {"fonttbl",
                                                     "colortbl",
                                                     "stylesheet",
                                                     "info",
                                                     "pict",
                                                     "header",
                                                     "footer",
                                                     "headerl",
                                                     "headerr",
                                                     "headerf",
                                                     "footerl",
                                                     "footerr",
                                                     "footerf",
                                                     "footnote",
                                                     "object",
                                                     "themedata",
                                                     "colorschememapping",
                                                     "datastore",
                                                     "latentstyles",
                                                     "listtable",
                                                     "listoverridetable",
                                                     "rsidtbl",
                                                     "generator",
                                                     "xmlnstbl",
                                                     "mmathPr",
                                                     "filetbl",
                                                     "revtbl",
                                                     "bkmkstart",
                                                     "bkmkend",
                                                     "field" /* replaced by its result below */};

void appendUtf8OrReplacement(std::string& out, char32_t c) {
    if (c == 0 || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

char32_t fromCp1252(uint8_t byte) {
    if (byte >= 0x80 && byte < 0xA0) {
        const char16_t c = kCp1252High[byte - 0x80];
        return c ? c : 0xFFFD;
    }
    return byte;
}

bool isSkipped(std::string_view word) {
    for (std::string_view skipped : kSkippedDestinations)
        if (word == skipped) return true;
    return false;
}

int hexDigitValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

struct Group {
    bool skip = false;
    int unicodeSkip = 1;  // \ucN: characters that follow a \uN as its fallback
};

class Reader {
  public:
    explicit Reader(std::span<const uint8_t> rtf) : in_(rtf) {}

    std::optional<std::string> read() {
        static constexpr char kMagic[] = "{\\rtf";
        if (in_.size() < sizeof kMagic - 1 ||
            std::memcmp(in_.data(), kMagic, sizeof kMagic - 1) != 0)
            return std::nullopt;
        std::vector<Group> groups;
        bool destinationStar = false;
        while (at_ < in_.size()) {
            const uint8_t c = in_[at_++];
            if (c == '{') {
                if (static_cast<int>(groups.size()) >= kTVORtfMaxGroupDepth) return std::nullopt;
                groups.push_back(groups.empty() ? Group{} : groups.back());
                destinationStar = false;
                pendingSkip_ = 0;
                continue;
            }
            if (c == '}') {
                if (groups.empty()) return std::nullopt;
                groups.pop_back();
                pendingSkip_ = 0;
                if (groups.empty()) {  // the document's end; trailing bytes ignored
                    flushLoneSurrogate(Group{});
                    return out_;
                }
                continue;
            }
            if (groups.empty()) return std::nullopt;
            Group& group = groups.back();
            if (c == '\\') {
                if (!controlWord(group, destinationStar)) return std::nullopt;
                continue;
            }
            if (c == '\r' || c == '\n') continue;
            destinationStar = false;
            putCharacter(group, fromCp1252(c));
        }
        return std::nullopt;  // cut short: the outer group never closed
    }

  private:
    void putCharacter(const Group& group, char32_t c) {
        if (pendingSkip_ > 0) {
            --pendingSkip_;
            return;
        }
        flushLoneSurrogate(group);
        if (!group.skip) appendUtf8OrReplacement(out_, c);
    }

    // A high surrogate that no low one followed.
    void flushLoneSurrogate(const Group& group) {
        if (!highSurrogate_) return;
        highSurrogate_ = 0;
        if (!group.skip) appendUtf8OrReplacement(out_, 0xFFFD);
    }

    // After a backslash. False on a malformed control.
    bool controlWord(Group& group, bool& destinationStar) {
        if (at_ >= in_.size()) return false;
        const uint8_t c = in_[at_];
        if (!isAlpha(c)) {
            ++at_;
            return controlSymbol(group, c, destinationStar);
        }
        std::string word;
        while (at_ < in_.size() && isAlpha(in_[at_]) && word.size() < 32) word += in_[at_++];
        bool hasParameter = false;
        long long parameter = 0;
        bool negative = false;
        if (at_ < in_.size() && in_[at_] == '-') {
            negative = true;
            ++at_;
        }
        int digits = 0;
        while (at_ < in_.size() && in_[at_] >= '0' && in_[at_] <= '9') {
            if (digits < 10) parameter = parameter * 10 + (in_[at_] - '0');
            ++digits, ++at_;
            hasParameter = true;
        }
        if (negative) parameter = -parameter;
        if (at_ < in_.size() && in_[at_] == ' ') ++at_;  // the delimiter belongs to the word

        if (destinationStar || isSkipped(word)) {
            // "fldrslt" shows the result of a field; the instruction is skipped.
            group.skip = true;
            destinationStar = false;
            return true;
        }
        destinationStar = false;
        if (word == "fldrslt") {
            group.skip = false;
            return true;
        }
        if (word == "par" || word == "line" || word == "sect" || word == "page")
            putCharacter(group, '\n');
        else if (word == "tab")
            putCharacter(group, '\t');
        else if (word == "emdash")
            putCharacter(group, 0x2014);
        else if (word == "endash")
            putCharacter(group, 0x2013);
        else if (word == "bullet")
            putCharacter(group, 0x2022);
        else if (word == "lquote")
            putCharacter(group, 0x2018);
        else if (word == "rquote")
            putCharacter(group, 0x2019);
        else if (word == "ldblquote")
            putCharacter(group, 0x201C);
        else if (word == "rdblquote")
            putCharacter(group, 0x201D);
        else if (word == "uc" && hasParameter)
            group.unicodeSkip = parameter < 0 ? 0 : static_cast<int>(std::min(parameter, 16LL));
        else if (word == "u" && hasParameter)
            unicode(group, parameter);
        return true;
    }

    void unicode(const Group& group, long long parameter) {
        // Written signed 16-bit; surrogate pairs come as two \u.
        pendingSkip_ = 0;
        if (parameter < -32768 || parameter > 65535) {
            putCharacter(group, 0xFFFD);
        } else {
            const char32_t unit =
                static_cast<char32_t>(parameter < 0 ? parameter + 65536 : parameter);
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                flushLoneSurrogate(group);
                highSurrogate_ = unit;
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                if (highSurrogate_) {
                    const char32_t c =
                        0x10000 + ((highSurrogate_ - 0xD800) << 10) + (unit - 0xDC00);
                    highSurrogate_ = 0;
                    putCharacter(group, c);
                } else {
                    putCharacter(group, 0xFFFD);
                }
            } else {
                putCharacter(group, unit);
            }
        }
        pendingSkip_ = group.unicodeSkip;
    }

    bool controlSymbol(Group& group, uint8_t c, bool& destinationStar) {
        switch (c) {
            case '*':
                destinationStar = true;
                return true;
            case '\\':
            case '{':
            case '}':
                putCharacter(group, c);
                return true;
            case '~':
                putCharacter(group, 0x00A0);
                return true;
            case '_':
                putCharacter(group, 0x2011);
                return true;
            case '-':
                return true;  // optional hyphen
            case '\r':
            case '\n':
                putCharacter(group, '\n');
                return true;
            case '\'': {
                if (at_ + 2 > in_.size()) return false;
                const int high = hexDigitValue(in_[at_]), low = hexDigitValue(in_[at_ + 1]);
                if (high < 0 || low < 0) return false;
                at_ += 2;
                putCharacter(group, fromCp1252(static_cast<uint8_t>(high * 16 + low)));
                return true;
            }
            default:
                return true;  // other symbols carry no text
        }
    }

    static bool isAlpha(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

    std::span<const uint8_t> in_;
    size_t at_ = 0;
    std::string out_;
    int pendingSkip_ = 0;
    char32_t highSurrogate_ = 0;
};

}  // namespace

std::optional<std::string> TVOPlainTextFromRtf(std::span<const uint8_t> rtf) {
    return Reader(rtf).read();
}
