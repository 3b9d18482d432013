/*
 * Builds the ordered list of items a fake server sends, by walking a real folder or through
 * chained builder calls. Both ways end in add(), so list order is sending order, and a directory
 * has to be added before its contents. Each item keeps its description apart from its data, which
 * lets a caller alter the announced size afterwards. The summary is computed from the descriptions
 * at the time of the call and takes no account of summaryOverride.
 */
#include "tests/support/filetransfer/ServedTree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tests/support/filetransfer/LocalAttributes.h"

namespace testsupport::filetransfer {

namespace {

Bytes readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("ServedTree: cannot read " + path.string());
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Adds `path` and then, for a directory, its entries one level deeper by recursion. Attributes are
// read without following links, so a link to a folder is added as a link and never entered.
void addItem(ServedTree& tree, const std::filesystem::path& path, uint16_t nesting) {
    Attributes a = readAttributes(path);
    std::string name = wireName(path.filename().string());
    if (S_ISLNK(a.mode)) {
        auto target = std::filesystem::read_symlink(path).string();
        tree.add({makeDescription(kItemSymbolicLink, name, nesting, a, 0, target), {}, {}});
    } else if (S_ISDIR(a.mode)) {
        tree.add({makeDescription(kItemDirectory, name, nesting, a), {}, {}});
        std::vector<std::filesystem::path> entries;
        for (const auto& entry : std::filesystem::directory_iterator(path))
            entries.push_back(entry.path());
        // directory_iterator gives no fixed order; sorting makes the sequence the same on every
        // run.
        std::sort(entries.begin(), entries.end());
        for (const auto& entry : entries) addItem(tree, entry, static_cast<uint16_t>(nesting + 1));
    } else if (S_ISREG(a.mode)) {
        Bytes data = readWholeFile(path);
        // The size is that of the bytes just read. Braced lists are evaluated left to right, so
        // data.size() is taken before the vector is moved away.
        tree.add({makeDescription(kItemFile, name, nesting, a, data.size()), std::move(data), {}});
    } else {
        // Sockets, pipes and devices have no item type here, so they stop the walk rather than
        // being left out unnoticed.
        throw std::runtime_error("ServedTree: neither file, folder nor link: " + path.string());
    }
}

}  // namespace

ServedTree ServedTree::fromFolder(const std::filesystem::path& root) {
    ServedTree tree;
    addItem(tree, root, 0);
    return tree;
}

Attributes ServedTree::attributes(uint16_t mode) {
    Attributes a;
    // One instant serves for all four times, so a test can compare any of them with a single known
    // value.
    uint32_t time = secondsSince1904(1577934245);
    a.creation = a.modification = a.statusChange = a.access = time;
    a.mode = mode;
    return a;
}

ServedTree& ServedTree::directory(std::string_view name, uint16_t nesting, uint16_t mode) {
    return add({makeDescription(kItemDirectory, name, nesting, attributes(mode)), {}, {}});
}

ServedTree& ServedTree::file(std::string_view name, uint16_t nesting, Bytes data, uint16_t mode) {
    // Taken before the move below empties `data`. Announced and sent sizes therefore agree until a
    // caller changes the description.
    uint64_t size = data.size();
    return add(
        {makeDescription(kItemFile, name, nesting, attributes(mode), size), std::move(data), {}});
}

ServedTree& ServedTree::link(std::string_view name, uint16_t nesting, std::string_view target) {
    return add({makeDescription(kItemSymbolicLink, name, nesting, attributes(0120777), 0, target),
                {},
                {}});
}

ServedTree& ServedTree::add(ServedItem item) {
    items.push_back(std::move(item));
    return *this;
}

// Uses announced sizes, not the data held: files announced as 1,000, 10 and 5 bytes in one folder
// give 1,015 bytes, 3 files and 1 directory, whatever is really sent.
Summary ServedTree::summary(bool linkTargetBytes) const {
    uint64_t bytes = 0;
    uint32_t files = 0, directories = 0;
    for (const auto& item : items) {
        const Description& d = item.description;
        if (d.type == kItemDirectory) {
            ++directories;
        } else {
            ++files;
            bytes += d.type == kItemFile ? d.size : linkTargetBytes ? d.linkTarget.size() : 0;
        }
    }
    return makeSummary(bytes, files, directories);
}

}  // namespace testsupport::filetransfer
