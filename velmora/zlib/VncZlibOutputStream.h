// A persistent deflate stream (level 9) that collects its output: append any number of
// pieces, take everything compressed so far at a sync-flush point, and finally finish the
// stream. The first zlib error, or finishing, makes the stream refuse all further work.
// One owner at a time; no locking.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace velmora {

class VncZlibOutputStream {
  public:
    static constexpr size_t kWindowSize = 65536;
    static constexpr int kCompressionLevel = 9;

    // Null when zlib cannot set the stream up.
    static std::unique_ptr<VncZlibOutputStream> create();
    ~VncZlibOutputStream();
    VncZlibOutputStream(const VncZlibOutputStream&) = delete;
    VncZlibOutputStream& operator=(const VncZlibOutputStream&) = delete;

    // Ignored after an error or once finished.
    void appendBytes(std::span<const uint8_t> bytes);
    // The value as 4 bytes, most significant first.
    void appendUint32Big(uint32_t value);
    // Everything compressed so far, ending at a sync-flush point; the stream goes on.
    // Nothing after an error or once finished.
    std::optional<std::vector<uint8_t>> syncFlushAndGetData();
    // The rest of the stream, finished; the stream then takes no more.
    std::optional<std::vector<uint8_t>> finishAndGetData();

    bool isReady() const { return ready_ && !error_; }
    bool hasError() const { return error_; }

  private:
    VncZlibOutputStream() = default;
    void handleFullBufferCondition();
    void takeWindow();
    void fail();

    z_stream stream_{};
    std::vector<uint8_t> completedData_;
    std::vector<uint8_t> outBuffer_ = std::vector<uint8_t>(kWindowSize);
    bool error_ = false;
    bool ready_ = false;
};

}  // namespace velmora
