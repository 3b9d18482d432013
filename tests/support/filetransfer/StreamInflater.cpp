/*
 * Inflates one zlib stream that arrives in pieces. The zlib state and the end mark last across
 * calls, so pieces must be given in stream order, while the cap counts afresh for each call.
 * Output passes through a 16 KiB buffer and is appended only once it is known to fit.
 */
#include "tests/support/filetransfer/StreamInflater.h"

#include <stdexcept>

namespace testsupport::filetransfer {

StreamInflater::StreamInflater() {
    if (inflateInit(&stream_) != Z_OK)
        throw std::runtime_error("StreamInflater: inflateInit failed");
}

StreamInflater::~StreamInflater() {
    inflateEnd(&stream_);
}

bool StreamInflater::inflate(const Bytes& compressed, Bytes& out, size_t cap,
                             std::string& failure) {
    stream_.next_in = const_cast<Bytef*>(compressed.data());
    stream_.avail_in = static_cast<uInt>(compressed.size());
    size_t produced = 0;
    uint8_t buffer[16384];
    while (stream_.avail_in > 0) {
        // Set by this call or an earlier one. A finished stream takes no more input, so leftover
        // bytes are reported rather than ignored.
        if (ended_) {
            failure = std::to_string(stream_.avail_in) + " bytes after the end of the zlib stream";
            return false;
        }
        stream_.next_out = buffer;
        stream_.avail_out = sizeof buffer;
        int status = ::inflate(&stream_, Z_SYNC_FLUSH);
        size_t got = sizeof buffer - stream_.avail_out;
        // Z_BUF_ERROR only means that zlib could not go on; with some output it is harmless,
        // without any it would loop here for ever.
        if (status != Z_OK && status != Z_STREAM_END && !(status == Z_BUF_ERROR && got > 0)) {
            failure = std::string("zlib error: ") + (stream_.msg ? stream_.msg : "no progress");
            return false;
        }
        produced += got;
        // Checked before appending, so `out` never grows by more than `cap`. With a cap of 20,000,
        // the first 16,384 bytes are appended and a second full buffer makes 32,768 and fails.
        // Those last bytes are lost, so the stream cannot be continued.
        if (produced > cap) {
            failure = "inflates to more than " + std::to_string(cap) + " bytes";
            return false;
        }
        out.insert(out.end(), buffer, buffer + got);
        if (status == Z_STREAM_END) ended_ = true;
    }
    // Output still held back inside zlib.
    for (;;) {
        stream_.next_out = buffer;
        stream_.avail_out = sizeof buffer;
        int status = ::inflate(&stream_, Z_SYNC_FLUSH);
        size_t got = sizeof buffer - stream_.avail_out;
        if (got == 0) break;
        produced += got;
        if (produced > cap) {
            failure = "inflates to more than " + std::to_string(cap) + " bytes";
            return false;
        }
        out.insert(out.end(), buffer, buffer + got);
        if (status == Z_STREAM_END) ended_ = true;
    }
    return true;
}

}  // namespace testsupport::filetransfer
