/*
 * Walks two directory trees side by side and gathers a text line for each mismatch. compareTrees
 * starts the recursive compare at the roots with an empty relative path. Each call settles
 * existence and kind first and returns early if either fails, then checks targets, contents and
 * the chosen attributes before descending. The differences vector is passed down by reference, so
 * a directory's own lines precede those of its children, which come in name order.
 */
#include "tests/support/filetransfer/TreeComparison.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>

#include "tests/support/filetransfer/LocalAttributes.h"

namespace testsupport::filetransfer {

namespace {

std::string kind(mode_t mode) {
    return S_ISDIR(mode) ? "directory" : S_ISLNK(mode) ? "link" : S_ISREG(mode) ? "file" : "other";
}

// The leading 0 is added by hand, so 0644 prints as "0644" and no bits at all print as "00".
std::string octal(unsigned value) {
    char s[16];
    snprintf(s, sizeof s, "0%o", value);
    return s;
}

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void compare(const std::filesystem::path& a, const std::filesystem::path& b,
             const std::string& relative, const TreeComparisonOptions& options,
             std::vector<std::string>& differences) {
    std::string name = relative.empty() ? "." : relative;
    struct stat sa, sb;
    if (::lstat(a.c_str(), &sa) != 0) {
        differences.push_back(name + ": missing from the expected tree");
        return;
    }
    if (::lstat(b.c_str(), &sb) != 0) {
        differences.push_back(name + ": missing");
        return;
    }
    // Stops here because every later check looks at the kind of `a` alone and relies on `b` having
    // the same one.
    if ((sa.st_mode & S_IFMT) != (sb.st_mode & S_IFMT)) {
        differences.push_back(name + ": " + kind(sb.st_mode) + ", expected " + kind(sa.st_mode));
        return;
    }
    bool link = S_ISLNK(sa.st_mode);
    if (link && std::filesystem::read_symlink(a) != std::filesystem::read_symlink(b)) {
        differences.push_back(name + ": link to " + std::filesystem::read_symlink(b).string() +
                              ", expected " + std::filesystem::read_symlink(a).string());
    }
    if (S_ISREG(sa.st_mode)) {
        // Sizes come from the lstat results, so files of different length are reported without
        // reading either of them.
        if (sa.st_size != sb.st_size) {
            differences.push_back(name + ": " + std::to_string(sb.st_size) + " bytes, expected " +
                                  std::to_string(sa.st_size));
        } else if (contents(a) != contents(b)) {
            differences.push_back(name + ": contents differ");
        }
    }
    if (options.modes && !link && (sa.st_mode & 07777) != (sb.st_mode & 07777)) {
        differences.push_back(name + ": mode " + octal(sb.st_mode & 07777) + ", expected " +
                              octal(sa.st_mode & 07777));
    }
    if (options.modificationTimes && !link && sa.st_mtim.tv_sec != sb.st_mtim.tv_sec) {
        differences.push_back(name + ": modified at " + std::to_string(sb.st_mtim.tv_sec) +
                              ", expected " + std::to_string(sa.st_mtim.tv_sec));
    }
    if (options.finderInfo && readFinderInfo(a) != readFinderInfo(b))
        differences.push_back(name + ": Finder information differs");
    if (S_ISDIR(sa.st_mode)) {
        // The union of both listings lets the recursion find extras as well as gaps: with x, y
        // expected and y, z present, x is reported as "missing" and z as "missing from the
        // expected tree". The set also visits y once and fixes the order.
        std::set<std::string> names;
        for (const auto& p : {a, b})
            for (const auto& entry : std::filesystem::directory_iterator(p))
                names.insert(entry.path().filename().string());
        for (const auto& child : names)
            compare(a / child, b / child, relative.empty() ? child : relative + "/" + child,
                    options, differences);
    }
}

}  // namespace

std::vector<std::string> compareTrees(const std::filesystem::path& expected,
                                      const std::filesystem::path& actual,
                                      const TreeComparisonOptions& options) {
    std::vector<std::string> differences;
    compare(expected, actual, "", options, differences);
    return differences;
}

}  // namespace testsupport::filetransfer
