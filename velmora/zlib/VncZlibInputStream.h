// A persistent inflate stream. RFB's zlib encodings, Apple's pasteboard and file transfer
// send one long zlib stream in sync-flushed pieces, one piece per message: every call here
// inflates with Z_SYNC_FLUSH and the stream is never reset, so the dictionary of earlier
// pieces serves later ones. Input left over from one call is not kept for the next.
//
// Every operation is bounded on its output: by an explicit limit, or by the room the caller
// gives, so a small piece that inflates to gigabytes (a zlib bomb) fails instead of eating
// memory. One owner at a time; no locking.
//
// Two inflaters behind the one interface: zlib, the reference, and ISA-L's igzip, which is
// faster and gives the same bytes; igzip where the library was built with it, zlib
// otherwise. The zlib wrapper's header is checked here the way zlib checks it, so both
// refuse the same streams.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace velmora {

class VncRenderingDirectPath;

class VncZlibInputStream {
  public:
    // Output cap of the growing operations when the caller gives none.
    static constexpr uint64_t kDefaultOutputLimit = uint64_t(256) << 20;
    static constexpr size_t kScratchSize = 4096;

    enum class Inflater { zlib, isal };
    static bool hasIsal();
    // What new streams use: ISA-L when built in, unless VELMORA_INFLATER=zlib is set.
    static Inflater defaultInflater();

    explicit VncZlibInputStream(Inflater inflater = defaultInflater());
    ~VncZlibInputStream();
    Inflater inflater() const { return useIsal_ ? Inflater::isal : Inflater::zlib; }
    VncZlibInputStream(const VncZlibInputStream&) = delete;
    VncZlibInputStream& operator=(const VncZlibInputStream&) = delete;

    // False when zlib could not set the stream up; every operation then fails.
    bool isValid() const { return valid_; }

    // Inflates `data`. With an expected length the first attempt goes into one buffer of
    // that size; the result then grows as needed. Nothing on a zlib error, or when the
    // output would pass `outputLimit`. A piece that is only a sync-flush marker gives empty
    // data.
    std::optional<std::vector<uint8_t>> inflate(std::span<const uint8_t> data,
                                                uint64_t expectedLength = 0,
                                                uint64_t outputLimit = kDefaultOutputLimit);

    // Inflates `data` in pieces of at most kScratchSize bytes, handing each to `sink`, which
    // answers false to stop. False on a zlib error, a refusing sink, or more output than
    // `outputLimit`. For writing large data to a file without holding it in memory.
    bool inflateIntoSink(std::span<const uint8_t> data,
                         const std::function<bool(std::span<const uint8_t>)>& sink,
                         uint64_t outputLimit = kDefaultOutputLimit);

    // Inflates from `input` into `output` until one of them is used up or the zlib stream
    // ends, and says how much of each it used. False on a zlib error, or when no progress
    // was possible at all (no input left to fill the output's room).
    bool inflate(std::span<const uint8_t> input, std::span<uint8_t> output,
                 uint64_t& consumedInputBytes, uint64_t& wroteOutputBytes);

    // Inflates straight into the rows the direct path hands out, until the input is used
    // up, the rows run out, or zlib reports an error or the stream's end. Answers the bytes
    // written; the caller judges whether that is enough.
    uint64_t inflate(std::span<const uint8_t> data, VncRenderingDirectPath& path);

    // One complete piece of zlib data, through a fresh stream.
    static std::optional<std::vector<uint8_t>> inflateWithFreshStream(
        std::span<const uint8_t> data, uint64_t outputLimit = kDefaultOutputLimit);

  private:
    void setInput(std::span<const uint8_t> data);
    bool inputUsedUp() const { return zstrm_.avail_in == 0 && pendingInput_.empty(); }
    // One inflate call into `out`; `produced` and `consumed` say what it did. Answers
    // zlib's status codes whichever inflater runs.
    int step(uint8_t* out, uint64_t outLength, uint64_t& produced, uint64_t& consumed);
    // Past the wrapper's header: Z_OK unless the stream failed or ended; step() tells a
    // call that moved nothing.
    int zlibStep();
    int isalStep(uint8_t* out, uint64_t outLength);
    // Takes the wrapper's two bytes from the input and checks them; true once they are in
    // and good.
    bool takeHeader();
    void takeInput(uint8_t* into, int& have, int want);

    z_stream zstrm_{};  // the input position for both inflaters; zlib's state
    bool valid_ = false;
    std::span<const uint8_t> pendingInput_;
    bool useIsal_ = false;
    // The zlib wrapper around the deflate data. Its header is read here for both inflaters;
    // its trailer too where zlib inflates, which is given raw data so that the checksum is
    // taken by a faster routine than its own.
    struct Wrapper {
        uint8_t header[2] = {};
        int headerBytes = 0;  // with a preset dictionary's id
        bool headerChecked = false;
        uint8_t trailer[4] = {};
        int trailerBytes = 0;
        uint32_t adler = 1;         // of everything inflated
        bool deflateEnded = false;  // the last block is in; the trailer comes
        bool ended = false;         // and the trailer matched
        bool failed = false;        // a data error is for good, as zlib's is
    } wrapper_;
    // The inflater's last call stopped with room left in the output: it took all the input
    // it could and handed out all it held, so without new input another call gives nothing.
    bool drained_ = false;
    struct Isal;
    std::unique_ptr<Isal> isal_;  // made by the first igzip step
};

}  // namespace velmora
