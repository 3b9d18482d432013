// A session reader over the fuzzer's bytes, without a transport thread: the bytes go into
// the reader's ring at once and the stream ends behind them, so a read past the end fails
// at once. Inputs longer than the ring are cut to it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>

#include "velmora/wire/VncReader.h"
#include "velmora/wire/VncStreams.h"

namespace fuzz {

class FuzzReader {
  public:
    explicit FuzzReader(std::span<const uint8_t> bytes)
        : stream_(std::make_shared<MemoryStream>(
              bytes.first(std::min<size_t>(bytes.size(), velmora::VncReader::kBufferSize)))),
          reader_(stream_) {
        reader_.signalDataAvailable();
        reader_.signalEndOfStream();
    }

    velmora::VncReader& reader() { return reader_; }

  private:
    class MemoryStream : public velmora::VncInputStream {
      public:
        explicit MemoryStream(std::span<const uint8_t> bytes) : bytes_(bytes) {}
        bool hasBytesAvailable() override { return !bytes_.empty(); }
        ssize_t read(uint8_t* buffer, size_t length) override {
            size_t n = std::min(length, bytes_.size());
            std::copy_n(bytes_.begin(), n, buffer);
            bytes_ = bytes_.subspan(n);
            return ssize_t(n);
        }

      private:
        std::span<const uint8_t> bytes_;
    };

    std::shared_ptr<MemoryStream> stream_;
    velmora::VncReader reader_;
};

}  // namespace fuzz
