#include "velmora/zlib/VncZlibInputStream.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "velmora/render/VncRenderingDirectPath.h"
#include "velmora/zlib/VncAdler32.h"

#ifdef TEVALO_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#endif

namespace velmora {

#ifdef TEVALO_HAVE_ISAL
namespace {

#if defined(__x86_64__) || defined(__i386__)
// igzip's AVX2 checksum returns with the upper halves of the vector registers still in use,
// and until they are cleared every SSE instruction after it (the codecs' pixel loops, the
// C++ library's) runs several times slower.
__attribute__((target("avx"))) void clearUpperVectorHalves() {
    _mm256_zeroupper();
}
const bool kHasAvx = __builtin_cpu_supports("avx");
void afterIsal() {
    if (kHasAvx) clearUpperVectorHalves();
}
#else
void afterIsal() {}
#endif

}  // namespace
#endif

#ifdef TEVALO_HAVE_ISAL
struct VncZlibInputStream::Isal {
    inflate_state state;
};
#else
struct VncZlibInputStream::Isal {};
#endif

bool VncZlibInputStream::hasIsal() {
#ifdef TEVALO_HAVE_ISAL
    return true;
#else
    return false;
#endif
}

VncZlibInputStream::Inflater VncZlibInputStream::defaultInflater() {
    static const Inflater chosen = [] {
        const char* wanted = std::getenv("VELMORA_INFLATER");
        if (!hasIsal() || (wanted && std::string_view(wanted) == "zlib")) return Inflater::zlib;
        return Inflater::isal;
    }();
    return chosen;
}

VncZlibInputStream::VncZlibInputStream(Inflater inflater) {
#ifdef TEVALO_HAVE_ISAL
    if (inflater == Inflater::isal) {
        // igzip's state (some 85 KiB) comes with the first data: a codec keeps four
        // streams, and most connections use one of them or none.
        useIsal_ = true;
        valid_ = true;
        return;
    }
#else
    (void)inflater;
#endif
    // Raw deflate: the wrapper is read here.
    valid_ = inflateInit2(&zstrm_, -MAX_WBITS) == Z_OK;
}

// Up to `want` bytes of the wrapper, `have` of them in already: moved from the input into
// `into`, or skipped without one.
void VncZlibInputStream::takeInput(uint8_t* into, int& have, int want) {
    if (have >= want) return;
    const uInt count = std::min<uInt>(zstrm_.avail_in, uInt(want - have));
    if (into && count > 0) std::memcpy(into + have, zstrm_.next_in, count);
    zstrm_.next_in += count;
    zstrm_.avail_in -= count;
    have += int(count);
}

// As zlib checks them: the check bits, method 8, a window of at most 32 KiB. A preset
// dictionary fails the stream once its four-byte id is in, where zlib asks for the
// dictionary: none is ever given.
bool VncZlibInputStream::takeHeader() {
    if (wrapper_.headerChecked) return true;
    takeInput(wrapper_.header, wrapper_.headerBytes, 2);
    if (wrapper_.headerBytes < 2) return false;
    const unsigned cmf = wrapper_.header[0], flg = wrapper_.header[1];
    if ((cmf * 256 + flg) % 31 != 0 || (cmf & 0x0F) != 8 || (cmf >> 4) > 7) {
        wrapper_.failed = true;
        return false;
    }
    if (flg & 0x20) {
        takeInput(nullptr, wrapper_.headerBytes, 6);
        if (wrapper_.headerBytes == 6) wrapper_.failed = true;
        return false;
    }
    wrapper_.headerChecked = true;
    return true;
}

int VncZlibInputStream::zlibStep() {
    if (!wrapper_.deflateEnded) {
        // The codecs ask once more after each piece to learn that nothing is left.
        if (drained_ && zstrm_.avail_in == 0) return Z_OK;
        uint8_t* const out = zstrm_.next_out;
        const uInt room = zstrm_.avail_out;
        const int result = ::inflate(&zstrm_, Z_SYNC_FLUSH);
        wrapper_.adler = VncAdler32(wrapper_.adler, out, room - zstrm_.avail_out);
        if (result != Z_STREAM_END) {
            if (result != Z_OK && result != Z_BUF_ERROR) {
                wrapper_.failed = true;
                return Z_DATA_ERROR;
            }
            drained_ = zstrm_.avail_out > 0;
            return Z_OK;
        }
        wrapper_.deflateEnded = true;
    }
    // The trailer: the Adler-32 of all that was inflated, most significant byte first.
    takeInput(wrapper_.trailer, wrapper_.trailerBytes, 4);
    if (wrapper_.trailerBytes < 4) return Z_OK;
    const uint32_t expected = uint32_t(wrapper_.trailer[0]) << 24 |
                              uint32_t(wrapper_.trailer[1]) << 16 |
                              uint32_t(wrapper_.trailer[2]) << 8 | wrapper_.trailer[3];
    if (expected != wrapper_.adler) {
        wrapper_.failed = true;
        return Z_DATA_ERROR;
    }
    wrapper_.ended = true;
    return Z_STREAM_END;
}

VncZlibInputStream::~VncZlibInputStream() {
    if (valid_ && !useIsal_) inflateEnd(&zstrm_);
}

#ifdef TEVALO_HAVE_ISAL
// igzip on the raw deflate data after the wrapper's header, verifying the trailer's Adler-32
// at the stream's end itself.
int VncZlibInputStream::isalStep(uint8_t* out, uint64_t outLength) {
    if (!isal_) {
        isal_ = std::make_unique<Isal>();
        isal_inflate_init(&isal_->state);
        // igzip's full window whatever the header says: zlib too only checks the header's
        // size and reaches back 32 KiB, and a stream it takes must not fail here.
        isal_->state.crc_flag = ISAL_ZLIB_NO_HDR_VER;
    }
    Isal& z = *isal_;
    // A call costs igzip a 32 KiB move of its history whatever it does, and the codecs ask
    // once more after each piece to learn that nothing is left.
    if (zstrm_.avail_in == 0 && drained_ && z.state.tmp_out_processed == z.state.tmp_out_valid)
        return Z_OK;
    z.state.next_in = zstrm_.next_in;
    z.state.avail_in = zstrm_.avail_in;
    z.state.next_out = out;
    z.state.avail_out = static_cast<uint32_t>(std::min<uint64_t>(outLength, UINT32_MAX));
    const int result = isal_inflate(&z.state);
    afterIsal();
    drained_ = z.state.avail_out > 0;
    zstrm_.next_in = z.state.next_in;
    zstrm_.avail_in = z.state.avail_in;
    zstrm_.next_out = z.state.next_out;
    zstrm_.avail_out = z.state.avail_out;
    if (result < 0 || result == ISAL_NEED_DICT) {
        wrapper_.failed = true;
        return Z_DATA_ERROR;
    }
    if (z.state.block_state == ISAL_BLOCK_FINISH) {
        wrapper_.ended = true;
        return Z_STREAM_END;
    }
    return Z_OK;
}
#else
int VncZlibInputStream::isalStep(uint8_t*, uint64_t) {
    return Z_STREAM_ERROR;
}
#endif

void VncZlibInputStream::setInput(std::span<const uint8_t> data) {
    zstrm_.next_in = nullptr;
    zstrm_.avail_in = 0;
    pendingInput_ = data;
}

int VncZlibInputStream::step(uint8_t* out, uint64_t outLength, uint64_t& produced,
                             uint64_t& consumed) {
    // zlib counts in 32 bits: feed larger input in pieces.
    if (zstrm_.avail_in == 0 && !pendingInput_.empty()) {
        size_t piece = std::min<size_t>(pendingInput_.size(), UINT_MAX);
        zstrm_.next_in = const_cast<Bytef*>(pendingInput_.data());
        zstrm_.avail_in = static_cast<uInt>(piece);
        pendingInput_ = pendingInput_.subspan(piece);
    }
    uInt room = static_cast<uInt>(std::min<uint64_t>(outLength, UINT_MAX));
    uInt inBefore = zstrm_.avail_in;
    zstrm_.next_out = out;
    zstrm_.avail_out = room;
    int result = Z_OK;
    if (wrapper_.failed)
        result = Z_DATA_ERROR;
    else if (wrapper_.ended)
        result = Z_STREAM_END;
    else if (!takeHeader())
        result = wrapper_.failed ? Z_DATA_ERROR : Z_OK;
    else
        result = useIsal_ ? isalStep(out, room) : zlibStep();
    produced = room - zstrm_.avail_out;
    consumed = inBefore - zstrm_.avail_in;
    // As zlib answers: a call that moved nothing, and neither failed nor ended, is a buffer
    // error.
    return result == Z_OK && produced == 0 && consumed == 0 ? Z_BUF_ERROR : result;
}

std::optional<std::vector<uint8_t>> VncZlibInputStream::inflate(std::span<const uint8_t> data,
                                                                uint64_t expectedLength,
                                                                uint64_t outputLimit) {
    if (!valid_) return std::nullopt;
    setInput(data);
    std::vector<uint8_t> result;
    try {
        int status = Z_OK;
        if (expectedLength > 0) {
            result.resize(std::min(expectedLength, outputLimit));
            uint64_t filled = 0;
            // The known-length path: usually one call fills the whole buffer.
            while (filled < result.size()) {
                uint64_t produced = 0, consumed = 0;
                status = step(result.data() + filled, result.size() - filled, produced, consumed);
                filled += produced;
                if (status != Z_OK || (inputUsedUp() && zstrm_.avail_out > 0)) break;
            }
            result.resize(filled);
            if (status == Z_STREAM_END) return result;
            if (status != Z_OK && status != Z_BUF_ERROR) return std::nullopt;
        }
        uint8_t scratch[kScratchSize];
        do {
            uint64_t produced = 0, consumed = 0;
            status = step(scratch, sizeof scratch, produced, consumed);
            if (result.size() + produced > outputLimit) return std::nullopt;
            result.insert(result.end(), scratch, scratch + produced);
        } while (status == Z_OK);
        if (status == Z_STREAM_END || status == Z_BUF_ERROR) return result;
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

bool VncZlibInputStream::inflateIntoSink(std::span<const uint8_t> data,
                                         const std::function<bool(std::span<const uint8_t>)>& sink,
                                         uint64_t outputLimit) {
    if (!valid_) return false;
    setInput(data);
    uint8_t scratch[kScratchSize];
    uint64_t total = 0;
    int status = Z_OK;
    do {
        uint64_t produced = 0, consumed = 0;
        status = step(scratch, sizeof scratch, produced, consumed);
        total += produced;
        if (total > outputLimit) return false;
        if (produced > 0 && !sink(std::span<const uint8_t>(scratch, produced))) return false;
    } while (status == Z_OK);
    return status == Z_STREAM_END || status == Z_BUF_ERROR;
}

bool VncZlibInputStream::inflate(std::span<const uint8_t> input, std::span<uint8_t> output,
                                 uint64_t& consumedInputBytes, uint64_t& wroteOutputBytes) {
    consumedInputBytes = 0;
    wroteOutputBytes = 0;
    if (!valid_) return false;
    setInput(input);
    while (wroteOutputBytes < output.size()) {
        uint64_t produced = 0, consumed = 0;
        int status = step(output.data() + wroteOutputBytes, output.size() - wroteOutputBytes,
                          produced, consumed);
        wroteOutputBytes += produced;
        consumedInputBytes += consumed;
        if (status == Z_STREAM_END) return true;
        if (status == Z_BUF_ERROR) return consumedInputBytes > 0 || wroteOutputBytes > 0;
        if (status != Z_OK) return false;
        // Input used up and zlib had room to flush everything it holds: done for now.
        if (inputUsedUp() && zstrm_.avail_out > 0) break;
    }
    return true;
}

uint64_t VncZlibInputStream::inflate(std::span<const uint8_t> data, VncRenderingDirectPath& path) {
    if (!valid_) return 0;
    setInput(data);
    uint64_t written = 0;
    std::span<uint8_t> row = path.nextScreenData();
    while (!row.empty()) {
        uint64_t produced = 0, consumed = 0;
        int status = step(row.data(), row.size(), produced, consumed);
        written += produced;
        row = row.subspan(produced);
        if (status != Z_OK) break;
        if (row.empty()) {
            row = path.nextScreenData();
        } else if (inputUsedUp() && zstrm_.avail_out > 0) {
            break;
        }
    }
    return written;
}

std::optional<std::vector<uint8_t>> VncZlibInputStream::inflateWithFreshStream(
    std::span<const uint8_t> data, uint64_t outputLimit) {
    VncZlibInputStream stream(defaultInflater());
    return stream.inflate(data, 0, outputLimit);
}

}  // namespace velmora
