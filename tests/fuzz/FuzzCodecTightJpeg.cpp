// Tight's JPEG rectangles on their own: the fuzzer's bytes are the images, so that its
// mutations go into the JPEG decoder and the rows it writes (into the frame buffer on the
// direct road, into planar YUV or 32-bit decode buffers on the buffer road), not into
// control bytes and compact lengths.
//
// Input: FuzzCodecBench's 21 option bytes, then records of x, y, width, height (u16
// big-endian), a road byte as FuzzCodecBench reads it, a u16 big-endian image length and
// the image; each becomes a Tight rectangle with the JPEG control byte.
#include <algorithm>
#include <vector>

#include "tests/fuzz/FuzzCodecBench.h"
#include "tests/fuzz/FuzzInput.h"
#include "velmora/codecs/VncCodecTight.h"
#include "velmora/session/VncTypes.h"

namespace {

// Tight's compact length: 7 bits a byte, the third byte 8 bits.
void putCompactLength(std::vector<uint8_t>& out, uint32_t length) {
    out.push_back(uint8_t(length & 0x7F) | (length > 0x7F ? 0x80 : 0));
    if (length <= 0x7F) return;
    out.push_back(uint8_t(length >> 7 & 0x7F) | (length > 0x3FFF ? 0x80 : 0));
    if (length <= 0x3FFF) return;
    out.push_back(uint8_t(length >> 14));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kOptionBytes = 21, kRecordHead = 9;
    const size_t options = std::min(size, kOptionBytes);
    std::vector<uint8_t> bench(data, data + options);
    std::span<const uint8_t> rest(data + options, size - options);
    while (rest.size() >= kRecordHead + 2) {
        const size_t length = std::min<size_t>(rest[kRecordHead] << 8 | rest[kRecordHead + 1],
                                               rest.size() - kRecordHead - 2);
        fuzz::putBytes(bench, rest.first(kRecordHead));
        bench.push_back(velmora::VncCodecTight::kControlJpeg << 4);
        putCompactLength(bench, uint32_t(length));
        fuzz::putBytes(bench, rest.subspan(kRecordHead + 2, length));
        rest = rest.subspan(kRecordHead + 2 + length);
    }
    fuzz::FuzzCodecBench::run(bench.data(), bench.size(), velmora::kVncEncodingTight,
                              [] { return std::make_shared<velmora::VncCodecTight>(); });
    return 0;
}
