// What the uploader knows of one upload: its local top-level item, the walk of its tree, the
// file whose data is going out, and the peer's last progress. Changed only under the
// uploader's lock; the walk's iterator is taken out while a thread walks it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velmora/filetransfer/VncDirectoryEnumerator.h"

namespace velmora {

class VncFileUploaderStream {
  public:
    bool finished = false;
    std::string localTopLevelURL;
    std::unique_ptr<VncDirectoryEnumerator> enumerator;
    std::vector<std::string> uploadedFileURLs;
    std::string uploadingFile;
    double progress = 0.0;
    // What the upload announced.
    uint64_t announcedBytes = 0;
};

}  // namespace velmora
