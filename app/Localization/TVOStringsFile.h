// Reads Apple's ".strings" tables: `"key" = "value";` entries (quoted or bare words, a bare
// `"key";` meaning the key itself), /* */ and // comments, the backslash escapes of
// old-style property lists (\n, \t, \", \\, \U20AC with surrogate pairs, \101 octal …), in
// UTF-8 or UTF-16 (byte-order mark, or zero bytes that give UTF-16 away).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

class TVOStringsFile {
  public:
    using Table = std::map<std::string, std::string, std::less<>>;

    // Largest table read; translations are small.
    static constexpr size_t kMaxFileSize = 4u << 20;

    // The table, or nothing with `error` saying where and what is wrong. A later entry
    // replaces an earlier one with the same key.
    static std::optional<Table> parse(std::span<const uint8_t> bytes, std::string* error = nullptr);
    // Reads and parses `path`; nothing when it is missing, too big or malformed.
    static std::optional<Table> read(const std::string& path, std::string* error = nullptr);
};
