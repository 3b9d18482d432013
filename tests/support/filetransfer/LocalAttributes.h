// Attributes of local items as the file-transfer messages carry them: 1904-based times, the
// 16-bit mode, and Finder information kept in the "user.com.apple.FinderInfo" attribute.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/filetransfer/FileTransferMessages.h"

namespace testsupport::filetransfer {

constexpr const char* kFinderInfoAttribute = "user.com.apple.FinderInfo";

// The item itself, links not followed; creation from the birth time when the file system
// keeps one, else 0. Throws when the item cannot be read.
Attributes readAttributes(const std::filesystem::path& path);
// 32 zero bytes when the item has no Finder information (or is a link that cannot carry it).
std::array<uint8_t, 32> readFinderInfo(const std::filesystem::path& path);
// Sets Finder information (removes it for 32 zero bytes); answers the failure, or empty.
std::string writeFinderInfo(const std::filesystem::path& path,
                            const std::array<uint8_t, 32>& finderInfo);
// Modification and access times, the mode's permission bits (not on links) and Finder
// information; creation cannot be set on Linux. Answers the first failure, or empty.
std::string applyAttributes(const std::filesystem::path& path, const Attributes& attributes,
                            bool isLink);

}  // namespace testsupport::filetransfer
