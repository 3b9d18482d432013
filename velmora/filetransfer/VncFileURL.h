// A file URL ("file:///Users/alice/a%20b.txt"): what the drag-out list names, what a drag-in
// offers, and how remote paths are handed to the download requests. Only the path matters;
// the host part must be empty or "localhost".
#pragma once

#include <optional>
#include <string>

namespace velmora {

class VncFileURL {
  public:
    VncFileURL() = default;

    // An absolute path as a URL; no check of the path.
    static VncFileURL fileURLWithPath(std::string path);
    // Nothing when `text` is not a file URL with an absolute path, or decodes to a path
    // holding a NUL.
    static std::optional<VncFileURL> URLWithString(const std::string& text);

    const std::string& path() const { return path_; }
    // "file://" and the path, with every byte outside the path's allowed characters
    // percent-encoded.
    std::string absoluteString() const;
    // The last component of the path ("" for "/").
    std::string lastPathComponent() const;

    friend bool operator==(const VncFileURL&, const VncFileURL&) = default;
    friend auto operator<=>(const VncFileURL&, const VncFileURL&) = default;

  private:
    explicit VncFileURL(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

}  // namespace velmora
