/*
 * Moves compressed bytes through a zlib stream into a target that says how much room it has. Both
 * inflate() forms pass their input to feed() and, if that succeeds, let finish() drain zlib and
 * judge whether the output has the right length. For each step the target is asked for room() and
 * then told through produced() what was written there, so the two calls must alternate in that
 * order. The row staging is such a target: it gathers partial output and passes on whole rows.
 */
#include "velmora/codecs/VncCodecInflater.h"

#include <algorithm>
#include <cstring>

#include "velmora/wire/VncReader.h"
#include "velmora/zlib/VncZlibInputStream.h"

namespace velmora {

// The handler is kept by reference and has to outlive this object, so a temporary must not be
// passed to a named staging object. The caller must also leave `staging` unresized meanwhile, as
// its address is kept.
VncInflateRowStaging::VncInflateRowStaging(std::vector<uint8_t>& staging, uint64_t stagingSize,
                                           uint64_t rowBytes, uint32_t rows,
                                           const RowHandler& handler)
    : rowBytes_(rowBytes), rows_(rows), handler_(handler) {
    // Empty rows leave no room, and the rectangle is then incomplete unless it has no rows.
    const uint64_t rowsPerBatch = rowBytes == 0 ? 0 : std::max<uint64_t>(1, stagingSize / rowBytes);
    // Capacity is a whole number of rows, so a full staging area can be handed on and emptied.
    // With 65536 bytes and rows of 5000 it holds 13 rows, or 65000 bytes; a rectangle of 4 rows
    // needs only 20000.
    capacity_ = std::min<uint64_t>(rowsPerBatch, rows) * rowBytes;
    if (staging.size() < capacity_) staging.resize(capacity_);
    staging_ = staging.data();
}

std::span<uint8_t> VncInflateRowStaging::room() {
    // Caps the room at what the rectangle still lacks: 10 rows of 100 bytes with 8 delivered and
    // 30 bytes staged leave 170.
    const uint64_t left = (rows_ - delivered_) * rowBytes_ - filled_;
    return {staging_ + filled_, std::min(capacity_ - filled_, left)};
}

bool VncInflateRowStaging::produced(uint64_t count) {
    if (rowBytes_ == 0) return count == 0;
    filled_ += count;
    // With rows of 100 bytes and 250 staged, 2 rows go to the handler and the last 50 bytes move
    // to the front, where the next output continues them.
    const uint64_t whole = filled_ / rowBytes_;
    if (whole == 0) return true;
    if (!handler_(staging_, delivered_, static_cast<uint32_t>(whole))) return false;
    delivered_ += static_cast<uint32_t>(whole);
    const uint64_t rest = filled_ - whole * rowBytes_;
    if (rest > 0) std::memmove(staging_, staging_ + whole * rowBytes_, rest);
    filled_ = rest;
    return true;
}

VncCodecInflater::Status VncCodecInflater::feed(std::span<const uint8_t> chunk,
                                                VncZlibInputStream& stream,
                                                VncInflateTarget& target) {
    while (!chunk.empty()) {
        std::span<uint8_t> room = target.room();
        uint8_t spare[1];
        const bool complete = room.empty();
        // Past the last pixel the rest still goes through zlib; one spare byte tells
        // whether it would produce anything.
        if (complete) room = std::span<uint8_t>(spare, 1);
        uint64_t consumed = 0, wrote = 0;
        if (!stream.inflate(chunk, room, consumed, wrote)) return Status::inflateFailed;
        if (complete && wrote > 0) return Status::excessOutput;
        // Nothing taken and nothing given: the zlib stream has ended, and these bytes
        // belong to no stream.
        if (consumed == 0 && wrote == 0) return Status::inflateFailed;
        if (wrote > 0 && !target.produced(wrote)) return Status::inflateFailed;
        // Only what zlib took is dropped. When the room filled up first, the rest of the chunk
        // goes round again with new room.
        chunk = chunk.subspan(consumed);
    }
    // Here this means only that the chunk was used up; whether the target is full is left to
    // finish().
    return Status::complete;
}

VncCodecInflater::Status VncCodecInflater::finish(VncZlibInputStream& stream,
                                                  VncInflateTarget& target) {
    // Output that zlib still holds because the room ran out before the input did.
    for (std::span<uint8_t> room = target.room(); !room.empty(); room = target.room()) {
        uint64_t consumed = 0, wrote = 0;
        // A refusal without input is not reported as corrupt data; the loop just ends, and the
        // check for completeness below decides.
        if (!stream.inflate({}, room, consumed, wrote) || wrote == 0) break;
        if (!target.produced(wrote)) return Status::inflateFailed;
    }
    if (!target.complete()) return Status::shortOutput;
    uint8_t spare[1];
    uint64_t consumed = 0, wrote = 0;
    // The result is ignored, since only a byte landing in the spare shows that the piece held too
    // much.
    stream.inflate({}, std::span<uint8_t>(spare, 1), consumed, wrote);
    return wrote > 0 ? Status::excessOutput : Status::complete;
}

VncCodecInflater::Status VncCodecInflater::inflate(VncReader& reader, VncZlibInputStream& stream,
                                                   uint64_t compressedLength,
                                                   VncInflateTarget& target) {
    struct Feeding {
        VncZlibInputStream& stream;
        VncInflateTarget& target;
        Status status = Status::complete;
    } feeding{stream, target};
    // One reference captured: the callback needs no allocation of its own.
    const bool read = reader.readInPlace(
        compressedLength, kChunkSize, [&feeding](std::span<const uint8_t> piece) {
            feeding.status = feed(piece, feeding.stream, feeding.target);
            return feeding.status == Status::complete;
        });
    // Looked at before `read`, so that a failure inside feed() keeps its own status instead of
    // showing as readFailed.
    if (feeding.status != Status::complete) return feeding.status;
    return read ? finish(stream, target) : Status::readFailed;
}

VncCodecInflater::Status VncCodecInflater::inflate(std::span<const uint8_t> compressed,
                                                   VncZlibInputStream& stream,
                                                   VncInflateTarget& target) {
    const Status status = feed(compressed, stream, target);
    return status == Status::complete ? finish(stream, target) : status;
}

const char* VncCodecInflater::describe(Status status) {
    switch (status) {
        case Status::complete:
            return "complete";
        case Status::readFailed:
            return "could not read the compressed data";
        case Status::inflateFailed:
            return "the compressed data is corrupt";
        case Status::excessOutput:
            return "the compressed data inflates to more than the rectangle";
        case Status::shortOutput:
            return "the compressed data inflates to less than the rectangle";
    }
    // Reached only by a value outside the enumerators.
    return "unknown";
}

}  // namespace velmora
