#include "velmora/zlib/VncZlibInputStream.h"

#include <algorithm>
#include <climits>
#include <new>

#include "velmora/render/VncRenderingDirectPath.h"

namespace velmora {

VncZlibInputStream::VncZlibInputStream() {
    valid_ = inflateInit(&zstrm_) == Z_OK;
}

VncZlibInputStream::~VncZlibInputStream() {
    if (valid_) inflateEnd(&zstrm_);
}

void VncZlibInputStream::setInput(std::span<const uint8_t> data) {
    zstrm_.next_in = nullptr;
    zstrm_.avail_in = 0;
    pendingInput_ = data;
}

int VncZlibInputStream::step(uint8_t* out, uint64_t outLength, uint64_t& produced,
                             uint64_t& consumed) {
    // zlib counts in 32 bits: feed larger input in pieces.
    if (zstrm_.avail_in == 0 && !pendingInput_.empty()) {
        size_t piece = std::min<size_t>(pendingInput_.size(), UINT_MAX);
        zstrm_.next_in = const_cast<Bytef*>(pendingInput_.data());
        zstrm_.avail_in = static_cast<uInt>(piece);
        pendingInput_ = pendingInput_.subspan(piece);
    }
    uInt room = static_cast<uInt>(std::min<uint64_t>(outLength, UINT_MAX));
    uInt inBefore = zstrm_.avail_in;
    zstrm_.next_out = out;
    zstrm_.avail_out = room;
    int result = ::inflate(&zstrm_, Z_SYNC_FLUSH);
    produced = room - zstrm_.avail_out;
    consumed = inBefore - zstrm_.avail_in;
    return result;
}

std::optional<std::vector<uint8_t>> VncZlibInputStream::inflate(std::span<const uint8_t> data,
                                                                uint64_t expectedLength,
                                                                uint64_t outputLimit) {
    if (!valid_) return std::nullopt;
    setInput(data);
    std::vector<uint8_t> result;
    try {
        int status = Z_OK;
        if (expectedLength > 0) {
            result.resize(std::min(expectedLength, outputLimit));
            uint64_t filled = 0;
            // The known-length path: usually one call fills the whole buffer.
            while (filled < result.size()) {
                uint64_t produced = 0, consumed = 0;
                status = step(result.data() + filled, result.size() - filled, produced, consumed);
                filled += produced;
                if (status != Z_OK || (inputUsedUp() && zstrm_.avail_out > 0)) break;
            }
            result.resize(filled);
            if (status == Z_STREAM_END) return result;
            if (status != Z_OK && status != Z_BUF_ERROR) return std::nullopt;
        }
        uint8_t scratch[kScratchSize];
        do {
            uint64_t produced = 0, consumed = 0;
            status = step(scratch, sizeof scratch, produced, consumed);
            if (result.size() + produced > outputLimit) return std::nullopt;
            result.insert(result.end(), scratch, scratch + produced);
        } while (status == Z_OK);
        if (status == Z_STREAM_END || status == Z_BUF_ERROR) return result;
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

bool VncZlibInputStream::inflateIntoSink(std::span<const uint8_t> data,
                                         const std::function<bool(std::span<const uint8_t>)>& sink,
                                         uint64_t outputLimit) {
    if (!valid_) return false;
    setInput(data);
    uint8_t scratch[kScratchSize];
    uint64_t total = 0;
    int status = Z_OK;
    do {
        uint64_t produced = 0, consumed = 0;
        status = step(scratch, sizeof scratch, produced, consumed);
        total += produced;
        if (total > outputLimit) return false;
        if (produced > 0 && !sink(std::span<const uint8_t>(scratch, produced))) return false;
    } while (status == Z_OK);
    return status == Z_STREAM_END || status == Z_BUF_ERROR;
}

bool VncZlibInputStream::inflate(std::span<const uint8_t> input, std::span<uint8_t> output,
                                 uint64_t& consumedInputBytes, uint64_t& wroteOutputBytes) {
    consumedInputBytes = 0;
    wroteOutputBytes = 0;
    if (!valid_) return false;
    setInput(input);
    while (wroteOutputBytes < output.size()) {
        uint64_t produced = 0, consumed = 0;
        int status = step(output.data() + wroteOutputBytes, output.size() - wroteOutputBytes,
                          produced, consumed);
        wroteOutputBytes += produced;
        consumedInputBytes += consumed;
        if (status == Z_STREAM_END) return true;
        if (status == Z_BUF_ERROR) return consumedInputBytes > 0 || wroteOutputBytes > 0;
        if (status != Z_OK) return false;
        // Input used up and zlib had room to flush everything it holds: done for now.
        if (inputUsedUp() && zstrm_.avail_out > 0) break;
    }
    return true;
}

uint64_t VncZlibInputStream::inflate(std::span<const uint8_t> data, VncRenderingDirectPath& path) {
    if (!valid_) return 0;
    setInput(data);
    uint64_t written = 0;
    std::span<uint8_t> row = path.nextScreenData();
    while (!row.empty()) {
        uint64_t produced = 0, consumed = 0;
        int status = step(row.data(), row.size(), produced, consumed);
        written += produced;
        row = row.subspan(produced);
        if (status != Z_OK) break;
        if (row.empty()) {
            row = path.nextScreenData();
        } else if (inputUsedUp() && zstrm_.avail_out > 0) {
            break;
        }
    }
    return written;
}

std::optional<std::vector<uint8_t>> VncZlibInputStream::inflateWithFreshStream(
    std::span<const uint8_t> data, uint64_t outputLimit) {
    VncZlibInputStream stream;
    return stream.inflate(data, 0, outputLimit);
}

}  // namespace velmora
