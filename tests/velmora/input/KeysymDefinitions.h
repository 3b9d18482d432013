// The X keysym of a character, read from the X keysym definitions themselves
// (/usr/include/X11/keysymdef.h): the first keysym whose comment names the character's code
// point exactly (not the parenthesised approximations), else the Unicode keysym
// 0x01000000 + code point.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace inputtest {

inline constexpr char kKeysymDefinitions[] = "/usr/include/X11/keysymdef.h";

class KeysymDefinitions {
  public:
    // Lines such as "#define XK_adiaeresis 0x00e4  /* U+00E4 LATIN SMALL LETTER … */".
    KeysymDefinitions() {
        std::ifstream header(kKeysymDefinitions);
        std::string line;
        while (std::getline(header, line)) {
            if (line.rfind("#define XK_", 0) != 0) continue;
            const size_t value = line.find(" 0x");
            const size_t comment = line.find("/* U+");
            if (value == std::string::npos || comment == std::string::npos) continue;
            byCodePoint_.emplace(std::stoul(line.substr(comment + 5), nullptr, 16),
                                 std::stoul(line.substr(value + 1), nullptr, 16));
        }
    }
    bool loaded() const { return byCodePoint_.size() > 1000; }
    uint32_t keysym(char32_t codePoint) const {
        auto found = byCodePoint_.find(codePoint);
        return found != byCodePoint_.end() ? found->second : 0x01000000 + codePoint;
    }

  private:
    std::map<char32_t, uint32_t> byCodePoint_;
};

// The characters of UTF-8 `text`, each with its code point.
inline std::vector<std::pair<std::string, char32_t>> utf8Characters(const std::string& text) {
    std::vector<std::pair<std::string, char32_t>> out;
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t length = lead < 0x80 ? 1 : lead >> 5 == 6 ? 2 : lead >> 4 == 14 ? 3 : 4;
        char32_t c = length == 1 ? lead : lead & (0x3F >> (length - 1));
        for (size_t k = 1; k < length; ++k) c = c << 6 | (text[i + k] & 0x3F);
        out.emplace_back(text.substr(i, length), c);
        i += length;
    }
    return out;
}

// What each locale's keyboard types beyond printable ASCII, written out here on their own
// so the tables are checked against something they were not made from.
struct LocaleCharacters {
    const char* locale;
    const char* characters;
};
inline constexpr LocaleCharacters kLocaleCharacters[] = {
    {"en_US", "£€©®°±µ¶·×÷"},
    {"de_DE", "äöüÄÖÜß§°´²³µ€„“”‚‘’»«–—…"},
    {"fr_FR", "àâæçéèêëîïôœùûüÿÀÂÆÇÉÈÊËÎÏÔŒÙÛÜŸ€£¤§°²µ¨«»"},
    {"es_ES", "áéíóúüñÁÉÍÓÚÜÑ¡¿ºª·¬€çÇ"},
    {"it_IT", "àèéìòùÀÈÉÌÒÙ°§£çÇ€"},
    {"pt_PT", "áàâãçéêíóôõúÁÀÂÃÇÉÊÍÓÔÕÚºª«»€"},
    {"pt_BR", "áàâãçéêíóôõúÁÀÂÃÇÉÊÍÓÔÕÚ"},
    {"nl_NL", "äëïöüáéíóúàèçñ€ĳĲ"},
    {"sv_SE", "åäöÅÄÖé€§½¤£"},
    {"da_DK", "æøåÆØÅ€§½£"},
    {"nb_NO", "æøåÆØÅ€§£"},
    {"no_NO", "æøåÆØÅ€"},
    {"fi_FI", "åäöÅÄÖšžŠŽ€"},
    {"pl_PL", "ąćęłńóśźżĄĆĘŁŃÓŚŹŻ€"},
    {"cs_CZ", "áčďéěíňóřšťúůýžÁČĎÉĚÍŇÓŘŠŤÚŮÝŽ§°"},
    {"hu_HU", "áéíóöőúüűÁÉÍÓÖŐÚÜŰ€§×÷"},
    {"tr_TR", "çğıöşüÇĞİÖŞÜâî€₺"},
    {"ru_RU", "абвгдеёжзийклмнопрстуфхцчшщъыьэюяАБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ№"},
    {"ja_JP",
     "¥。「」、・ヲァィゥェォャュョッーアイウエオカキクケコサシスセソタチツテトナニヌネノ"
     "ハヒフヘホマミムメモヤユヨラリルレロワン゛゜"},
};

// Printable ASCII, which every locale types.
inline std::string printableAscii() {
    std::string text;
    for (char c = 0x20; c < 0x7F; ++c) text += c;
    return text;
}

}  // namespace inputtest
