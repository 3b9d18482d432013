// A folder made fresh under $TMPDIR (or /tmp) and removed with all it holds, read-only
// modes included.
#pragma once

#include <filesystem>
#include <string_view>

namespace testsupport::filetransfer {

class TemporaryFolder {
  public:
    explicit TemporaryFolder(std::string_view prefix = "filetransfer");
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Removes `path` and everything below it, making directories writable first.
void removeTree(const std::filesystem::path& path);

}  // namespace testsupport::filetransfer
