/*
 * Turns a foreground and a background colour into finished escape sequences, so their bytes are
 * ready before a record is written. The factory stores each colour's 8-bit components, has one
 * helper build its sequence for the process-wide colour mode, then picks the reset sequence of the
 * same mode. The mode is baked into the result, so it must be settled first: a profile made
 * earlier keeps the sequences of the mode it saw.
 */
#include "logging/TLTTYLoggerColorProfile.h"

#include <cstdio>
#include <cstring>

#include "logging/TLTTYLogger.h"

namespace logging {

namespace {

constexpr char kEscape[] = "\x1b[";

// Clamps before the cast so that out-of-range input cannot wrap: 0.5 scales to 127.5 and gives
// 127, 1.2 scales to 306 and gives 255, and a negative value gives 0.
uint8_t component(double value) {
    double scaled = value * 255;
    if (scaled <= 0) return 0;
    if (scaled >= 255) return 255;
    return static_cast<uint8_t>(scaled);  // truncated toward zero
}

// One colour's sequence; false when the palette code cannot be had.
bool buildSequence(const TLColor& color, bool foreground, uint64_t& index,
                   std::optional<std::string>& raw, char (&code)[24], uint64_t& length) {
    uint8_t r = component(color.red()), g = component(color.green()), b = component(color.blue());
    switch (TLTTYLogger::colorMode()) {
        case TLTTYLogger::ColorMode::TerminalPalette: {
            index = TLTTYLogger::codeIndexForColor(color);
            const auto& table =
                foreground ? TLTTYLogger::foregroundCodes() : TLTTYLogger::backgroundCodes();
            // An empty table fails here whatever the index, since even 0 >= 0 holds; make() then
            // returns no profile at all.
            if (index >= table.size()) return false;
            raw = table[index];
            std::string sequence = std::string(kEscape) + *raw;
            if (sequence.size() >= sizeof code) return false;
            std::memcpy(code, sequence.c_str(), sequence.size() + 1);
            length = sequence.size();
            return true;
        }
        case TLTTYLogger::ColorMode::RGBEscape: {
            // The longest result is the 2-character prefix, "fg" and "255,255,255;", so 2 + 2 + 12
            // = 16 characters, which fits with its terminating zero.
            int written = std::snprintf(code, sizeof code, "%s%s%u,%u,%u;", kEscape,
                                        foreground ? "fg" : "bg", r, g, b);
            length = written < 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(written), 23);
            return true;
        }
        // Counts as success with an empty code of length 0, so profiles can still be made while
        // colours are off.
        case TLTTYLogger::ColorMode::None:
            return true;
    }
    return true;
}

}  // namespace

std::shared_ptr<const TLTTYLoggerColorProfile> TLTTYLoggerColorProfile::make(
    const std::optional<TLColor>& foregroundColor, const std::optional<TLColor>& backgroundColor,
    uint64_t flag, int64_t context) {
    auto profile = std::make_shared<TLTTYLoggerColorProfile>();
    profile->mask = flag;
    profile->context = context;
    if (foregroundColor) {
        profile->fg_r = component(foregroundColor->red());
        profile->fg_g = component(foregroundColor->green());
        profile->fg_b = component(foregroundColor->blue());
        if (!buildSequence(*foregroundColor, true, profile->fgCodeIndex, profile->fgCodeRaw,
                           profile->fgCode, profile->fgCodeLen))
            return nullptr;
    }
    if (backgroundColor) {
        profile->bg_r = component(backgroundColor->red());
        profile->bg_g = component(backgroundColor->green());
        profile->bg_b = component(backgroundColor->blue());
        if (!buildSequence(*backgroundColor, false, profile->bgCodeIndex, profile->bgCodeRaw,
                           profile->bgCode, profile->bgCodeLen))
            return nullptr;
    }
    switch (TLTTYLogger::colorMode()) {
        case TLTTYLogger::ColorMode::TerminalPalette:
            // The copy takes in the terminating zero, hence 5 bytes, while the length counts only
            // the 4 to be written.
            std::memcpy(profile->resetCode, "\x1b[0m", 5);
            profile->resetCodeLen = 4;
            break;
        case TLTTYLogger::ColorMode::RGBEscape:
            std::memcpy(profile->resetCode, "\x1b[;", 4);
            profile->resetCodeLen = 3;
            break;
        case TLTTYLogger::ColorMode::None:
            break;
    }
    return profile;
}

std::string TLTTYLoggerColorProfile::description() const {
    char text[256];
    // The raw codes are set only in palette mode, so the other modes print "(null)" even for a
    // profile with colours.
    std::snprintf(text, sizeof text,
                  "<TLTTYLoggerColorProfile: %p mask:%i ctxt:%ld fg:%u,%u,%u bg:%u,%u,%u "
                  "fgCode:%s bgCode:%s>",
                  static_cast<const void*>(this), static_cast<int>(mask),
                  static_cast<long>(context), fg_r, fg_g, fg_b, bg_r, bg_g, bg_b,
                  fgCodeRaw ? fgCodeRaw->c_str() : "(null)",
                  bgCodeRaw ? bgCodeRaw->c_str() : "(null)");
    return text;
}

}  // namespace logging
