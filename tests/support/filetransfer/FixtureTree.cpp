/*
 * Builds a small folder tree on disk with fixed contents, modes, links and Finder information, for
 * use as transfer input. Contents and metadata are written first and timestamps last, because
 * creating entries or writing data would change times already set. Failures to set times or Finder
 * information throw.
 */
#include "tests/support/filetransfer/FixtureTree.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/filetransfer/LocalAttributes.h"

namespace testsupport::filetransfer {

namespace {

void writeFile(const std::filesystem::path& path, const std::string& data, mode_t mode) {
    // The temporary stream closes at the end of this statement, so the data is on file before a
    // read-only mode such as 0444 is applied.
    std::ofstream(path, std::ios::binary) << data;
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

// The standard fixes mt19937's output for a given seed, so the same size and seed give the same
// bytes on every run.
std::string randomBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(random());
    return data;
}

void setTime(const std::filesystem::path& path, time_t seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // Stamps a link itself; following it would change the target, which for absolute-link lies
    // outside the tree.
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("writeFixtureTree: cannot set times of " + path.string());
}

}  // namespace

std::filesystem::path writeFixtureTree(const std::filesystem::path& parent, std::string_view name) {
    namespace fs = std::filesystem;
    fs::path root = parent / name;
    fs::create_directories(root / "nested" / "deeper" / "deepest");
    fs::create_directory(root / "private");

    writeFile(root / "empty.txt", "", 0644);
    // With the default chunkSize of 65536 this is exactly one piece; odd-100k.bin gives 65536 +
    // 34464, and random-1m.bin 16 full pieces.
    writeFile(root / "exact-64k.bin", randomBytes(65536, 1), 0644);
    writeFile(root / "odd-100k.bin", randomBytes(100000, 2), 0600);
    writeFile(root / "random-1m.bin", randomBytes(1 << 20, 3), 0644);
    writeFile(root / "name:with:colons.txt", "colons\n", 0644);
    writeFile(root / "nested" / "sibling.txt", "read only\n", 0444);
    writeFile(root / "nested" / "tool.sh", "#!/bin/sh\necho tool\n", 0755);
    writeFile(root / "nested" / "deeper" / "deepest" / "leaf.txt", "leaf\n", 0644);
    writeFile(root / "private" / "secret.txt", "secret\n", 0600);
    // Throws if the link already exists, so each call needs a fresh parent or name.
    fs::create_symlink("nested/sibling.txt", root / "relative-link");
    fs::create_symlink("/etc/hostname", root / "absolute-link");
    fs::create_symlink("nested/deeper", root / "folder-link");

    std::array<uint8_t, 32> fileInfo{'T', 'E', 'X', 'T', 't', 't', 'x', 't', 0x01, 0x00};
    std::array<uint8_t, 32> folderInfo{};
    folderInfo[8] = 0x40;  // a folder flag
    if (!writeFinderInfo(root / "name:with:colons.txt", fileInfo).empty() ||
        !writeFinderInfo(root / "nested", folderInfo).empty())
        throw std::runtime_error("writeFixtureTree: cannot write Finder information");

    // Deepest first, so setting a folder's time is not undone by its contents.
    time_t time = 1000000000;  // 2001-09-09
    std::vector<fs::path> all;
    for (const auto& entry : fs::recursive_directory_iterator(root)) all.push_back(entry.path());
    std::sort(all.begin(), all.end(), [](const fs::path& a, const fs::path& b) {
        return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
    });
    // The first entry gets 1000086407, and each later one 86407 seconds more, so no two share a
    // time.
    for (const auto& path : all) setTime(path, time += 86400 + 7);
    fs::permissions(root / "private", fs::perms(0700));
    setTime(root, time + 86400);
    return root;
}

}  // namespace testsupport::filetransfer
