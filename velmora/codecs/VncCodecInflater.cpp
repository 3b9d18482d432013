#include "velmora/codecs/VncCodecInflater.h"

#include <algorithm>

#include "velmora/wire/VncReader.h"
#include "velmora/zlib/VncZlibInputStream.h"

namespace velmora {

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
        chunk = chunk.subspan(consumed);
    }
    return Status::complete;
}

VncCodecInflater::Status VncCodecInflater::finish(VncZlibInputStream& stream,
                                                  VncInflateTarget& target) {
    // Output that zlib still holds because the room ran out before the input did.
    for (std::span<uint8_t> room = target.room(); !room.empty(); room = target.room()) {
        uint64_t consumed = 0, wrote = 0;
        if (!stream.inflate({}, room, consumed, wrote) || wrote == 0) break;
        if (!target.produced(wrote)) return Status::inflateFailed;
    }
    if (!target.complete()) return Status::shortOutput;
    uint8_t spare[1];
    uint64_t consumed = 0, wrote = 0;
    stream.inflate({}, std::span<uint8_t>(spare, 1), consumed, wrote);
    return wrote > 0 ? Status::excessOutput : Status::complete;
}

VncCodecInflater::Status VncCodecInflater::inflate(VncReader& reader, VncZlibInputStream& stream,
                                                   uint64_t compressedLength,
                                                   VncInflateTarget& target) {
    uint8_t chunk[kChunkSize];
    while (compressedLength > 0) {
        const uint64_t length = std::min(compressedLength, kChunkSize);
        if (!reader.readBlocking(length, chunk)) return Status::readFailed;
        compressedLength -= length;
        const Status status = feed({chunk, length}, stream, target);
        if (status != Status::complete) return status;
    }
    return finish(stream, target);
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
    return "unknown";
}

}  // namespace velmora
