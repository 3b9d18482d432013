// The stores' property-list files. A file that exists but does not hold the expected
// property list is moved aside to "<file>.corrupt" (".corrupt.2", … when taken) and kept,
// so the next save cannot destroy what it held; a file that cannot be read at all
// (permissions, I/O) is left alone and reported as unreadable. Writes are atomic; reads and
// writes first clear away what a save killed mid-write left behind.
#pragma once

#include <span>
#include <string>

#include "platform/values/Value.h"

class TVOStoreFiles {
  public:
    enum class ReadStatus { Missing, Read, MovedAside, Unreadable };
    struct ReadResult {
        ReadStatus status = ReadStatus::Missing;
        platform::Value value;  // when Read: a value of the expected type
    };

    // Reads `path`, expecting a root of `rootType`.
    static ReadResult readPropertyList(const std::string& path, platform::Value::Type rootType);
    // Writes `value` as an XML property list, atomically, creating the folder first.
    // Failures are logged.
    static bool writePropertyList(const std::string& path, const platform::Value& value);
    // Removes the temporary files of `path` that a save cut short by a crash left in its
    // folder (only those: nothing else there is touched).
    static void removeLeftovers(const std::string& path);
    // Moves `path` to the first free "<path>.corrupt[.N]"; never replaces a file.
    static bool moveAside(const std::string& path);
    // Writes `bytes` to the first free "<path>.corrupt[.N]" unless a copy holds them already
    // (the file at `path` stays).
    static bool keepCopy(const std::string& path, std::span<const uint8_t> bytes);
    // Creates the folder and its parents; true when it exists afterwards.
    static bool createFolder(const std::string& path);
};
