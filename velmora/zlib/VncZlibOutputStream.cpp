/*
 * Compresses appended bytes through one deflate state into a fixed 64 KiB window, which is emptied
 * into a growing vector whenever it fills. A sync flush or the finish pushes out what zlib still
 * holds, adds the window's used part and hands the vector over. Each operation leaves room in the
 * window for the next deflate call.
 */
#include "velmora/zlib/VncZlibOutputStream.h"

#include <algorithm>
#include <climits>
#include <utility>

namespace velmora {

std::unique_ptr<VncZlibOutputStream> VncZlibOutputStream::create() {
    std::unique_ptr<VncZlibOutputStream> stream(new VncZlibOutputStream);
    if (deflateInit(&stream->stream_, kCompressionLevel) != Z_OK) return nullptr;
    stream->stream_.next_out = stream->outBuffer_.data();
    stream->stream_.avail_out = kWindowSize;
    // Set only after deflateInit succeeded, so the destructor never ends a state that was not set
    // up.
    stream->ready_ = true;
    return stream;
}

VncZlibOutputStream::~VncZlibOutputStream() {
    // deflateEnd runs once per stream: fail() has already called it when error_ is set, and
    // finishing clears ready_.
    if (ready_ && !error_) deflateEnd(&stream_);
}

void VncZlibOutputStream::fail() {
    error_ = true;
    deflateEnd(&stream_);
}

void VncZlibOutputStream::handleFullBufferCondition() {
    if (stream_.avail_out != 0) return;
    completedData_.insert(completedData_.end(), outBuffer_.begin(), outBuffer_.end());
    stream_.next_out = outBuffer_.data();
    stream_.avail_out = kWindowSize;
}

// Moves the used part of the window to the collected data and frees the whole window.
void VncZlibOutputStream::takeWindow() {
    size_t used = kWindowSize - stream_.avail_out;
    completedData_.insert(completedData_.end(), outBuffer_.begin(), outBuffer_.begin() + used);
    stream_.next_out = outBuffer_.data();
    stream_.avail_out = kWindowSize;
}

void VncZlibOutputStream::appendBytes(std::span<const uint8_t> bytes) {
    if (!isReady()) return;
    while (!bytes.empty()) {
        size_t piece = std::min<size_t>(bytes.size(), UINT_MAX);
        stream_.next_in = const_cast<Bytef*>(bytes.data());
        stream_.avail_in = static_cast<uInt>(piece);
        while (stream_.avail_in > 0) {
            // Z_BUF_ERROR only means no progress was possible, so it does not fail the stream.
            if (deflate(&stream_, Z_NO_FLUSH) == Z_STREAM_ERROR) return fail();
            handleFullBufferCondition();
        }
        bytes = bytes.subspan(piece);
    }
}

void VncZlibOutputStream::appendUint32Big(uint32_t value) {
    const uint8_t bytes[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8),
                              uint8_t(value)};
    appendBytes(bytes);
}

std::optional<std::vector<uint8_t>> VncZlibOutputStream::syncFlushAndGetData() {
    if (!isReady()) return std::nullopt;
    stream_.avail_in = 0;
    for (;;) {
        handleFullBufferCondition();
        // No input is left here, so this only drains zlib; a window filled to the last byte means
        // another round after emptying it.
        if (deflate(&stream_, Z_SYNC_FLUSH) == Z_STREAM_ERROR) {
            fail();
            return std::nullopt;
        }
        // A full window may hold more flush output behind it.
        if (stream_.avail_out != 0) break;
    }
    takeWindow();
    // Leaves the collected data empty, so the next flush returns only newer bytes.
    return std::exchange(completedData_, {});
}

std::optional<std::vector<uint8_t>> VncZlibOutputStream::finishAndGetData() {
    if (!isReady()) return std::nullopt;
    stream_.avail_in = 0;
    int status = Z_OK;
    do {
        status = deflate(&stream_, Z_FINISH);
        if (status != Z_OK && status != Z_STREAM_END) {
            fail();
            return std::nullopt;
        }
        // Z_OK means the window filled before the end was written; at Z_STREAM_END takeWindow()
        // collects the rest, full or not.
        if (status != Z_STREAM_END) handleFullBufferCondition();
    } while (status != Z_STREAM_END);
    takeWindow();
    deflateEnd(&stream_);
    ready_ = false;
    return std::exchange(completedData_, {});
}

}  // namespace velmora
