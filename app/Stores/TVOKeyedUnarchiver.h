// Reads NSKeyedArchiver archives (binary or XML property lists) written by Foundation, by
// Python's plistlib or by TVOKeyedArchiver. The input is untrusted: only the plain value
// classes are decoded (NSArray, NSDictionary, NSString, NSData, NSDate, their mutable
// forms, and numbers), references are range-checked, cycles refused, and the nesting depth,
// the object count and the size the values expand to are capped.
#pragma once

#include <cstdint>
#include <span>

#include "platform/values/Error.h"
#include "platform/values/Value.h"

class TVOKeyedUnarchiver {
  public:
    static constexpr size_t kMaxArchiveSize = 16u << 20;
    static constexpr size_t kMaxObjects = 200000;
    static constexpr size_t kMaxDepth = 64;
    // Values after expanding shared references (a few references can stand for millions).
    static constexpr uint64_t kMaxExpandedValues = 1000000;

    // NSCocoaErrorDomain code for an archive that cannot be read.
    static constexpr int64_t kCorruptArchiveError = 4864;

    // The root object; null with `error` saying why when the archive cannot be read.
    static platform::Value unarchiveObjectWithData(std::span<const uint8_t> data,
                                                   platform::Error* error = nullptr);
};
