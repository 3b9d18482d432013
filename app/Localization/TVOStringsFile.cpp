/*
 * Turns the bytes of a strings table into a key-to-text map in two stages. The bytes are first
 * decoded whole to UTF-32, with the encoding chosen from the leading bytes; Parser then walks the
 * code points with a single forward position and writes keys and values back out as UTF-8. Each
 * stage reports failure by returning false after filling the optional error text, and a failure
 * anywhere discards the whole table. TVOStringsFile::read only adds the file access in front of
 * TVOStringsFile::parse.
 */
#include "app/Localization/TVOStringsFile.h"

#include <string_view>

#include "platform/files/FileContents.h"

namespace {

// Put in place of unpaired surrogates and of escapes that come to zero, so the output holds
// neither.
constexpr char32_t kReplacement = 0xFFFD;

// Returns false so that a caller can report and leave in one statement; a null `error` just drops
// the message.
bool fail(std::string* error, std::string message) {
    if (error) *error = std::move(message);
    return false;
}

// UTF-8 without overlong forms or surrogates.
bool decodeUtf8(std::span<const uint8_t> bytes, std::u32string& out, std::string* error) {
    size_t i = 0;
    while (i < bytes.size()) {
        const uint8_t lead = bytes[i];
        // The lead byte gives the sequence length; 0 marks a byte that cannot start one, such as a
        // stray continuation byte.
        size_t length = lead < 0x80             ? 1
                        : (lead & 0xE0) == 0xC0 ? 2
                        : (lead & 0xF0) == 0xE0 ? 3
                        : (lead & 0xF8) == 0xF0 ? 4
                                                : 0;
        if (length == 0 || i + length > bytes.size())
            return fail(error, "invalid UTF-8 at byte " + std::to_string(i));
        // The shift leaves just the payload bits of the lead byte. For E2 82 AC the length is 3
        // and the mask 0x0F, giving 2; the two following bytes make it 0x82 and then 0x20AC.
        char32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80)
                return fail(error, "invalid UTF-8 at byte " + std::to_string(i));
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        // Indexed by length: the smallest code that needs that many bytes. C0 80 decodes to 0,
        // below 0x80, and is refused as overlong.
        static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return fail(error, "invalid UTF-8 at byte " + std::to_string(i));
        out.push_back(code);
        i += length;
    }
    return true;
}

// Cannot fail, unlike the UTF-8 path: an unpaired surrogate becomes the replacement character and
// an odd last byte is ignored.
void decodeUtf16(std::span<const uint8_t> bytes, bool bigEndian, std::u32string& out) {
    auto unit = [&](size_t i) -> char32_t {
        return bigEndian ? (bytes[i] << 8 | bytes[i + 1]) : (bytes[i + 1] << 8 | bytes[i]);
    };
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        char32_t code = unit(i);
        if (code >= 0xD800 && code <= 0xDBFF && i + 3 < bytes.size()) {
            const char32_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                // The extra step of 2 skips the low half, which would otherwise be read again as
                // unpaired.
                out.push_back(0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        out.push_back(code >= 0xD800 && code <= 0xDFFF ? kReplacement : code);
    }
}

// Byte-order marks are tested first and cut off; the guess from zero bytes comes next, and UTF-8
// is what remains.
bool decode(std::span<const uint8_t> bytes, std::u32string& out, std::string* error) {
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        decodeUtf16(bytes.subspan(2), false, out);
        return true;
    }
    if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
        decodeUtf16(bytes.subspan(2), true, out);
        return true;
    }
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
        return decodeUtf8(bytes.subspan(3), out, error);
    // Text tables start with ASCII (a quote, a comment, a blank); a zero byte beside it
    // means UTF-16 written without a mark.
    if (bytes.size() >= 2 && bytes.size() % 2 == 0 && (bytes[0] == 0) != (bytes[1] == 0)) {
        // A quote is 00 22 in big-endian and 22 00 in little-endian order, so a zero first byte
        // tells which order applies.
        decodeUtf16(bytes, bytes[0] == 0, out);
        return true;
    }
    return decodeUtf8(bytes, out, error);
}

// Expects a valid code point and checks nothing itself; the decoders and readEscape have already
// replaced or refused surrogates and larger values. 0xE9 becomes C3 A9.
void appendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

int hexDigit(char32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

bool isBareWordCharacter(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
}

// Holds a reference to the text, which must outlive the parser. Methods returning bool have
// already set the error through problem() when they return false, so callers just pass the false
// on.
class Parser {
  public:
    Parser(const std::u32string& text, std::string* error) : text_(text), error_(error) {}

    // Blanks are skipped before each token, which lets comments stand between any two of them. On
    // failure `table` keeps the entries read so far; TVOStringsFile::parse throws them away.
    bool parse(TVOStringsFile::Table& table) {
        for (;;) {
            if (!skipBlanks()) return false;
            // The end of the text is accepted only here, between entries; after a key it leads to
            // an error.
            if (atEnd()) return true;
            std::string key;
            if (!readString(key)) return false;
            if (!skipBlanks()) return false;
            std::string value;
            if (peek() == '=') {
                ++position_;
                if (!skipBlanks()) return false;
                if (!readString(value)) return false;
                if (!skipBlanks()) return false;
            } else {
                value = key;
            }
            if (peek() != ';') return problem("expected ';'");
            ++position_;
            table.insert_or_assign(std::move(key), std::move(value));
        }
    }

  private:
    bool atEnd() const { return position_ >= text_.size(); }
    // Gives 0 at the end, which matches no quote, '=', ';' or bare word character, so the token
    // tests need no end check of their own.
    char32_t peek() const { return atEnd() ? 0 : text_[position_]; }

    // The line is counted from the start only when an error occurs. It is the line of the current
    // position: for an unclosed comment that is where the comment begins, for an unclosed string
    // the end of the text.
    bool problem(const std::string& what) {
        size_t line = 1;
        for (size_t i = 0; i < position_ && i < text_.size(); ++i)
            if (text_[i] == '\n') ++line;
        return fail(error_, "line " + std::to_string(line) + ": " + what);
    }

    bool skipBlanks() {
        while (!atEnd()) {
            const char32_t c = peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' ||
                c == 0xFEFF) {
                ++position_;
            } else if (c == '/' && position_ + 1 < text_.size() && text_[position_ + 1] == '*') {
                const size_t end = text_.find(U"*/", position_ + 2);
                if (end == std::u32string::npos) return problem("unterminated comment");
                position_ = end + 2;
            } else if (c == '/' && position_ + 1 < text_.size() && text_[position_ + 1] == '/') {
                while (!atEnd() && peek() != '\n') ++position_;
            } else {
                break;
            }
        }
        return true;
    }

    bool readString(std::string& out) {
        if (peek() == '"') return readQuoted(out);
        if (!isBareWordCharacter(peek())) return problem("expected a string");
        while (!atEnd() && isBareWordCharacter(peek())) appendUtf8(out, text_[position_++]);
        return true;
    }

    bool readQuoted(std::string& out) {
        ++position_;  // the opening quote
        while (!atEnd()) {
            char32_t c = text_[position_++];
            if (c == '"') return true;
            if (c == '\\') {
                // A backslash as the last character leaves nothing for readEscape to read, which
                // relies on this check.
                if (atEnd()) break;
                c = readEscape();
            }
            appendUtf8(out, c);
        }
        return problem("unterminated string");
    }

    // After a backslash.
    char32_t readEscape() {
        const char32_t c = text_[position_++];
        switch (c) {
            case 'a':
                return '\a';
            case 'b':
                return '\b';
            case 'f':
                return '\f';
            case 'n':
                return '\n';
            case 'r':
                return '\r';
            case 't':
                return '\t';
            case 'v':
                return '\v';
            case 'U':
            case 'u': {
                const char32_t unit = readHexUnit();
                if (unit >= 0xD800 && unit <= 0xDBFF && position_ + 1 < text_.size() &&
                    text_[position_] == '\\' &&
                    (text_[position_ + 1] == 'U' || text_[position_ + 1] == 'u')) {
                    // A high surrogate needs a second escape for its low half. When that one turns
                    // out to be something else, the position goes back so it is read again as a
                    // character of its own.
                    const size_t saved = position_;
                    position_ += 2;
                    const char32_t low = readHexUnit();
                    if (low >= 0xDC00 && low <= 0xDFFF)
                        return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    position_ = saved;
                }
                return unit >= 0xD800 && unit <= 0xDFFF ? kReplacement : unit;
            }
            default:
                if (c >= '0' && c <= '7') {
                    char32_t code = c - '0';
                    // Takes at most two more octal digits: \101 is 1, then 8, then 65, the letter
                    // A, and a digit after it is ordinary text.
                    for (int k = 0; k < 2 && !atEnd() && peek() >= '0' && peek() <= '7'; ++k)
                        code = code * 8 + (text_[position_++] - '0');
                    return code == 0 ? kReplacement : code;
                }
                return c;  // \" \\ \' and anything else stand for themselves
        }
    }

    // Up to four hexadecimal digits.
    char32_t readHexUnit() {
        char32_t code = 0;
        for (int k = 0; k < 4 && !atEnd() && hexDigit(peek()) >= 0; ++k)
            code = code * 16 + static_cast<char32_t>(hexDigit(text_[position_++]));
        // Also the outcome when no hexadecimal digit follows, since the code then stays 0.
        return code == 0 ? kReplacement : code;
    }

    const std::u32string& text_;
    std::string* error_;
    size_t position_ = 0;
};

}  // namespace

std::optional<TVOStringsFile::Table> TVOStringsFile::parse(std::span<const uint8_t> bytes,
                                                           std::string* error) {
    // Checked here as well as in read(), because callers may pass bytes that never came through
    // readFile.
    if (bytes.size() > kMaxFileSize) {
        fail(error, "table too large");
        return std::nullopt;
    }
    std::u32string text;
    if (!decode(bytes, text, error)) return std::nullopt;
    Table table;
    if (!Parser(text, error).parse(table)) return std::nullopt;
    return table;
}

std::optional<TVOStringsFile::Table> TVOStringsFile::read(const std::string& path,
                                                          std::string* error) {
    platform::FileBytes file = platform::readFile(path, kMaxFileSize);
    if (!file.ok()) {
        fail(error, platform::errorText(file.error));
        return std::nullopt;
    }
    return parse(file.bytes, error);
}
