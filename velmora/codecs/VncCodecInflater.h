// Inflation of one rectangle's zlib piece for the codecs of the zlib encodings.
//
// The compressed bytes are inflated where they lie in the reader's ring, as they arrive (no
// copy, and a length from the network never decides an allocation); a wait is for
// kChunkSize bytes at most, and through an encoder the bytes come in chunks of that size.
// Every compressed byte goes through inflate, also those that follow the rectangle's last
// pixel (the end of the last deflate block and the sync-flush marker): dropping them would
// leave the persistent stream in the middle of that marker, and the next rectangle would
// fail. Output goes only where the target offers room; output beyond it fails the
// rectangle, so no piece can inflate to more than its rectangle can hold.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace velmora {

class VncReader;
class VncZlibInputStream;

// Where a rectangle's inflated bytes go.
class VncInflateTarget {
  public:
    virtual ~VncInflateTarget() = default;
    // Room for the next output bytes; empty when the rectangle is complete.
    virtual std::span<uint8_t> room() = 0;
    // `count` bytes were written at the start of the last room. False stops the inflation
    // with failure (the target found the data wrong).
    virtual bool produced(uint64_t count) = 0;
    // Whether the output so far is a whole rectangle once the input has ended. Targets of
    // an open length answer true.
    virtual bool complete() { return room().empty(); }
};

// Collects inflated bytes in a staging area of about `stagingSize` bytes (one row at least)
// and hands them on whole rows at a time, so a rectangle never needs a buffer of its own.
class VncInflateRowStaging : public VncInflateTarget {
  public:
    using RowHandler = std::function<bool(const uint8_t* rows, uint32_t firstRow, uint32_t count)>;

    // `staging` is the caller's, kept between rectangles; it grows as needed. A handler
    // answering false stops the inflation with failure.
    VncInflateRowStaging(std::vector<uint8_t>& staging, uint64_t stagingSize, uint64_t rowBytes,
                         uint32_t rows, const RowHandler& handler);

    std::span<uint8_t> room() override;
    bool produced(uint64_t count) override;
    bool complete() override { return delivered_ == rows_; }

  private:
    const uint64_t rowBytes_;
    const uint32_t rows_;
    const RowHandler& handler_;
    uint8_t* staging_ = nullptr;
    uint64_t capacity_ = 0;
    uint64_t filled_ = 0;
    uint32_t delivered_ = 0;
};

class VncCodecInflater {
  public:
    static constexpr uint64_t kChunkSize = 16384;

    enum class Status {
        complete,       // every byte consumed, the target full
        readFailed,     // the reader could not deliver the compressed bytes
        inflateFailed,  // zlib found the data corrupt, or the target refused it
        excessOutput,   // the piece inflates to more than the target holds
        shortOutput,    // the piece ended before the target was full
    };

    // Reads `compressedLength` bytes from `reader` and inflates them through `stream` into
    // `target`, which must be complete at the end.
    static Status inflate(VncReader& reader, VncZlibInputStream& stream, uint64_t compressedLength,
                          VncInflateTarget& target);
    // The same over bytes already in memory.
    static Status inflate(std::span<const uint8_t> compressed, VncZlibInputStream& stream,
                          VncInflateTarget& target);

    // The steps of the above, for callers that read their chunks themselves: feed each
    // chunk in order, then finish once the last was fed.
    static Status feed(std::span<const uint8_t> chunk, VncZlibInputStream& stream,
                       VncInflateTarget& target);
    // Lets zlib hand out what it still holds, then checks that the target is complete and
    // that nothing more would come out.
    static Status finish(VncZlibInputStream& stream, VncInflateTarget& target);

    static const char* describe(Status status);
};

}  // namespace velmora
