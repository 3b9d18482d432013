// The zlib streams: one persistent inflate stream fed piece after piece, as the codecs,
// the Apple cursor, the pasteboard and file transfer feed theirs, through each of its
// operations with the limits and the room the callers give.
//
// Input: records of an operation byte, a u16 length and that many bytes of zlib data.
//   operation bits 0-2: 0 inflate into a new buffer (bits 3-4: the output limit: the
//     default, 4 KiB, 1 MiB, or the expected length; bits 5-7: an expected length of
//     0, or 2^(4 + 2·n) bytes); 1 into a sink that refuses after 2^(bits 3-5) pieces;
//     2 into a caller's buffer of 2^(bits 3-7 mod 21) bytes, piece by piece until the
//     input is used up; 3 into the rows of a direct path over a frame buffer of
//     (bits 3-5) × 8 + 1 by (bits 6-7) × 8 + 1 pixels; 4 through a fresh stream;
//     5-7 skipped (the stream carries on with the next record).
#include <vector>

#include "tests/fuzz/FuzzInput.h"
#include "velmora/codecs/VncSingleFramebufferDirectPath.h"
#include "velmora/zlib/VncZlibInputStream.h"

using velmora::VncZlibInputStream;

namespace {

void inflateIntoBuffer(VncZlibInputStream& stream, uint8_t op, std::span<const uint8_t> data) {
    const uint64_t expected = (op >> 5) ? uint64_t(1) << (4 + 2 * (op >> 5)) : 0;
    static constexpr uint64_t kLimits[] = {VncZlibInputStream::kDefaultOutputLimit, 4096, 1 << 20,
                                           0};
    uint64_t limit = kLimits[(op >> 3) & 3];
    if (limit == 0) limit = expected;
    stream.inflate(data, expected, limit);
}

void inflateIntoSink(VncZlibInputStream& stream, uint8_t op, std::span<const uint8_t> data) {
    int piecesLeft = 1 << ((op >> 3) & 7);
    stream.inflateIntoSink(data, [&](std::span<const uint8_t>) { return --piecesLeft > 0; });
}

void inflateIntoRoom(VncZlibInputStream& stream, uint8_t op, std::span<const uint8_t> data) {
    std::vector<uint8_t> room(size_t(1) << ((op >> 3) % 21));
    while (!data.empty()) {
        uint64_t consumed = 0, wrote = 0;
        if (!stream.inflate(data, room, consumed, wrote) || consumed > data.size()) return;
        if (consumed == 0 && wrote == 0) return;
        data = data.subspan(consumed);
    }
}

void inflateIntoRows(VncZlibInputStream& stream, uint8_t op, std::span<const uint8_t> data) {
    const int64_t width = ((op >> 3) & 7) * 8 + 1, height = (op >> 6) * 8 + 1;
    const int64_t padded = (width + 7) / 8 * 8, paddedHeight = (height + 7) / 8 * 8;
    std::vector<uint8_t> framebuffer(size_t(padded * paddedHeight * 4));
    velmora::VncSingleFramebufferDirectPath path({padded, paddedHeight}, {0, 0, width, height},
                                                 framebuffer.data(), 4);
    stream.inflate(data, path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    VncZlibInputStream stream;
    std::span<const uint8_t> rest = in.rest();
    while (rest.size() >= 3) {
        const uint8_t op = rest[0];
        const size_t length = std::min<size_t>(rest[1] << 8 | rest[2], rest.size() - 3);
        const auto piece = rest.subspan(3, length);
        rest = rest.subspan(3 + length);
        switch (op & 7) {
            case 0:
                inflateIntoBuffer(stream, op, piece);
                break;
            case 1:
                inflateIntoSink(stream, op, piece);
                break;
            case 2:
                inflateIntoRoom(stream, op, piece);
                break;
            case 3:
                inflateIntoRows(stream, op, piece);
                break;
            case 4:
                VncZlibInputStream::inflateWithFreshStream(piece, 1 << 20);
                break;
            default:
                break;
        }
    }
    return 0;
}
