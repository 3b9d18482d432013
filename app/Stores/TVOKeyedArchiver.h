// Writes NSKeyedArchiver archives (binary property list: "$archiver", "$version", "$top" with
// "root", "$objects" with "$null" first) of plain values: strings, numbers, data, dates,
// arrays and dictionaries with text keys, so that Foundation and our reader both read them.
#pragma once

#include <optional>

#include "platform/values/Error.h"
#include "platform/values/Value.h"

class TVOKeyedArchiver {
  public:
    // Deepest nesting of arrays and dictionaries written.
    static constexpr size_t kMaxDepth = 64;

    // The archive of `root`; nothing (with `error`) for a null root, a UID or nesting
    // beyond kMaxDepth. Nulls inside containers are written as "$null".
    static std::optional<platform::Data> archivedDataWithRootObject(
        const platform::Value& root, platform::Error* error = nullptr);
};
