// A folder the downloader writes into, held by its descriptor. Everything inside is made
// relative to that descriptor with one plain name at a time, never following a symbolic
// link and never replacing what exists, so names and links from the server cannot lead a
// write outside the folder.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "velmora/filetransfer/VncFileTransferAttributes.h"

namespace velmora {

class VncDownloadDirectory {
  public:
    // Longest name of one item (bytes).
    static constexpr size_t kMaxNameLength = 255;

    // The user's folder at `path` (a link to a folder is fine here). Nothing with `error`
    // set when it cannot be opened as a folder.
    static std::shared_ptr<VncDownloadDirectory> open(const std::string& path, int& error);
    ~VncDownloadDirectory();
    VncDownloadDirectory(const VncDownloadDirectory&) = delete;
    VncDownloadDirectory& operator=(const VncDownloadDirectory&) = delete;

    // A name the downloader may create: not empty, not "." or "..", no "/" or NUL, at most
    // 255 bytes.
    static bool isAcceptableName(const std::string& name);

    const std::string& path() const { return path_; }
    int descriptor() const { return fd_; }

    // A new folder `name` (mode 0700 until its attributes are applied), opened.
    std::shared_ptr<VncDownloadDirectory> makeDirectory(const std::string& name, int& error);
    // A new file for writing (mode 0600 until its attributes are applied): its descriptor,
    // or −1 with `error` set.
    int createFile(const std::string& name, int& error);
    // 0 or errno.
    int makeSymbolicLink(const std::string& name, const std::string& target);
    // Moves `name` to `toName` in `to`: never replacing anything unless `replace`, in which
    // case an existing item trades places with it (and is left here under `name`). 0 or errno.
    int moveItem(const std::string& name, VncDownloadDirectory& to, const std::string& toName,
                 bool replace);
    // Removes `name` and, for a folder, everything in it, never following links. 0 or the
    // first errno met.
    int removeItem(const std::string& name);
    // The modification time of the link `name` itself.
    int setLinkModificationTime(const std::string& name, uint32_t since1904);

    // Applies received attributes to the open item `fd`: its Finder information (32 zero
    // bytes remove it), then its modification time and mode (masked to 07777, set-user-ID
    // and set-group-ID cleared). Linux cannot set a creation date: that is skipped. Answers
    // 0 or the errno of the first failure among times and mode, else of the Finder
    // information.
    static int applyAttributes(int fd, const VncFileTransferAttributes& attributes);
    static int writeFinderInfo(int fd, std::span<const uint8_t, 32> finderInfo);
    // The mode a received mode is applied as.
    static uint32_t safeMode(uint16_t mode);

  private:
    VncDownloadDirectory(int fd, std::string path);
    int fd_;
    std::string path_;
};

}  // namespace velmora
