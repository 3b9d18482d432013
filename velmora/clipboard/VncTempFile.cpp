/*
 * Stores bytes in a nameless file and later hands them out as ranges of one read-only mapping.
 * create() comes first, then writeBytes() until mapForReading() seals the file, and only then the
 * mappedData calls. file_size_ ties these steps together: it places the next write, sizes the
 * mapping and bounds the ranges.
 */
#include "velmora/clipboard/VncTempFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/files/StandardPaths.h"

namespace velmora {

namespace {

// An anonymous file in `folder`: O_TMPFILE where the file system has it, else a named file
// removed at once.
int openAnonymousFile(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string path = folder + "/VncPasteboard.XXXXXX";
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(path.c_str());
    return fd;
}

}  // namespace

std::shared_ptr<VncTempFile> VncTempFile::create() {
    // The constructor is private, which rules out make_shared; the shared_ptr has to exist because
    // mappedDataForRange() calls shared_from_this().
    std::shared_ptr<VncTempFile> file(new VncTempFile);
    long pagesize = ::sysconf(_SC_PAGESIZE);
    if (pagesize > 0) file->pagesize_ = static_cast<int32_t>(pagesize);
    file->file_ = openAnonymousFile(platform::temporaryDirectory());
    if (file->file_ < 0) return nullptr;
    return file;
}

VncTempFile::~VncTempFile() {
    unmap();
    if (file_ >= 0) ::close(file_);
}

bool VncTempFile::writeBytes(const void* bytes, size_t length) {
    PLATFORM_ASSERT(!sealed_, "VncTempFile: !sealed");
    const auto* at = static_cast<const uint8_t*>(bytes);
    size_t left = length;
    while (left > 0) {
        // file_size_ moves only once everything is written, so the offset adds the progress so
        // far: with 100 bytes stored, 50 to append and 20 taken, the next piece goes to 120. After
        // a failure the next call starts at the old end again.
        ssize_t n = ::pwrite(file_, at, left, static_cast<off_t>(file_size_ + (length - left)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        left -= static_cast<size_t>(n);
    }
    file_size_ += length;
    return true;
}

bool VncTempFile::mapForReading() {
    PLATFORM_ASSERT(!sealed_, "VncTempFile: !sealed");
    sealed_ = true;
    // mmap refuses a length of zero, so an empty file stays unmapped, which mappedDataForRange()
    // accepts.
    if (file_size_ == 0) return true;
    if (file_size_ > SIZE_MAX - uint64_t(pagesize_)) return false;
    // Rounds up to whole pages: 5000 bytes with 4096-byte pages map 8192.
    const uint64_t rounded = (file_size_ + pagesize_ - 1) / pagesize_ * pagesize_;
    void* mapping = ::mmap(nullptr, rounded, PROT_READ, MAP_SHARED, file_, 0);
    if (mapping == MAP_FAILED) return false;
    mapped_ = static_cast<const uint8_t*>(mapping);
    mapped_size_ = rounded;
    return true;
}

VncPasteboardData VncTempFile::mappedData() {
    return mappedDataForRange(0, file_size_);
}

VncPasteboardData VncTempFile::mappedDataForRange(uint64_t location, uint64_t length) {
    PLATFORM_ASSERT(sealed_ && (mapped_ || file_size_ == 0), "VncTempFile: sealed && mapped");
    PLATFORM_ASSERT(location <= file_size_ && length <= file_size_ - location,
                    "VncTempFile: location + length <= file_size");
    if (length == 0) return {};
    return VncPasteboardData(shared_from_this(), {mapped_ + location, size_t(length)});
}

void VncTempFile::unmap() {
    if (!mapped_) return;
    ::munmap(const_cast<uint8_t*>(mapped_), mapped_size_);
    mapped_ = nullptr;
    mapped_size_ = 0;
}

}  // namespace velmora
