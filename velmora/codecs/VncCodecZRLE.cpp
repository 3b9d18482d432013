#include "velmora/codecs/VncCodecZRLE.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "velmora/codecs/VncCodecInflater.h"
#include "velmora/codecs/VncCodecLog.h"
#include "velmora/codecs/VncPackedIndexRows.h"
#include "velmora/wire/VncReader.h"

namespace velmora {

// Output pixels are stored as host words in the little-endian layouts of the output formats.
static_assert(std::endian::native == std::endian::little);

namespace {

// A CPIXEL of `CP` bytes and the decoded pixel it becomes. `Widen`: an x-5-5-5 pixel written
// as the 32-bit pixel it draws as, so that a 32-bit frame buffer takes it without a second
// pass.
template <uint32_t CP, bool Widen = false>
struct Pixel;
template <>
struct Pixel<1> {
    static constexpr uint32_t kBytes = 1;
    using Out = uint8_t;
    static Out read(const uint8_t* p) { return p[0]; }
};
template <>
struct Pixel<2> {
    static constexpr uint32_t kBytes = 2;
    using Out = uint16_t;
    static Out read(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
};
template <>
struct Pixel<2, true> {
    static constexpr uint32_t kBytes = 2;
    using Out = uint32_t;
    static Out read(const uint8_t* p) { return VncWidenRGB555(uint16_t(p[0] | p[1] << 8)); }
};
template <>
struct Pixel<3> {
    static constexpr uint32_t kBytes = 3;
    using Out = uint32_t;
    // VncCodecZRLE24BitTo32Bit: the three bytes become the low three of the pixel.
    static Out read(const uint8_t* p) {
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    }
};
template <>
struct Pixel<4> {
    static constexpr uint32_t kBytes = 4;
    using Out = uint32_t;
    static Out read(const uint8_t* p) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
};

template <typename Out>
inline void storeValue(uint8_t* at, Out value) {
    std::memcpy(at, &value, sizeof(Out));
}

template <typename Out>
inline void fillRow(uint8_t* row, uint32_t count, Out value) {
    if constexpr (sizeof(Out) == 1) {
        std::memset(row, value, count);
    } else if constexpr (sizeof(Out) == 4) {
        VncFillRow32(row, count, value);
    } else {
        for (uint32_t x = 0; x < count; ++x) storeValue(row + x * sizeof(Out), value);
    }
}

// RLE tiles are decoded into a buffer whose rows follow each other without a gap, so that a
// run is one fill whatever rows it crosses, and then copied to their place. A fill writes
// whole steps of kRunStep bytes: up to one step past the run's end, which the next runs
// overwrite and the buffer has room for.
constexpr uint32_t kRunStep = 32;
// Sixteen bytes moved as one.
using Lane = uint32_t __attribute__((vector_size(16)));
// A block of RLE starts before the tile's end and draws at most 16 runs of 255 past it
// (palette RLE; plain RLE draws eight).
static_assert(VncCodecZRLE::kRunTileBytes >=
              (VncCodecZRLE::kTileSize * VncCodecZRLE::kTileSize + 16 * 255) * 4 + kRunStep);

template <typename Out>
[[gnu::always_inline]] inline void fillRun(uint8_t* at, uint64_t count, Out value) {
    // The pixel repeated through a 32-bit word, then through 16 bytes. Anti-aliased edges
    // are runs of one to a few pixels: one fixed store beats a loop whose end the processor
    // cannot guess.
    const uint32_t word = uint32_t(value) * (sizeof(Out) == 1   ? 0x01010101u
                                             : sizeof(Out) == 2 ? 0x00010001u
                                                                : 1u);
    const Lane lane = {word, word, word, word};
    std::memcpy(at, &lane, 16);
    std::memcpy(at + 16, &lane, 16);
    const uint64_t bytes = count * sizeof(Out);
    if (bytes > kRunStep) [[unlikely]] {
        for (uint64_t b = kRunStep; b < bytes; b += kRunStep) {
            std::memcpy(at + b, &lane, 16);
            std::memcpy(at + b + 16, &lane, 16);
        }
    }
}

// Copies a decoded run tile to its place. A whole tile's rows of 32-bit pixels are copied by
// fixed 16-byte moves: a copy of unknown length becomes a string move, whose start-up costs
// as much again at this size.
template <typename Out>
void placeRunTile(const uint8_t* tile, const VncCodecZRLE::Destination& into, uint32_t w,
                  uint32_t h) {
    constexpr uint64_t kWholeRow = VncCodecZRLE::kTileSize * 4;
    const uint64_t rowBytes = uint64_t(w) * sizeof(Out);
    if (rowBytes == kWholeRow) {
        for (uint32_t y = 0; y < h; ++y) {
            uint8_t* to = into.data + y * into.bytes_per_row;
            const uint8_t* from = tile + y * kWholeRow;
            for (uint32_t b = 0; b < kWholeRow; b += 32) {
                Lane first, second;
                std::memcpy(&first, from + b, 16);
                std::memcpy(&second, from + b + 16, 16);
                std::memcpy(to + b, &first, 16);
                std::memcpy(to + b + 16, &second, 16);
            }
        }
        return;
    }
    for (uint32_t y = 0; y < h; ++y)
        std::memcpy(into.data + y * into.bytes_per_row, tile + y * rowBytes, rowBytes);
}

// A run length after its pixel or index: 1 plus its bytes, each 255 calling for another.
// Negative when the data ends first.
inline int64_t readRunLength(std::span<const uint8_t> data, uint64_t& pos) {
    int64_t length = 1;
    for (;;) {
        if (pos >= data.size()) return -1;
        const uint8_t byte = data[pos++];
        length += byte;
        if (byte != 255) return length;
    }
}

template <typename P>
int64_t rawTile(std::span<const uint8_t> data, const VncCodecZRLE::Destination& into, uint32_t w,
                uint32_t h) {
    using Out = typename P::Out;
    constexpr uint32_t CP = P::kBytes;
    const uint64_t need = uint64_t(w) * h * CP;
    if (data.size() < need) return -2;
    const uint8_t* src = data.data();
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t* row = into.data + y * into.bytes_per_row;
        if constexpr (CP == sizeof(Out)) {
            std::memcpy(row, src, uint64_t(w) * CP);
            src += uint64_t(w) * CP;
        } else if constexpr (std::is_same_v<P, Pixel<2, true>>) {
            VncWidenRGB555Row(src, row, w);
            src += uint64_t(w) * CP;
        } else if constexpr (CP == 3) {
            VncWiden24BitRow(src, row, w, false);
            src += uint64_t(w) * CP;
        } else {
            for (uint32_t x = 0; x < w; ++x, src += CP)
                storeValue(row + x * sizeof(Out), P::read(src));
        }
    }
    return static_cast<int64_t>(need);
}

template <typename P>
int64_t solidTile(std::span<const uint8_t> data, const VncCodecZRLE::Destination& into, uint32_t w,
                  uint32_t h) {
    if (data.size() < P::kBytes) return -1;
    const auto value = P::read(data.data());
    for (uint32_t y = 0; y < h; ++y) fillRow(into.data + y * into.bytes_per_row, w, value);
    return P::kBytes;
}

template <typename P>
bool readPalette(std::span<const uint8_t> data, uint32_t size, typename P::Out* palette) {
    if (data.size() < uint64_t(size) * P::kBytes) return false;
    for (uint32_t i = 0; i < size; ++i) palette[i] = P::read(data.data() + i * P::kBytes);
    return true;
}

template <uint32_t Bits, typename Out>
void unpackRows(const uint8_t* indexes, uint64_t rowBytes, const Out* palette,
                const VncCodecZRLE::Destination& into, uint32_t w, uint32_t h) {
    VncPackedIndexRows<Bits, Out> rows;
    rows.setPalette(palette);
    for (uint32_t y = 0; y < h; ++y)
        rows.expand(indexes + y * rowBytes, w, into.data + y * into.bytes_per_row);
}

template <typename P>
int64_t packedPaletteTile(std::span<const uint8_t> data, const VncCodecZRLE::Destination& into,
                          uint32_t w, uint32_t h, uint32_t paletteSize) {
    using Out = typename P::Out;
    Out palette[16];
    if (!readPalette<P>(data, paletteSize, palette)) return -1;
    const uint32_t bits = paletteSize == 2 ? 1 : paletteSize <= 4 ? 2 : 4;
    const uint64_t rowBytes = (uint64_t(w) * bits + 7) / 8;
    const uint64_t paletteBytes = uint64_t(paletteSize) * P::kBytes;
    if (data.size() - paletteBytes < rowBytes * h) return -1;
    const uint8_t* indexes = data.data() + paletteBytes;

    // An index past the palette takes the colour it wraps to, as palette RLE does; so the
    // palette grows to every index the bits can hold, and none is read outside it.
    const uint32_t slots = 1u << bits;
    if (paletteSize < slots) {
        for (uint32_t i = paletteSize; i < slots; ++i) palette[i] = palette[i - paletteSize];
        if (const auto index =
                VncFirstPackedIndexBeyond(indexes, rowBytes, w, h, bits, paletteSize))
            VncCodecLog(kVncLogWarning,
                        "VncCodecZRLE -decodeWithPalette: WARNING - faulty bitstream, received "
                        "pixel with colour index %u, should be less than %u. Trying to recover, "
                        "but this could indicate impending serious problem.",
                        *index, paletteSize);
    }
    if (bits == 1) {
        if constexpr (sizeof(Out) == 4) {
            if (VncExpandTwoColourRows32(indexes, rowBytes, w, h, into.data, into.bytes_per_row,
                                         palette[0], palette[1]))
                return static_cast<int64_t>(paletteBytes + rowBytes * h);
        }
        unpackRows<1>(indexes, rowBytes, palette, into, w, h);
    } else if (bits == 2) {
        unpackRows<2>(indexes, rowBytes, palette, into, w, h);
    } else {
        unpackRows<4>(indexes, rowBytes, palette, into, w, h);
    }
    return static_cast<int64_t>(paletteBytes + rowBytes * h);
}

// Of 32 bytes, a bit for each that is 128 or more and for each that is 255.
inline void topBitsAndFullBytes(const uint8_t* bytes, uint32_t& high, uint32_t& full) {
#if defined(__SSE2__)
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    const __m128i upper = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16));
    const __m128i ones = _mm_set1_epi8(-1);
    high = uint32_t(_mm_movemask_epi8(low)) | uint32_t(_mm_movemask_epi8(upper)) << 16;
    full = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(low, ones))) |
           uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(upper, ones))) << 16;
#else
    high = full = 0;
    for (uint32_t i = 0; i < 32; ++i) {
        high |= uint32_t(bytes[i] >> 7) << i;
        full |= uint32_t(bytes[i] == 255) << i;
    }
#endif
}

template <typename P>
int64_t plainRleTile(std::span<const uint8_t> data, uint8_t* tile, uint32_t w, uint32_t h) {
    using Out = typename P::Out;
    const uint64_t total = uint64_t(w) * h;
    uint64_t done = 0, pos = 0;
    while (done < total) {
        if constexpr (P::kBytes <= 3) {
            // Eight runs at once when none of their lengths calls for more: each run's
            // place is then known up front, and the eight are drawn before the tile's end is
            // looked for among them (the run buffer has room past the end).
            constexpr uint32_t kToken = P::kBytes + 1;
            constexpr uint32_t kLengthBytes = [] {
                uint32_t bits = 0;
                for (uint32_t k = 0; k < 8; ++k) bits |= 1u << (k * kToken + P::kBytes);
                return bits;
            }();
            if (data.size() - pos >= 32) {
                const uint8_t* block = data.data() + pos;
                uint32_t high, full;
                topBitsAndFullBytes(block, high, full);
                if ((full & kLengthBytes) == 0) [[likely]] {
                    const auto run = [&](uint32_t k, uint32_t& length) {
                        if constexpr (P::kBytes == 3 && sizeof(Out) == 4) {
                            uint32_t word;
                            std::memcpy(&word, block + k * kToken, 4);
                            length = 1 + (word >> 24);
                            return Out(word & 0xFFFFFF);
                        } else {
                            length = 1u + block[k * kToken + P::kBytes];
                            return P::read(block + k * kToken);
                        }
                    };
                    uint8_t* out = tile + done * sizeof(Out);
                    for (uint32_t k = 0; k < 8; ++k) {
                        uint32_t length;
                        const Out value = run(k, length);
                        fillRun(out, length, value);
                        out += length * sizeof(Out);
                    }
                    const uint64_t reached = uint64_t(out - tile) / sizeof(Out);
                    if (reached < total) [[likely]] {
                        done = reached;
                        pos += 8 * kToken;
                        continue;
                    }
                    // The tile ends at one of the eight; a run past it is cut there.
                    for (uint32_t k = 0;; ++k) {
                        uint32_t length;
                        run(k, length);
                        if (length >= total - done) {
                            pos += (k + 1) * kToken;
                            done = total;
                            break;
                        }
                        done += length;
                    }
                    break;
                }
            }
        }
        Out value;
        int64_t length;
        if (data.size() - pos > P::kBytes && data[pos + P::kBytes] != 255) [[likely]] {
            // A run shorter than 256, which is nearly every run of text: its pixel and its
            // one length byte, a three-byte pixel and its length in one load.
            uint32_t lengthByte;
            if constexpr (P::kBytes == 3 && sizeof(value) == 4) {
                uint32_t word;
                std::memcpy(&word, data.data() + pos, 4);
                value = word & 0xFFFFFF;
                lengthByte = word >> 24;
            } else {
                value = P::read(data.data() + pos);
                lengthByte = data[pos + P::kBytes];
            }
            length = 1 + int64_t(lengthByte);
            pos += P::kBytes + 1;
        } else {
            if (data.size() - pos < P::kBytes) return -1;
            value = P::read(data.data() + pos);
            pos += P::kBytes;
            length = readRunLength(data, pos);
            if (length < 0) return -1;
        }
        // A run past the tile's end is cut there.
        const uint64_t count = std::min<uint64_t>(uint64_t(length), total - done);
        fillRun(tile + done * sizeof(Out), count, value);
        done += count;
    }
    return static_cast<int64_t>(pos);
}

// The bytes of palette RLE that open a run, among 32 that start where a run or a single
// pixel starts and hold no 255: `highBits` has a bit for each byte of 128 or more. Such a
// byte opens a run unless it is the length of the one before it; so in each stretch of
// such bytes the first opens a run, the second is its length, the third opens the next,
// and so on. A byte whose stretch starts at an even place opens a run when it is at an
// even place too.
inline uint32_t paletteRunOpenings(uint32_t highBits) {
    constexpr uint64_t kEven = 0x55555555;
    const uint64_t bits = highBits;
    const uint64_t firsts = bits & ~(bits << 1);
    // Adding each even-placed first bit carries through its stretch, clearing it.
    const uint64_t evenStretches = bits & ~(bits + (firsts & kEven));
    const uint64_t oddStretches = bits & ~evenStretches;
    return static_cast<uint32_t>((evenStretches & kEven) | (oddStretches & ~kEven));
}

// Of 32 bytes of palette RLE, each byte's colour index and, for a byte that opens a run,
// the run's length less one (the byte after it); and a bit for each byte whose index is
// past the palette. Reads 33 bytes.
inline void paletteRleBytes(const uint8_t* bytes, uint32_t paletteSize, uint8_t* indexes,
                            uint8_t* extra, uint32_t& outside) {
#if defined(__SSE2__)
    const __m128i seven = _mm_set1_epi8(0x7F);
    const __m128i last = _mm_set1_epi8(static_cast<char>(paletteSize - 1));
    outside = 0;
    for (int half = 0; half < 2; ++half) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * half));
        const __m128i after =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * half + 1));
        const __m128i index = _mm_and_si128(b, seven);
        const __m128i opens = _mm_cmplt_epi8(b, _mm_setzero_si128());
        _mm_storeu_si128(reinterpret_cast<__m128i*>(indexes + 16 * half), index);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(extra + 16 * half),
                         _mm_and_si128(opens, after));
        // Indexes and the palette's last are at most 127: a signed compare holds.
        outside |= uint32_t(_mm_movemask_epi8(_mm_cmpgt_epi8(index, last))) << (16 * half);
    }
#else
    outside = 0;
    for (uint32_t i = 0; i < 32; ++i) {
        indexes[i] = bytes[i] & 0x7F;
        extra[i] = bytes[i] & 0x80 ? bytes[i + 1] : 0;
        outside |= uint32_t(indexes[i] >= paletteSize) << i;
    }
#endif
}

template <typename P>
int64_t paletteRleTile(std::span<const uint8_t> data, uint8_t* tile, uint32_t w, uint32_t h,
                       uint32_t paletteSize) {
    using Out = typename P::Out;
    Out palette[128];
    if (!readPalette<P>(data, paletteSize, palette)) return -1;
    const uint64_t total = uint64_t(w) * h;
    uint64_t done = 0, pos = uint64_t(paletteSize) * P::kBytes;
    bool warned = false;
    const auto warnIndex = [&](uint32_t index) {
        if (!warned)
            VncCodecLog(kVncLogWarning,
                        "VncCodecZRLE -decodeWithPaletteRLE: WARNING - faulty bitstream, "
                        "received pixel with colour index %u, should be less than %ld. "
                        "Trying to recover, but this could indicate impending serious "
                        "problem.",
                        index, long(paletteSize));
        warned = true;
    };
    const auto checkIndex = [&](uint32_t& index) {
        if (index >= paletteSize) [[unlikely]] {
            // Indexes are 7 bits: one past the palette wraps into it, as the log says.
            warnIndex(index);
            index %= paletteSize;
        }
    };
    // An index past the palette draws the colour it wraps to: the palette is filled out
    // to every index the first time a block holds one.
    bool wrapped = false;
    const auto wrapPalette = [&] {
        for (uint32_t i = paletteSize; i < 128; ++i) palette[i] = palette[i % paletteSize];
        wrapped = true;
    };
    const auto warnOverrun = [&](uint64_t pixels) {
        VncCodecLog(kVncLogWarning,
                    "VncCodecZRLE -decodeWithPaletteRLE: WARNING - faulty bitstream, "
                    "received %lu pixels for %lu pixel rectangle. This may cause a more "
                    "serious protocol failure shortly afterwards.",
                    (unsigned long)pixels, (unsigned long)total);
    };
    // Draws a run, cut at the tile's end; true when the tile is full.
    const auto put = [&](uint32_t index, uint64_t length) {
        if (length >= total - done) [[unlikely]] {
            if (length > total - done) warnOverrun(done + length);
            fillRun(tile + done * sizeof(Out), total - done, palette[index]);
            done = total;
            return true;
        }
        fillRun(tile + done * sizeof(Out), length, palette[index]);
        done += length;
        return false;
    };
    while (done < total) {
        if (data.size() - pos > 32) {
            // 32 bytes at once: which of them open runs follows from their top bits, so
            // the place of each run or single pixel is known before the one before it is
            // read. Runs of 256 or more, whose length bytes of 255 call for more, are
            // taken one by one below.
            const uint8_t* block = data.data() + pos;
            uint32_t highBits, full;
            topBitsAndFullBytes(block, highBits, full);
            // The last byte of the block may open a run whose length lies past it; a byte
            // of 255 may lengthen the run before it.
            const uint32_t limit =
                full ? uint32_t(std::countr_zero(full)) - (full & 1 ? 0 : 1) : 31;
            if (limit > 0 && limit <= 31) {
                const uint32_t openings = paletteRunOpenings(highBits);
                const uint32_t starts = ~(openings << 1) & ((1u << limit) - 1);
                uint8_t indexes[32], extra[32];
                uint32_t outside;
                paletteRleBytes(block, paletteSize, indexes, extra, outside);
                // Bytes past the tile's end belong to what follows it, and are drawn (into
                // the room past the end) all the same: they get the wrapped palette too, but
                // no warning.
                const uint32_t faulty = outside & starts;
                if (faulty && !wrapped) [[unlikely]]
                    wrapPalette();
                // The whole block is drawn before the tile's end is looked for: the run
                // buffer has room for all of it past the end, and what lies there is never
                // copied out.
                uint8_t* out = tile + done * sizeof(Out);
                uint32_t left = starts;
                do {
                    const uint32_t at = uint32_t(std::countr_zero(left));
                    left &= left - 1;
                    const uint32_t length = 1u + extra[at];
                    fillRun(out, length, palette[indexes[at]]);
                    out += length * sizeof(Out);
                } while (left != 0);
                const uint64_t reached = uint64_t(out - tile) / sizeof(Out);
                if (reached < total) [[likely]] {
                    if (faulty) [[unlikely]]
                        warnIndex(indexes[std::countr_zero(faulty)]);
                    done = reached;
                    pos += limit + ((openings >> (limit - 1)) & 1);
                    continue;
                }
                // The tile ends in this block: at the run or pixel that fills it.
                for (left = starts;; left &= left - 1) {
                    const uint32_t at = uint32_t(std::countr_zero(left));
                    if ((faulty >> at) & 1) [[unlikely]]
                        warnIndex(indexes[at]);
                    const uint64_t length = 1u + extra[at];
                    if (length >= total - done) {
                        if (length > total - done) warnOverrun(done + length);
                        pos += at + 1 + (block[at] >> 7);
                        done = total;
                        break;
                    }
                    done += length;
                }
                break;
            }
        }
        if (pos >= data.size()) return -1;
        const uint8_t byte = data[pos++];
        uint32_t index = byte & 0x7F;
        int64_t length = 1;
        if (byte & 0x80) {
            length = readRunLength(data, pos);
            if (length < 0) return -1;
        }
        checkIndex(index);
        if (put(index, uint64_t(length))) break;
    }
    return static_cast<int64_t>(pos);
}

// The tiles of a layout as a grid of columns and bands, so that any region of the
// rectangle can be found in them.
class LayoutGrid {
  public:
    bool build(const VncRectUpdateTileLayout& layout, const vnc_rect_header& header,
               uint32_t bytesPerPixel) {
        layout_ = layout;
        bytesPerPixel_ = bytesPerPixel;
        const uint32_t columns = layout.tiles_per_row;
        if (layout.bytes_per_pixel != bytesPerPixel) return false;
        if (columns == 0 || layout.tiles == nullptr || layout.tile_count % columns != 0)
            return false;
        const uint32_t rows = layout.tile_count / columns;
        columnStart_.assign(1, 0);
        rowStart_.assign(1, 0);
        for (uint32_t c = 0; c < columns; ++c)
            columnStart_.push_back(columnStart_.back() + layout.tiles[c].width);
        for (uint32_t r = 0; r < rows; ++r)
            rowStart_.push_back(rowStart_.back() + layout.tiles[r * columns].height);
        if (columnStart_.back() != header.width || rowStart_.back() != header.height) return false;
        for (uint32_t r = 0; r < rows; ++r)
            for (uint32_t c = 0; c < columns; ++c) {
                const VncRectUpdateTile& tile = layout.tiles[r * columns + c];
                if (tile.width != columnStart_[c + 1] - columnStart_[c] ||
                    tile.height != rowStart_[r + 1] - rowStart_[r])
                    return false;
                if (tile.width == 0 || tile.height == 0) continue;
                if (tile.data == nullptr ||
                    (tile.height > 1 && tile.bytes_per_row < uint64_t(tile.width) * bytesPerPixel))
                    return false;
            }
        return true;
    }

    // The destination of a region that lies inside one layout tile.
    bool destinationFor(uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                        VncCodecZRLE::Destination& into) const {
        const uint32_t c = indexOf(columnStart_, x), r = indexOf(rowStart_, y);
        if (x + w > columnStart_[c + 1] || y + h > rowStart_[r + 1]) return false;
        const VncRectUpdateTile& tile = layout_.tiles[r * layout_.tiles_per_row + c];
        into = {tile.data + (y - rowStart_[r]) * tile.bytes_per_row +
                    uint64_t(x - columnStart_[c]) * bytesPerPixel_,
                tile.bytes_per_row};
        return true;
    }

    // Copies a decoded region that straddles layout tiles into each of them.
    void scatter(const VncCodecZRLE::Destination& from, uint32_t x, uint32_t y, uint32_t w,
                 uint32_t h) const {
        for (uint32_t r = indexOf(rowStart_, y); r + 1 < rowStart_.size() && rowStart_[r] < y + h;
             ++r) {
            for (uint32_t c = indexOf(columnStart_, x);
                 c + 1 < columnStart_.size() && columnStart_[c] < x + w; ++c) {
                const uint32_t left = std::max(x, columnStart_[c]);
                const uint32_t right = std::min(x + w, columnStart_[c + 1]);
                const uint32_t top = std::max(y, rowStart_[r]);
                const uint32_t bottom = std::min(y + h, rowStart_[r + 1]);
                const VncRectUpdateTile& tile = layout_.tiles[r * layout_.tiles_per_row + c];
                for (uint32_t row = top; row < bottom; ++row)
                    std::memcpy(tile.data + (row - rowStart_[r]) * tile.bytes_per_row +
                                    uint64_t(left - columnStart_[c]) * bytesPerPixel_,
                                from.data + (row - y) * from.bytes_per_row +
                                    uint64_t(left - x) * bytesPerPixel_,
                                uint64_t(right - left) * bytesPerPixel_);
            }
        }
    }

  private:
    // The cell of `starts` holding `value`.
    static uint32_t indexOf(const std::vector<uint32_t>& starts, uint32_t value) {
        auto it = std::upper_bound(starts.begin(), starts.end() - 1, value);
        return static_cast<uint32_t>(it - starts.begin()) - 1;
    }

    VncRectUpdateTileLayout layout_;
    uint32_t bytesPerPixel_ = 0;
    std::vector<uint32_t> columnStart_;
    std::vector<uint32_t> rowStart_;
};

// The inflated bytes, collected in one growing buffer up to a limit: in `first` while they
// fit in `firstLimit` bytes, then moved to `overflow`, once `beforeOverflow` (if any) has
// returned.
class InflateBuffer : public VncInflateTarget {
  public:
    struct Area {
        std::unique_ptr<uint8_t[]>& memory;
        uint64_t& capacity;
    };

    InflateBuffer(Area first, uint64_t firstLimit, Area overflow, uint64_t limit,
                  const std::function<void()>* beforeOverflow = nullptr)
        : first_(first),
          overflow_(overflow),
          firstLimit_(firstLimit),
          limit_(limit),
          beforeOverflow_(beforeOverflow) {}

    std::span<uint8_t> room() override {
        if (length_ >= limit_) return {};
        if (length_ == current().capacity) grow();
        return {current().memory.get() + length_, current().capacity - length_};
    }
    bool produced(uint64_t count) override {
        length_ += count;
        return true;
    }
    bool complete() override { return true; }
    bool overflowed() const { return overflowed_; }
    std::span<const uint8_t> data() const { return {current().memory.get(), length_}; }

  private:
    const Area& current() const { return overflowed_ ? overflow_ : first_; }

    void grow() {
        const Area& from = current();
        const uint64_t wanted = std::min(limit_, std::max<uint64_t>(from.capacity * 2, 64 * 1024));
        if (!overflowed_ && wanted > firstLimit_) {
            if (beforeOverflow_) (*beforeOverflow_)();
            overflowed_ = true;
            if (overflow_.capacity > length_) {
                if (length_ > 0) std::memcpy(overflow_.memory.get(), from.memory.get(), length_);
                return;
            }
        }
        const Area& to = current();
        auto larger = std::make_unique_for_overwrite<uint8_t[]>(wanted);
        if (length_ > 0) std::memcpy(larger.get(), from.memory.get(), length_);
        to.memory = std::move(larger);
        to.capacity = wanted;
    }

    Area first_;
    Area overflow_;
    const uint64_t firstLimit_;
    const uint64_t limit_;
    const std::function<void()>* beforeOverflow_;
    uint64_t length_ = 0;
    bool overflowed_ = false;
};

}  // namespace

uint32_t VncCodecZRLE::cpixelBytesForPixelFormat(const vnc_pixel_format& pixelFormat) {
    switch (pixelFormat.bits_per_pixel) {
        case 8:
            return 1;
        case 16:
            return 2;
        case 32:
            return pixelFormat.depth <= 24 ? 3 : 4;
        default:
            return 0;
    }
}

uint64_t VncCodecZRLE::maximumInflatedLength(uint32_t width, uint32_t height,
                                             uint32_t cpixelBytes) {
    // Per tile its subencoding byte and at most a 127-colour palette; per pixel at most a
    // run of one (its pixel or index byte and one length byte), which raw never exceeds.
    const uint64_t tiles =
        uint64_t((width + kTileSize - 1) / kTileSize) * ((height + kTileSize - 1) / kTileSize);
    return tiles * (1 + 127 * uint64_t(cpixelBytes)) +
           uint64_t(width) * height * (std::max<uint64_t>(cpixelBytes, 1) + 1);
}

bool VncCodecZRLE::setPixelSizes(const vnc_pixel_format& pixelFormat) {
    const uint32_t cpixel = cpixelBytesForPixelFormat(pixelFormat);
    if (cpixel == 0) return false;
    bytesPerPixel_ = cpixel;
    outImageBytesPerPixel_ = pixelFormat.bits_per_pixel / 8;
    widen_ = false;
    return true;
}

void VncCodecZRLE::releaseLargeInflateBuffer() {
    if (largeArea_.capacity <= kKeptInflateCapacity) return;
    largeArea_.memory.reset();
    largeArea_.capacity = 0;
}

VncCodecZRLE::VncCodecZRLE()
    : helper_("zrle-tiles", [this](uint32_t slot) { return decodeTiles(posted_[slot].work); }) {}

VncCodecZRLE::~VncCodecZRLE() = default;  // the helper, last made, finishes and stops first

std::optional<std::span<const uint8_t>> VncCodecZRLE::readAndDecompressUpdatewithStream(
    VncReader& reader, const vnc_rect_header& header, uint32_t cpixelBytes) {
    bool large = false;
    return inflateRect(reader, header, cpixelBytes, false, 0, large);
}

std::optional<std::span<const uint8_t>> VncCodecZRLE::inflateRect(VncReader& reader,
                                                                  const vnc_rect_header& header,
                                                                  uint32_t cpixelBytes, bool inArea,
                                                                  uint32_t area, bool& large) {
    uint32_t length = 0;
    if (!reader.readU32(length)) return std::nullopt;
    try {
        // The helper may still be decoding an earlier large rectangle from the large area.
        const std::function<void()> largeAreaFree = [this] { helper_.drain(); };
        const InflateBuffer::Area largeArea{largeArea_.memory, largeArea_.capacity};
        InflateBuffer target(
            inArea ? InflateBuffer::Area{areas_[area].memory, areas_[area].capacity} : largeArea,
            inArea ? kAheadAreaBytes : UINT64_MAX, largeArea,
            maximumInflatedLength(header.width, header.height, cpixelBytes ? cpixelBytes : 4),
            &largeAreaFree);
        const auto status = VncCodecInflater::inflate(reader, zlibStream_, length, target);
        if (status != VncCodecInflater::Status::complete) {
            VncCodecLog(kVncLogWarning, "VncCodecZRLE decode: %ux%u at %u,%u: %s", header.width,
                        header.height, header.x, header.y, VncCodecInflater::describe(status));
            return std::nullopt;
        }
        large = !inArea || target.overflowed();
        return target.data();
    } catch (const std::bad_alloc&) {
        VncCodecLog(kVncLogWarning, "VncCodecZRLE decode: out of memory inflating %ux%u",
                    header.width, header.height);
        return std::nullopt;
    }
}

// Read and inflated while the helper finishes what it holds, then drawn here: nothing runs
// behind it once it answers.
bool VncCodecZRLE::decode(const vnc_rect_header& header, const vnc_pixel_format& pixelFormat,
                          VncReader& reader, const VncBufferAllocator& allocator,
                          vnc_rect_buffer_descriptor& buffer) {
    const bool ok = decodeBuffer(header, pixelFormat, reader, allocator, buffer, false);
    return finishDecoding() && ok;
}

bool VncCodecZRLE::decodeAhead(const vnc_rect_header& header, const vnc_pixel_format& pixelFormat,
                               VncReader& reader, const VncBufferAllocator& allocator,
                               vnc_rect_buffer_descriptor& buffer) {
    return decodeBuffer(header, pixelFormat, reader, allocator, buffer, true);
}

bool VncCodecZRLE::finishDecoding() {
    const bool ok = helper_.finish();
    releaseLargeInflateBuffer();
    return ok;
}

bool VncCodecZRLE::decodeBuffer(const vnc_rect_header& header, const vnc_pixel_format& pixelFormat,
                                VncReader& reader, const VncBufferAllocator& allocator,
                                vnc_rect_buffer_descriptor& buffer, bool ahead) {
    // An earlier failure is this rectangle's too.
    if (helper_.failed()) return false;
    const uint32_t area = helper_.slotForPost();
    const uint32_t cpixel = cpixelBytesForPixelFormat(pixelFormat);
    // A rectangle too large for an area of its own goes to the large area, which holds one.
    bool large = false;
    auto data = inflateRect(reader, header, cpixel, true, area, large);
    if (!data || cpixel == 0) return false;
    // The sizes are the helper's to set while it decodes.
    int64_t outBytes = pixelFormat.bits_per_pixel / 8;
    bool widen = false;
    // No pixels, no buffer; and no tiles, so no data either.
    if (header.width == 0 || header.height == 0) return data->empty();

    if (!allocator) return false;
    // x-5-5-5 pixels are widened as they are written where the allocator takes 32-bit
    // pixels: one pass over the rectangle instead of a second to draw it.
    const int32_t format = pixelOutputFormatForPixelFormat(pixelFormat);
    if (format == kVncPixelOutputFormatRGB555 &&
        allocator(buffer, header.width, header.height, kVncPixelOutputFormatRGB8888)) {
        widen = true;
        outBytes = 4;
    } else {
        buffer.clear();
        if (!allocator(buffer, header.width, header.height, format)) return false;
    }
    if (!VncBufferFits(buffer, header.width, header.height, static_cast<uint32_t>(outBytes)) ||
        buffer.format != (widen ? kVncPixelOutputFormatRGB8888 : format)) {
        VncCodecLog(kVncLogWarning,
                    "VncCodecZRLE decode: the allocator gave a buffer unfit for %ux%u",
                    header.width, header.height);
        return false;
    }
    VncRectUpdateTile tile{header.width, header.height, buffer.bytes_per_row, buffer.data,
                           uint64_t(header.width) * outBytes};
    const TileWork work{*data, header, tile, cpixel, outBytes, widen};
    if (ahead && helper_.shouldPost(large)) {
        posted_[area].work = work;
        if (helper_.post()) return true;
    }
    helper_.drain();
    if (helper_.failed()) return false;
    return decodeTiles(work);
}

bool VncCodecZRLE::decodeTiles(const TileWork& work) {
    bytesPerPixel_ = work.cpixelBytes;
    outImageBytesPerPixel_ = work.outBytes;
    widen_ = work.widen;
    VncRectUpdateTile tile = work.tile;
    const VncRectUpdateTileLayout layout{&tile, 1, 1, static_cast<uint32_t>(work.outBytes)};
    return decodeInflatedData(work.data, work.header, layout);
}

bool VncCodecZRLE::decode(const vnc_rect_header&, const vnc_pixel_format&, VncReader&,
                          VncRenderingDirectPathProvider&, std::string&) {
    return false;
}

bool VncCodecZRLE::decode(const vnc_rect_header& header, const VncRectUpdateTileLayout& layout,
                          const vnc_pixel_format& pixelFormat, VncReader& reader,
                          std::string& fatalError) {
    if (!finishDecoding()) {
        fatalError = "VncCodecZRLE: could not decode the rectangle";
        return false;
    }
    auto data =
        readAndDecompressUpdatewithStream(reader, header, cpixelBytesForPixelFormat(pixelFormat));
    struct Release {
        VncCodecZRLE& codec;
        ~Release() { codec.releaseLargeInflateBuffer(); }
    } release{*this};
    if (!data) {
        fatalError = "VncCodecZRLE: could not read or inflate the rectangle";
        return false;
    }
    if (!setPixelSizes(pixelFormat) || !decodeInflatedData(*data, header, layout)) {
        fatalError = "VncCodecZRLE: could not decode the rectangle";
        return false;
    }
    return true;
}

bool VncCodecZRLE::decodeInflatedData(std::span<const uint8_t> data, const vnc_rect_header& header,
                                      const VncRectUpdateTileLayout& layout) {
    rectHeader_ = header;
    if (header.width == 0 || header.height == 0) return data.empty();
    LayoutGrid grid;
    if (bytesPerPixel_ == 0 ||
        !grid.build(layout, header, static_cast<uint32_t>(outImageBytesPerPixel_))) {
        VncCodecLog(kVncLogWarning,
                    "VncCodecZRLE decode: the tiles do not match the %ux%u rectangle", header.width,
                    header.height);
        return false;
    }
    alignas(8) uint8_t scratch[kTileSize * kTileSize * 4];
    uint64_t position = 0;
    for (uint32_t ty = 0; ty < header.height; ty += kTileSize) {
        const uint32_t th = std::min(kTileSize, header.height - ty);
        for (uint32_t tx = 0; tx < header.width; tx += kTileSize) {
            const uint32_t tw = std::min(kTileSize, header.width - tx);
            if (position >= data.size()) {
                VncCodecLog(kVncLogWarning,
                            "VncCodecZRLE decode: the data ends before tile %u,%u of %ux%u", tx, ty,
                            header.width, header.height);
                return false;
            }
            const uint8_t subencoding = data[position++];
            Destination into;
            const bool direct = grid.destinationFor(tx, ty, tw, th, into);
            if (!direct) into = {scratch, uint64_t(tw) * outImageBytesPerPixel_};
            const auto rest = data.subspan(position);
            int64_t used = -1;
            if (subencoding == 0) {
                used = decodeRaw(rest, into, tw, th);
            } else if (subencoding == 1) {
                used = decodeSolid(rest, into, tw, th);
            } else if (subencoding <= 16) {
                used = decodeWithPalette(rest, into, tw, th, subencoding);
            } else if (subencoding == 128) {
                used = decodeRLE(rest, into, tw, th);
            } else if (subencoding >= 130) {
                used = decodeWithPaletteRLE(rest, into, tw, th, subencoding - 128u);
            }
            // 17-127 and 129 are unused: a tile that would stay undrawn fails the rectangle
            // rather than show whatever the buffer held.
            if (used < 0) {
                VncCodecLog(kVncLogWarning,
                            "VncCodecZRLE decode: tile %u,%u (subencoding %u) of %ux%u is "
                            "malformed",
                            tx, ty, subencoding, header.width, header.height);
                return false;
            }
            position += static_cast<uint64_t>(used);
            if (!direct) grid.scatter(into, tx, ty, tw, th);
        }
    }
    if (position != data.size()) {
        VncCodecLog(kVncLogWarning,
                    "VncCodecZRLE decode: %llu bytes left over after the tiles of %ux%u",
                    (unsigned long long)(data.size() - position), header.width, header.height);
        return false;
    }
    return true;
}

namespace {

// Runs `call` with the pixel's traits (CPIXEL size, widening) as a compile-time type.
template <typename Call>
int64_t withPixel(int64_t cpixelBytes, bool widen, Call call) {
    switch (cpixelBytes) {
        case 1:
            return call(Pixel<1>{});
        case 2:
            return widen ? call(Pixel<2, true>{}) : call(Pixel<2>{});
        case 3:
            return call(Pixel<3>{});
        case 4:
            return call(Pixel<4>{});
    }
    return -1;
}

}  // namespace

int64_t VncCodecZRLE::decodeRaw(std::span<const uint8_t> data, const Destination& into,
                                uint32_t width, uint32_t height) {
    return withPixel(bytesPerPixel_, widen_, [&](auto pixel) {
        return rawTile<decltype(pixel)>(data, into, width, height);
    });
}

int64_t VncCodecZRLE::decodeSolid(std::span<const uint8_t> data, const Destination& into,
                                  uint32_t width, uint32_t height) {
    return withPixel(bytesPerPixel_, widen_, [&](auto pixel) {
        return solidTile<decltype(pixel)>(data, into, width, height);
    });
}

int64_t VncCodecZRLE::decodeWithPalette(std::span<const uint8_t> data, const Destination& into,
                                        uint32_t width, uint32_t height, uint32_t paletteSize) {
    if (paletteSize < 2 || paletteSize > 16) return -1;
    return withPixel(bytesPerPixel_, widen_, [&](auto pixel) {
        return packedPaletteTile<decltype(pixel)>(data, into, width, height, paletteSize);
    });
}

int64_t VncCodecZRLE::decodeRLE(std::span<const uint8_t> data, const Destination& into,
                                uint32_t width, uint32_t height) {
    // The run buffer holds one tile.
    if (width > kTileSize || height > kTileSize) return -1;
    return withPixel(bytesPerPixel_, widen_, [&](auto pixel) {
        using P = decltype(pixel);
        const int64_t used = plainRleTile<P>(data, runTile_.get(), width, height);
        if (used >= 0) placeRunTile<typename P::Out>(runTile_.get(), into, width, height);
        return used;
    });
}

int64_t VncCodecZRLE::decodeWithPaletteRLE(std::span<const uint8_t> data, const Destination& into,
                                           uint32_t width, uint32_t height, uint32_t paletteSize) {
    if (paletteSize < 2 || paletteSize > 127) return -1;
    if (width > kTileSize || height > kTileSize) return -1;
    return withPixel(bytesPerPixel_, widen_, [&](auto pixel) {
        using P = decltype(pixel);
        const int64_t used = paletteRleTile<P>(data, runTile_.get(), width, height, paletteSize);
        if (used >= 0) placeRunTile<typename P::Out>(runTile_.get(), into, width, height);
        return used;
    });
}

}  // namespace velmora
