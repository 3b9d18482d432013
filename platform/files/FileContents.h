// Stands in for NSData's file reading and atomic writing.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/FileResult.h"

namespace platform {

struct FileBytes {
    std::vector<uint8_t> bytes;
    int error = 0;  // errno; EFBIG when the file holds more than the cap

    bool ok() const { return error == 0; }
};

// Replaces `path` with `bytes` so that readers and a crash see either the old or the new
// contents, never a mix: writes a uniquely named temporary file in the same folder, syncs
// it, renames it over the target and syncs the folder. `mode` is applied as open(2) would
// (the umask applies). On any failure before the rename the target is untouched and the
// temporary file removed. A failure to sync the folder after the rename is still reported:
// the new contents are in place but may not survive a crash. A symbolic link at `path` is
// replaced by the file, not followed.
FileResult writeFileAtomically(const std::string& path, std::span<const uint8_t> bytes,
                               mode_t mode = 0644);
FileResult writeFileAtomically(const std::string& path, std::string_view text, mode_t mode = 0644);

// Removes what writeFileAtomically(path, …) leaves behind when its process dies in the
// middle: the temporary files of `path`'s own name pattern in its folder, and of those only
// the ones no live writer holds. Anything else in the folder stays. Answers how many went.
size_t removeStaleTemporaryFiles(const std::string& path);

// The whole file, or EFBIG when it holds more than `maxBytes` (then no bytes are kept).
FileBytes readFile(const std::string& path, size_t maxBytes);

}  // namespace platform
