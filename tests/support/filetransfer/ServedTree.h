// What a fake server sends for one download: the items in the order they go out (a
// directory before its contents, depth first), each with the description as sent and the
// bytes sent as its data. Built from a real local folder, or by hand for hostile cases
// (names, sizes and framing that no real tree has).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "tests/support/filetransfer/FileTransferMessages.h"

namespace testsupport::filetransfer {

struct ServedItem {
    Description description;  // `size` is what is announced
    Bytes data;               // what is sent as the file's data; may differ from the size
    // When set, these bytes go out after the description instead of data messages (raw
    // framing for hostile cases); called with the transfer's sequence number.
    std::function<Bytes(uint32_t sequence)> raw;
};

class ServedTree {
  public:
    // `root` itself is the top-level item (folder, file or link), at nesting level 0; a
    // folder's entries follow it sorted by name. Modes, times and Finder information are
    // read from the items (links not followed).
    static ServedTree fromFolder(const std::filesystem::path& root);

    // Builders; the attributes are those of `attributes()` unless given.
    ServedTree& directory(std::string_view wireName, uint16_t nesting, uint16_t mode = 040755);
    ServedTree& file(std::string_view wireName, uint16_t nesting, Bytes data,
                     uint16_t mode = 0100644);
    ServedTree& link(std::string_view wireName, uint16_t nesting, std::string_view target);
    ServedTree& add(ServedItem item);

    // Counts and totals of the items: links count as files; the total is the announced file
    // sizes, plus the links' target lengths when `linkTargetBytes` is set.
    Summary summary(bool linkTargetBytes = false) const;

    std::vector<ServedItem> items;
    // Sent instead of the computed summary.
    std::optional<Summary> summaryOverride;

    // Times of hand-built items: 2020-01-02 03:04:05 UTC.
    static Attributes attributes(uint16_t mode);
};

}  // namespace testsupport::filetransfer
