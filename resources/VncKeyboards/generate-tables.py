#!/usr/bin/env python3
"""Writes the keyboard tables of this folder from the X keysym definitions.

    resources/VncKeyboards/generate-tables.py [/usr/include/X11/keysymdef.h]

A table maps a character (or a key name such as "KP_5") to what must be pressed to type it
on the remote computer: a keysym (number), a character that is looked up again (string), or
a key sequence (array of those; an inner array is pressed and released before the next
element). Tables are layered from general to specific: en_US, shared, numpad, base_<platform>,
<language>, <ll_CC>, <ll_CC>_<platform>, where the platform is "mac" for Apple's server and
"win" for every other server.

- "win": servers that take keysyms as characters (X servers, Windows servers) get each
  character's own keysym and choose the modifiers themselves.
- "mac": Apple's server takes keysyms as key positions of a US keyboard, so base_mac spells
  characters as Shift/Option combinations and dead-key strokes of the US Mac layout, and a
  <ll_CC>_mac table moves characters to the positions of that country's Mac layout.

A character's keysym is the first keysym that keysymdef.h gives for its code point (exact
mappings only, not the parenthesised approximate ones); without one, the Unicode keysym
0x01000000 + code point.
"""
import os
import plistlib
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

SHIFT = 0xFFE1  # Shift_L
OPTION = 0xFFE9  # Alt_L: Option on Apple's server


def read_keysyms(path):
    by_char = {}
    pattern = re.compile(r"^#define XK_\w+\s+0x([0-9a-fA-F]+)\s*/\* U\+([0-9A-Fa-f]{4,6}) ")
    with open(path, encoding="latin-1") as header:
        for line in header:
            match = pattern.match(line)
            if match:
                by_char.setdefault(chr(int(match.group(2), 16)), int(match.group(1), 16))
    return by_char


KEYSYMS = {}


def keysym(char):
    if char in KEYSYMS:
        return KEYSYMS[char]
    return 0x01000000 + ord(char)


def characters(text):
    return {c: keysym(c) for c in text if not c.isspace() or c == " "}


def printable_ascii():
    return "".join(chr(c) for c in range(0x20, 0x7F))


def latin1_supplement():
    return "".join(chr(c) for c in range(0xA0, 0x100) if c != 0xAD)


# Control characters as the host hands them over for the keys that make them.
CONTROL = {
    "\r": 0xFF0D,  # Return
    "\n": 0xFF0D,
    "\t": 0xFF09,  # Tab
    "\u0019": [SHIFT, 0xFF09],  # back tab
    "\u0008": 0xFF08,  # BackSpace
    "\u007f": 0xFF08,  # the Mac's delete key is a backspace
    "\u001b": 0xFF1B,  # Escape
    "\u0003": 0xFF8D,  # the Mac's enter key
}

# Function-key characters of macOS key events (the private-use block from U+F700).
FUNCTION_KEYS = {
    0xF700: 0xFF52, 0xF701: 0xFF54, 0xF702: 0xFF51, 0xF703: 0xFF53,  # arrows
    0xF727: 0xFF63,  # Insert
    0xF728: 0xFFFF,  # Delete (forward)
    0xF729: 0xFF50, 0xF72A: 0xFF58, 0xF72B: 0xFF57,  # Home, Begin, End
    0xF72C: 0xFF55, 0xF72D: 0xFF56,  # Page_Up, Page_Down
    0xF72E: 0xFF61, 0xF72F: 0xFF14, 0xF730: 0xFF13,  # Print, Scroll_Lock, Pause
    0xF731: 0xFF15, 0xF732: 0xFF6B,  # Sys_Req, Break
    0xF735: 0xFF67, 0xF738: 0xFF61, 0xF739: 0xFF0B,  # Menu, Print, Clear
    0xF741: 0xFF60, 0xF742: 0xFF62, 0xF743: 0xFF65, 0xF744: 0xFF66,  # Select … Redo
    0xF745: 0xFF68, 0xF746: 0xFF6A, 0xF747: 0xFF7E,  # Find, Help, Mode_switch
}
FUNCTION_KEYS.update({0xF704 + n: 0xFFBE + n for n in range(35)})  # F1-F35

# Typographic characters that most layouts reach somehow.
COMMON = "€–—‘’‚“”„…•†‡‰‹›™−"

NUMPAD = {"KP_%d" % n: 0xFFB0 + n for n in range(10)}
NUMPAD.update({
    "KP_Decimal": 0xFFAE, "KP_Separator": 0xFFAC, "KP_Add": 0xFFAB, "KP_Subtract": 0xFFAD,
    "KP_Multiply": 0xFFAA, "KP_Divide": 0xFFAF, "KP_Enter": 0xFF8D, "KP_Equal": 0xFFBD,
    "Num_Lock": 0xFF7F,
})

# The characters each language's keyboards type beyond plain ASCII.
LANGUAGES = {
    "de": "äöüÄÖÜßẞ§°´^²³µ€„“”‚‘’»«›‹–—…·×÷¹¼½¬¢¥©®±",
    "fr": "àâæçéèêëîïôœùûüÿÀÂÆÇÉÈÊËÎÏÔŒÙÛÜŸ€£¤§°²µ¨«»’–—…",
    "es": "áéíóúüñÁÉÍÓÚÜÑ¡¿ºª·¬€çÇ´¨",
    "it": "àèéìòùÀÈÉÌÒÙ°§£çÇ€«»",
    "pt": "áàâãçéêíóôõúÁÀÂÃÇÉÊÍÓÔÕÚºª«»€§£´¨",
    "nl": "äëïöüáéíóúàèìòùâêîôûçñÄËÏÖÜÁÉÍÓÚ€ĳĲ",
    "sv": "åäöÅÄÖéÉüÜ€§½¤£µ´¨",
    "da": "æøåÆØÅ€§½£µ¤´¨",
    "no": "æøåÆØÅ€§£µ¤´¨",
    "nb": "æøåÆØÅ€§£µ¤´¨",
    "fi": "åäöÅÄÖšžŠŽ€§½",
    "pl": "ąćęłńóśźżĄĆĘŁŃÓŚŹŻ€",
    "cs": "áčďéěíňóřšťúůýžÁČĎÉĚÍŇÓŘŠŤÚŮÝŽ€§°´ˇ¨",
    "hu": "áéíóöőúüűÁÉÍÓÖŐÚÜŰ€§ß×÷łŁ",
    "tr": "çğıöşüÇĞİÖŞÜâÂîÎûÛ€₺",
    "ru": "абвгдеёжзийклмнопрстуфхцчшщъыьэюяАБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ№",
    "ja": "¥。「」、・ヲァィゥェォャュョッーアイウエオカキクケコサシスセソタチツテトナニヌネノ"
          "ハヒフヘホマミムメモヤユヨラリルレロワン゛゜",
}

# The US Mac layout, as Apple's server reads keysyms: the unshifted key for each shifted
# character, and the Option layer.
US_SHIFTED = dict(zip('~!@#$%^&*()_+{}|:"<>?', "`1234567890-=[]\\;',./"))
US_OPTION = dict(zip("¡™£¢∞§¶•ªº–≠œ∑®†¥øπ“‘«åß∂ƒ©˙∆˚¬…æΩ≈ç√∫µ≤≥÷",
                     "1234567890-=qwrtyop[]\\asdfghjkl;'zxcvbm,./"))
US_SHIFT_OPTION = dict(zip("⁄€‹›ﬁﬂ‡°·‚—±Œ„‰ˇÁØ∏”’»ÅÍÎÏ˝ÓÔÒÚÆ¸˛Ç◊ıÂ¯˘¿",
                           "1234567890-=qwrtyop[]\\asdfghjl;'zxcvbm,./"))
# Dead keys of the US Mac layout: Option + key, then the letter.
US_DEAD_KEYS = {
    "e": {"a": "á", "e": "é", "i": "í", "o": "ó", "u": "ú",
          "A": "Á", "E": "É", "I": "Í", "O": "Ó", "U": "Ú"},
    "`": {"a": "à", "e": "è", "i": "ì", "o": "ò", "u": "ù",
          "A": "À", "E": "È", "I": "Ì", "O": "Ò", "U": "Ù"},
    "i": {"a": "â", "e": "ê", "i": "î", "o": "ô", "u": "û",
          "A": "Â", "E": "Ê", "I": "Î", "O": "Ô", "U": "Û"},
    "u": {"a": "ä", "e": "ë", "i": "ï", "o": "ö", "u": "ü", "y": "ÿ",
          "A": "Ä", "E": "Ë", "I": "Ï", "O": "Ö", "U": "Ü", "Y": "Ÿ"},
    "n": {"a": "ã", "n": "ñ", "o": "õ", "A": "Ã", "N": "Ñ", "O": "Õ"},
}


def base_mac():
    table = {}
    for c in "ABCDEFGHIJKLMNOPQRSTUVWXYZ":
        table[c] = [SHIFT, c.lower()]
    for shifted, key in US_SHIFTED.items():
        table[shifted] = [SHIFT, ord(key)]
    for char, key in US_OPTION.items():
        table[char] = [OPTION, ord(key)]
    for char, key in US_SHIFT_OPTION.items():
        table[char] = [OPTION, SHIFT, ord(key)]
    for dead, letters in US_DEAD_KEYS.items():
        for letter, char in letters.items():
            table[char] = [[OPTION, ord(dead)], letter]
    table["\uf746"] = 0xFF6A  # Help
    return table


def de_DE_mac():
    table = {
        "z": ord("y"), "y": ord("z"),
        "ö": ord(";"), "ä": ord("'"), "ü": ord("["), "ß": ord("-"),
        "Ö": [SHIFT, "ö"], "Ä": [SHIFT, "ä"], "Ü": [SHIFT, "ü"],
        "+": ord("]"), "*": [SHIFT, ord("]")],
        "#": ord("\\"), "'": [SHIFT, ord("\\")],
        "-": ord("/"), "_": [SHIFT, ord("/")],
        ";": [SHIFT, ord(",")], ":": [SHIFT, ord(".")],
        "@": [OPTION, ord("l")], "€": [OPTION, ord("e")],
        "[": [OPTION, ord("5")], "]": [OPTION, ord("6")],
        "{": [OPTION, ord("8")], "}": [OPTION, ord("9")],
        "|": [OPTION, ord("7")], "\\": [OPTION, SHIFT, ord("7")],
        "~": [OPTION, ord("n")],
    }
    for shifted, digit in zip('"§&/()=?', "2367890-"):
        table[shifted] = [SHIFT, ord(digit)]
    return table


def write(name, table):
    # XML cannot carry control characters: a table with any is written binary.
    has_control = any(ord(c) < 0x20 or ord(c) == 0x7F for key in table for c in key)
    path = os.path.join(HERE, name + ".plist")
    with open(path, "wb") as out:
        plistlib.dump(table, out, fmt=plistlib.FMT_BINARY if has_control else plistlib.FMT_XML,
                      sort_keys=True)


def main():
    header = sys.argv[1] if len(sys.argv) > 1 else "/usr/include/X11/keysymdef.h"
    KEYSYMS.update(read_keysyms(header))
    # en_US is read twice for the locale en_US (first, and again as the locale's own table,
    # after base_<platform>): it holds only the keys that no platform table changes.
    en_us = dict(CONTROL)
    platform_keys = (0xF746, 0xF739)  # Help and Clear: base_mac and base_win differ
    en_us.update({chr(c): k for c, k in FUNCTION_KEYS.items() if c not in platform_keys})
    write("en_US", en_us)
    shared = characters(printable_ascii() + latin1_supplement() + COMMON)
    shared.update({chr(c): FUNCTION_KEYS[c] for c in platform_keys})
    write("shared", shared)
    write("numpad", NUMPAD)
    write("base_win", {"\uf746": 0xFF63, "\uf739": 0xFF7F})  # Help is Insert, Clear Num_Lock
    write("base_mac", base_mac())
    for language, text in LANGUAGES.items():
        # ASCII stays with en_US and the platform tables.
        write(language, characters(c for c in text if ord(c) > 0x7F))
    write("de_DE_mac", de_DE_mac())


if __name__ == "__main__":
    main()
