// The spill file of a received pasteboard: an append-only temporary file that is sealed and
// then mapped for reading, so large contents are handed out as ranges of a mapping instead
// of copies in memory. The file has no name (it disappears when closed) and lives in the
// temporary folder ($TMPDIR or /tmp).
//
// One writer; once sealed, the mapping may be read from any thread. Data handed out keeps
// the file and its mapping alive.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "velmora/clipboard/VncPasteboardData.h"

namespace velmora {

class VncTempFile : public std::enable_shared_from_this<VncTempFile> {
  public:
    // Null when no temporary file can be made.
    static std::shared_ptr<VncTempFile> create();
    ~VncTempFile();
    VncTempFile(const VncTempFile&) = delete;
    VncTempFile& operator=(const VncTempFile&) = delete;

    // Appends; false when the write fails (a full disk), and then nothing counts as written.
    // Only before mapForReading().
    bool writeBytes(const void* bytes, size_t length);
    // Seals the file and maps it read-only; false when the system refuses the mapping. An
    // empty file has an empty mapping. Only once.
    bool mapForReading();
    // All bytes written, without copying. Only after a successful mapForReading().
    VncPasteboardData mappedData();
    // Bytes [location, location + length) of the file; the range must lie inside it.
    VncPasteboardData mappedDataForRange(uint64_t location, uint64_t length);
    uint64_t size() const { return file_size_; }
    bool sealed() const { return sealed_; }
    // Releases the mapping; data handed out earlier keeps the file, not the mapping, so only
    // call this when none is held.
    void unmap();

  private:
    VncTempFile() = default;

    int file_ = -1;
    const uint8_t* mapped_ = nullptr;
    uint64_t file_size_ = 0;
    uint64_t mapped_size_ = 0;
    bool sealed_ = false;
    int32_t pagesize_ = 4096;
};

}  // namespace velmora
