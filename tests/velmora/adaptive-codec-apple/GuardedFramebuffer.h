// A zeroed 32-bit frame buffer whose last byte abuts an inaccessible page, so a write or read
// past its end faults at once. The bytes before it, up to the page below (also inaccessible),
// hold a known pattern that leadingBytesIntact() checks.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace adaptive_tests {

class GuardedFramebuffer {
  public:
    GuardedFramebuffer(uint32_t width, uint32_t height) : width_(width), height_(height) {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        bytes_ = size_t(width) * height * 4;
        dataLength_ = (bytes_ + page - 1) / page * page;
        if (dataLength_ == 0) dataLength_ = page;
        mappedLength_ = dataLength_ + 2 * page;
        void* base = mmap(nullptr, mappedLength_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) throw std::runtime_error("mmap failed");
        base_ = static_cast<uint8_t*>(base);
        data_ = base_ + page;
        if (mprotect(data_, dataLength_, PROT_READ | PROT_WRITE) != 0) {
            munmap(base_, mappedLength_);
            throw std::runtime_error("mprotect failed");
        }
        std::memset(data_, kPattern, dataLength_ - bytes_);
        pixels_ = reinterpret_cast<uint32_t*>(data_ + (dataLength_ - bytes_));
    }
    ~GuardedFramebuffer() { munmap(base_, mappedLength_); }
    GuardedFramebuffer(const GuardedFramebuffer&) = delete;
    GuardedFramebuffer& operator=(const GuardedFramebuffer&) = delete;

    uint32_t* pixels() const { return pixels_; }
    uint8_t* bytes() const { return reinterpret_cast<uint8_t*>(pixels_); }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }

    bool leadingBytesIntact() const {
        for (size_t i = 0; i < dataLength_ - bytes_; ++i) {
            if (data_[i] != kPattern) return false;
        }
        return true;
    }

  private:
    static constexpr uint8_t kPattern = 0xA5;
    uint32_t width_, height_;
    size_t bytes_ = 0, dataLength_ = 0, mappedLength_ = 0;
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
    uint32_t* pixels_ = nullptr;
};

}  // namespace adaptive_tests
