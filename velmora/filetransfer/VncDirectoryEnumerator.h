// Walks a local folder tree in pre-order (a folder before what it holds), never following a
// symbolic link; stands in for the file manager's directory enumerator. A sub-folder that
// cannot be read is still returned, with its error, and the walk goes on.
#pragma once

#include <dirent.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora {

class VncDirectoryEnumerator {
  public:
    struct Item {
        std::string path;
        int error = 0;  // errno when the item is a folder that could not be opened
    };

    // The items below `root` (not `root` itself).
    explicit VncDirectoryEnumerator(std::string root);
    ~VncDirectoryEnumerator();
    VncDirectoryEnumerator(const VncDirectoryEnumerator&) = delete;
    VncDirectoryEnumerator& operator=(const VncDirectoryEnumerator&) = delete;

    // Nothing at the end. When `root` itself cannot be opened, the first call answers it
    // with its error.
    std::optional<Item> next();

  private:
    struct Level {
        DIR* dir;
        std::string path;
    };
    bool started_ = false;
    std::string root_;
    std::vector<Level> stack_;
};

}  // namespace velmora
