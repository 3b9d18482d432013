// The tree the file-transfer tests move both ways: an empty file, files of 65,536, 100,000
// and 1 MiB (seeded random) bytes, nested folders, relative and absolute links, a link to a
// folder, a name with ":", Finder information on a file and a folder, modes 0600, 0644,
// 0755, 0444 and 0700, and fixed modification times.
#pragma once

#include <filesystem>
#include <string_view>

namespace testsupport::filetransfer {

// Writes the tree as `parent`/`name` and answers that path.
std::filesystem::path writeFixtureTree(const std::filesystem::path& parent,
                                       std::string_view name = "fixture");

}  // namespace testsupport::filetransfer
