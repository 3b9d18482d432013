// The remote computer's own shortcuts, from a screen's "hotKeys" setting: identifier texts
// ("32", "33", "64", "79", "81") to key sequences, and "hotcorners", from the four corner
// names to dictionaries with a "modifiers" array. The setting comes from documents and the
// cloud service, so it is checked here: an entry of the wrong shape counts as absent.
#pragma once

#include "platform/values/Value.h"

class TVORemoteHotKeys {
  public:
    // Deepest nesting of arrays accepted inside one key sequence.
    static constexpr int kMaxSequenceDepth = 8;
    // Most elements accepted in one key sequence, nested ones included.
    static constexpr size_t kMaxSequenceElements = 256;

    // The well-formed part of `mapping`: key sequences (arrays of strings, numbers and such
    // arrays) under identifier texts, and the corners of "hotcorners" whose entry is a
    // dictionary with an array of strings under "modifiers". Anything else yields an empty
    // dictionary.
    static platform::Dictionary validatedMapping(const platform::Value& mapping);
    static bool isKeySequence(const platform::Value& value);
};
