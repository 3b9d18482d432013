// Compares two local trees item by item: kinds, names, file contents, link targets, and
// (as chosen) permission bits, modification times in whole seconds and Finder information.
// Creation times are never compared: Linux cannot set them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport::filetransfer {

struct TreeComparisonOptions {
    bool modes = true;              // permission bits 07777 (not on links)
    bool modificationTimes = true;  // not on links
    bool finderInfo = true;
};

// One line per difference, with the path relative to the roots; empty when equal. The
// roots themselves are compared too (their names are not).
std::vector<std::string> compareTrees(const std::filesystem::path& expected,
                                      const std::filesystem::path& actual,
                                      const TreeComparisonOptions& options = {});

}  // namespace testsupport::filetransfer
