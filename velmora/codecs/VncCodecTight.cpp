/*
 * Decodes Tight rectangles: plain fills, zlib-compressed pixels that are copied, looked up in a
 * palette or gradient-predicted, and JPEG images. On the buffer road a control byte picks the
 * kind, the allocator supplies memory, and _readCompressedBlock hands batches of rows to a handler
 * that draws them or posts them to a helper. The direct road takes JPEG images alone and writes
 * them into the frame buffer. The zlib streams carry over between rectangles, so rectangles must
 * be decoded in wire order. After decoding ahead, finishDecoding must run before the pixels are
 * used.
 */
#include "velmora/codecs/VncCodecTight.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "velmora/codecs/VncCodecInflater.h"
#include "velmora/codecs/VncCodecLog.h"
#include "velmora/codecs/VncPackedIndexRows.h"
#include "velmora/jpeg/JpegAdapter.h"
#include "velmora/render/VncRenderingDirectPathProvider.h"
#include "velmora/wire/VncReader.h"

namespace velmora {

// Output pixels are stored as host words in the little-endian layouts of the output formats.
static_assert(std::endian::native == std::endian::little);

namespace {

// The first wire byte lands in bits 16 to 23 and the third in bits 0 to 7: bytes 11 22 33 (hex)
// give 0x00112233, which lies in memory as 33 22 11 00.
inline uint32_t tpixelTo32(const uint8_t* p) {
    return uint32_t(p[2]) | uint32_t(p[1]) << 8 | uint32_t(p[0]) << 16;
}

// Copied with memcpy because a row may start at an address that is not aligned for Out.
template <typename Out>
inline void store(uint8_t* at, Out value) {
    std::memcpy(at, &value, sizeof(Out));
}

// One gradient-filtered component: the prediction from the left, upper and upper-left
// neighbours (0 outside the rectangle), clamped, plus the residual, wrapping at max + 1.
inline uint32_t ungradient(uint32_t residual, int32_t left, int32_t above, int32_t aboveLeft,
                           int32_t max) {
    // With left 200, above 100 and upper-left 20 the sum is 280, clamped to 255; a residual of 3
    // then gives 258, which the mask wraps to 2. The mask works because max is one less than a
    // power of two.
    const int32_t prediction = std::clamp(left + above - aboveLeft, 0, max);
    return (residual + static_cast<uint32_t>(prediction)) & static_cast<uint32_t>(max);
}

}  // namespace

// The length is that of the destination in bytes, four for each pixel, so the source must hold
// three quarters as many.
void VncCodecTight24BitTo32Bit(uint8_t* destination, const uint8_t* source,
                               uint64_t destinationLength) {
    VncWiden24BitRow(source, destination, destinationLength / 4, true);
}

// The helper's callback gets a slot number and finds its work in posted_, which decodeDirect and
// drawOrPost fill before they post.
VncCodecTight::VncCodecTight()
    : helper_("tight-rows", [this](uint32_t slot) {
          PostedRows& posted = posted_[slot];
          // A slot holds either an image or rows, and a non-null origin marks an image. Whoever
          // fills a slot must therefore set or clear origin, or the callback would take the wrong
          // branch.
          if (posted.origin) {
              // The text goes no further than this block: decodeImage has logged the failure, and
              // just the result is handed back to the helper.
              std::string error;
              const bool ok = decodeImage(posted.work.header, posted.image, posted.origin,
                                          posted.stride, error);
              // An image's bytes are not kept for a slot that next holds rows.
              std::vector<uint8_t>().swap(posted.image);
              posted.origin = nullptr;
              return ok;
          }
          return drawRows(posted.work, posted.rows.data(), posted.first, posted.count);
      }) {
    for (auto& stream : zlibStreams_) stream = std::make_unique<VncZlibInputStream>();
}

VncCodecTight::~VncCodecTight() = default;

// A new stream forgets the data of earlier rectangles, which later ones may otherwise refer back
// to. Bits 0x05, for example, renew streams 0 and 2 and leave the others as they were.
void VncCodecTight::resetZlibStreams(uint32_t bits) {
    for (uint32_t i = 0; i < kStreamCount; ++i)
        if (bits & (1u << i)) zlibStreams_[i] = std::make_unique<VncZlibInputStream>();
}

// Keeps two sizes, one for the wire and one for the output. They differ at 32 bits per pixel,
// where three bytes are sent and four are written; any depth but 8, 16 and 32 is refused.
bool VncCodecTight::setPixelSizes(const vnc_pixel_format& pixelFormat) {
    switch (pixelFormat.bits_per_pixel) {
        case 8:
            bytesPerPixel_ = 1;
            outImageBytesPerPixel_ = 1;
            break;
        case 16:
            bytesPerPixel_ = 2;
            outImageBytesPerPixel_ = 2;
            break;
        case 32:
            bytesPerPixel_ = 3;
            outImageBytesPerPixel_ = 4;
            break;
        default:
            return false;
    }
    outputFormat_ = VncPixelOutputFormatForPixelFormat(pixelFormat);
    return true;
}

// Seven bits a byte, lowest first, with the top bit saying that another byte follows. Bytes 0x90
// 0x4E give 16 + 78 × 128 = 10000.
bool VncCodecTight::decodeLength(uint32_t& length, VncReader& reader) {
    length = 0;
    for (int i = 0; i < 3; ++i) {
        uint8_t byte = 0;
        if (!reader.readBlocking(1, &byte)) return false;
        if (i == 2) {
            // The third byte has no continuation bit, so all eight of its bits count and the
            // largest length is 4194303.
            length |= uint32_t(byte) << 14;
            return true;
        }
        length |= uint32_t(byte & 0x7F) << (7 * i);
        if (!(byte & 0x80)) return true;
    }
    return true;
}

// Writes one row. Pixels of three bytes are widened to four; those of one or two bytes already
// have the output layout and are copied as they are.
void VncCodecTight::putPixels(int64_t bytesPerPixel, uint8_t* destination, const uint8_t* source,
                              uint32_t count) {
    if (bytesPerPixel == 3) {
        VncCodecTight24BitTo32Bit(destination, source, uint64_t(count) * 4);
    } else {
        std::memcpy(destination, source, uint64_t(count) * bytesPerPixel);
    }
}

// Buffer road ---------------------------------------------------------------------------------

bool VncCodecTight::decode(const vnc_rect_header& header, const vnc_pixel_format& pixelFormat,
                           VncReader& reader, const VncBufferAllocator& allocator,
                           vnc_rect_buffer_descriptor& buffer) {
    // Read and drawn while the helper finishes what it holds, waiting only for what lies
    // beneath it; nothing runs behind it once it answers.
    const bool ok =
        !helper_.failed() && decodeBuffer(header, pixelFormat, reader, allocator, buffer, false);
    // finishDecoding comes first in the expression so that it runs after a failed decode too; the
    // other way round, the helper could still be writing into the buffer when this returns.
    return finishDecoding() && ok;
}

// May return true while the helper still has rows of this rectangle to draw. A posted slot keeps a
// bare pointer to the pixels, so the buffer must stay alive until finishDecoding has returned.
bool VncCodecTight::decodeAhead(const vnc_rect_header& header, const vnc_pixel_format& pixelFormat,
                                VncReader& reader, const VncBufferAllocator& allocator,
                                vnc_rect_buffer_descriptor& buffer) {
    // An earlier failure the helper found is this rectangle's too.
    return !helper_.failed() && decodeBuffer(header, pixelFormat, reader, allocator, buffer, true);
}

// Ends the update: palettes may go to the helper again, and the helper's result covers rectangles
// for which decodeAhead had already answered true.
bool VncCodecTight::finishDecoding() {
    imageInUpdate_ = false;
    return helper_.finish();
}

bool VncCodecTight::decodeBuffer(const vnc_rect_header& header, const vnc_pixel_format& pixelFormat,
                                 VncReader& reader, const VncBufferAllocator& allocator,
                                 vnc_rect_buffer_descriptor& buffer, bool ahead) {
    // Kept in a member for the gradient filter and for the log lines of _readCompressedBlock,
    // which are not given the header.
    rectHeader_ = header;
    if (!setPixelSizes(pixelFormat)) return false;
    uint8_t control = 0;
    if (!reader.readBlocking(1, &control)) return false;
    // The low four bits are obeyed whatever the kind of rectangle, so a fill or an image can renew
    // streams that it does not use itself.
    resetZlibStreams(control & 0x0F);
    const uint8_t type = control >> 4;

    if (type == kControlJpeg) {
        // From here until finishDecoding, palettes are drawn by the caller and not posted.
        imageInUpdate_ = true;
        if (!allocator) return false;
        // The image is decoded here and not by the helper, so older rows still waiting beneath it
        // have to land first or they could be drawn over it.
        if (!waitForRowsBeneath(header)) return false;
        // Planar output is asked for first and 32-bit pixels if the allocator refuses. The record
        // is cleared in between so that nothing of the refused attempt stays in it; decodeJPEGRect
        // then goes by the buffer's format.
        if (!allocator(buffer, header.width, header.height, kVncPixelOutputFormatYUVPlanar)) {
            buffer.clear();
            if (!allocator(buffer, header.width, header.height, kVncPixelOutputFormatRGB8888))
                return false;
        }
        std::string error;
        return decodeJPEGRect(header, reader, buffer, error);
    }
    // Images were dealt with above, so a larger value has no meaning here. Values below the fill
    // are compressed pixels, whose bits give the stream and the filter.
    if (type > kControlFill) {
        VncCodecLog(kVncLogWarning, "VncCodecTight decode: unknown control byte 0x%02x", control);
        return false;
    }

    // The fill pixel and the filter come before the pixels; the buffer is allocated after
    // them, so that it can suit them.
    uint8_t pixel[3] = {0, 0, 0};
    // Stays at copy when the control byte announces no filter. It does so for a fill as well,
    // which keeps fills from being posted further down.
    uint8_t filter = kFilterCopy;
    if (type == kControlFill) {
        if (!reader.readBlocking(static_cast<uint64_t>(bytesPerPixel_), pixel)) return false;
    } else {
        // Control byte 0x60, for example, gives 6 & 3 = stream 2, and as its 0x40 bit is set, a
        // filter byte follows.
        currentStreamIndex_ = (control >> 4) & 0x03;
        if (control & 0x40) {
            if (!reader.readBlocking(1, &filter)) return false;
        }
    }

    // No pixels, no buffer: the rectangle's data is still read, and the streams used.
    const bool empty = header.width == 0 || header.height == 0;
    // Fill and palette pixels of x-5-5-5 are widened as they are written where the allocator
    // takes 32-bit pixels: one pass over the rectangle instead of a second to draw it.
    widened_ = false;
    if (!empty) {
        if (!allocator) return false;
        // Copied and gradient pixels are left out: they keep the 16-bit layout, which the gradient
        // filter needs to read back the neighbours it predicts from.
        const bool widen = outputFormat_ == kVncPixelOutputFormatRGB555 &&
                           (type == kControlFill || filter == kFilterPalette);
        if (widen && allocator(buffer, header.width, header.height, kVncPixelOutputFormatRGB8888)) {
            widened_ = true;
        } else {
            // Reached when no widening is wanted or the allocator refused 32-bit pixels; a refused
            // attempt may have left something in the record.
            buffer.clear();
            if (!allocator(buffer, header.width, header.height, outputFormat_)) return false;
        }
        // The drawing code takes its pixel size from widened_ and not from the buffer, so the
        // buffer's format must agree exactly, or rows would be written at the wrong width.
        const int32_t format = widened_ ? kVncPixelOutputFormatRGB8888 : outputFormat_;
        if (!VncBufferFits(buffer, header.width, header.height,
                           VncBytesPerPixelForOutputFormat(format)) ||
            buffer.format != format) {
            VncCodecLog(kVncLogWarning,
                        "VncCodecTight decode: the allocator gave a buffer unfit for %ux%u",
                        header.width, header.height);
            return false;
        }
    }

    // Holds all that drawRows needs. The members change with the next rectangle while the helper
    // may still be drawing this one, so posted work must not depend on them.
    RectWork work;
    work.header = header;
    work.data = buffer.data;
    work.bytesPerRow = buffer.bytes_per_row;
    work.bytesPerPixel = bytesPerPixel_;
    work.outBytes = widened_ ? 4 : outImageBytesPerPixel_;
    // Palettes go to the helper while it is awake, or for a run of them: their rows are
    // copied for it at a fraction of the cost of drawing them. The copy filter's would cost
    // as much as drawing them here, and a fill costs less than the hand-over. A large palette
    // alone does not wake a sleeping helper: on slide shows that cost more than it saved. Nor
    // do palettes after an image in the same update: an image takes longer to decode than
    // the helper stays awake, and waking it for each palette between images costs more than
    // drawing them here. A rectangle drawn here waits only for what the helper still has
    // beneath it.
    const bool post =
        ahead && !empty && !imageInUpdate_ && filter == kFilterPalette && helper_.shouldPost(false);
    // Called for each batch of rows as it is inflated. Whether to post was settled once above, so
    // the batches of one rectangle are treated alike.
    const RowHandler draw = [&](const uint8_t* rows, uint32_t first, uint32_t count) {
        return drawOrPost(work, rows, first, count, post);
    };

    if (type == kControlFill) {
        // The fill pixel has been read by now, so the reader stands at the next rectangle.
        if (empty) return true;
        work.filter = RectWork::Filter::fill;
        work.colours = 1;
        // A two-byte pixel comes low byte first and is widened to one 32-bit word, just as in a
        // 32-bit fill.
        if (widened_) {
            work.palette[0] = VncWidenRGB555(uint16_t(pixel[0] | pixel[1] << 8));
        } else if (bytesPerPixel_ == 1) {
            // drawRows fills in 32-bit words, so smaller pixels are repeated to make one: 0x2A
            // becomes 0x2A2A2A2A, and a 16-bit 0x1234 becomes 0x12341234.
            work.palette[0] = pixel[0] * 0x01010101u;
        } else if (bytesPerPixel_ == 2) {
            work.palette[0] = uint32_t(pixel[0] | pixel[1] << 8) * 0x00010001u;
        } else {
            work.palette[0] = tpixelTo32(pixel);
        }
        // A fill has no input rows, hence the null pointer; the whole height is drawn in one call.
        return draw(nullptr, 0, header.height);
    }
    switch (filter) {
        case kFilterCopy:
            work.filter = RectWork::Filter::copy;
            return _readCompressedBlock(reader, inputRowBytes(work), header.height,
                                        "decodeWithCopyFilter:", draw);
        case kFilterPalette: {
            uint8_t countByte = 0;
            if (!reader.readBlocking(1, &countByte)) return false;
            work.filter = RectWork::Filter::palette;
            // The byte holds the number of colours less one: 0 means 1 colour and 255 means 256,
            // so the count is never zero and fits the 256-entry arrays.
            work.colours = countByte + 1u;
            uint8_t paletteBytes[256 * 3];
            if (!reader.readBlocking(work.colours * bytesPerPixel_, paletteBytes)) return false;
            for (uint32_t i = 0; i < work.colours; ++i) {
                const uint8_t* entry = paletteBytes + i * bytesPerPixel_;
                // Entries are kept as output pixel values in 32-bit words, whatever the depth; the
                // row drawers narrow them to the pixel size they write.
                work.palette[i] = bytesPerPixel_ == 3   ? tpixelTo32(entry)
                                  : bytesPerPixel_ == 2 ? uint32_t(entry[0] | entry[1] << 8)
                                                        : entry[0];
                if (widened_) work.palette[i] = VncWidenRGB555(uint16_t(work.palette[i]));
            }
            return _readCompressedBlock(reader, inputRowBytes(work), header.height,
                                        work.colours == 2
                                            ? "decodeWithPaletteFilter2Colors:palette:"
                                            : "decodeWithPaletteFilter:palette:",
                                        draw);
        }
        case kFilterGradient:
            // The gradient filter writes to the buffer itself and does not go through drawOrPost,
            // so the wait for older rows has to be made here.
            return waitForRowsBeneath(header) && decodeWithGradientFilter(reader, buffer);
    }
    VncCodecLog(kVncLogWarning, "VncCodecTight decode: unknown filter %u", filter);
    return false;
}

// Length of one row as it comes out of the zlib stream. Two colours take one bit a pixel, padded
// to whole bytes, so 10 pixels need 2 bytes; any other number of colours, one included, takes a
// byte a pixel.
uint64_t VncCodecTight::inputRowBytes(const RectWork& work) {
    const uint64_t width = work.header.width;
    switch (work.filter) {
        case RectWork::Filter::fill:
            return 0;
        case RectWork::Filter::copy:
            return width * uint64_t(work.bytesPerPixel);
        case RectWork::Filter::palette:
            return work.colours == 2 ? (width + 7) / 8 : width;
    }
    return 0;
}

bool VncCodecTight::drawOrPost(const RectWork& work, const uint8_t* rows, uint32_t first,
                               uint32_t count, bool post) {
    if (post) {
        const uint32_t slot = helper_.slotForPost();
        PostedRows& posted = posted_[slot];
        // The palette is the bulk of the work's size: only its colours are copied.
        posted.origin = nullptr;
        posted.work.filter = work.filter;
        posted.work.header = work.header;
        posted.work.data = work.data;
        posted.work.bytesPerRow = work.bytesPerRow;
        posted.work.bytesPerPixel = work.bytesPerPixel;
        posted.work.outBytes = work.outBytes;
        posted.work.colours = work.colours;
        std::copy_n(work.palette, work.colours, posted.work.palette);
        posted.first = first;
        posted.count = count;
        // The rows lie in the staging buffer or on the caller's stack and are reused once the
        // handler returns, so the slot needs its own copy.
        if (rows) posted.rows.assign(rows, rows + inputRowBytes(work) * count);
        // If the helper does not take the work, it is drawn below from the caller's rows, which
        // are still intact.
        if (helper_.post()) return true;
    }
    return waitForRowsBeneath(work.header) && drawRows(work, rows, first, count);
}

// Compares against the whole rectangle of each posted slot, not just the rows it holds. It works
// for images too, as they also store their header in the slot. False means that the helper has
// failed and the caller should give up.
bool VncCodecTight::waitForRowsBeneath(const vnc_rect_header& header) {
    const VncPixelRect rect = header.rect();
    helper_.drainBeneath([&](uint32_t slot) {
        return !posted_[slot].work.header.rect().intersection(rect).isEmpty();
    });
    return !helper_.failed();
}

namespace {

// The rows of a palette of more than two colours in one output pixel size.
template <typename Out>
bool drawIndexRows(const uint8_t* rows, uint32_t width, uint32_t count, uint8_t* out,
                   uint64_t bytesPerRow, const uint32_t* palette32, uint32_t colours,
                   uint32_t& badIndex) {
    // Narrowed once here and not for every pixel. Entries from `colours` upwards stay
    // uninitialised, so no index may be looked up before the check below.
    Out palette[256];
    for (uint32_t i = 0; i < colours; ++i) palette[i] = static_cast<Out>(palette32[i]);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* indexes = rows + uint64_t(i) * width;
        // The row is scanned in full before any of it is written, which keeps the drawing loop
        // free of a test per pixel. With 5 colours, a highest index of 4 passes and 7 is refused;
        // rows above a bad one are already drawn.
        uint8_t highest = 0;
        for (uint32_t x = 0; x < width; ++x) highest = std::max(highest, indexes[x]);
        if (highest >= colours) {
            uint32_t x = 0;
            while (indexes[x] < colours) ++x;
            // Reports the first bad index in the row, which need not be the highest.
            badIndex = indexes[x];
            return false;
        }
        // Locals, not the parameters' memory: a store through the row could alias that, and
        // the loop would load it again for every pixel.
        uint8_t* const row = out + uint64_t(i) * bytesPerRow;
        const Out* const colour = palette;
        for (uint32_t x = 0; x < width; ++x)
            store<Out>(row + uint64_t(x) * sizeof(Out), colour[indexes[x]]);
    }
    return true;
}

// Needs no range check, unlike drawIndexRows: a one-bit index can be just 0 or 1, and both colours
// are present.
template <typename Out>
void drawTwoColourRows(const uint8_t* rows, uint32_t width, uint32_t count, uint8_t* out,
                       uint64_t bytesPerRow, const uint32_t* palette32) {
    // Must agree with inputRowBytes for two colours, since the rows follow each other without a
    // gap.
    const uint64_t rowBytes = (uint64_t(width) + 7) / 8;
    // Four-byte pixels try the special routine first; when it declines, the general expander below
    // draws the same rows.
    if constexpr (sizeof(Out) == 4) {
        if (VncExpandTwoColourRows32(rows, rowBytes, width, count, out, bytesPerRow, palette32[0],
                                     palette32[1]))
            return;
    }
    const Out palette[2] = {static_cast<Out>(palette32[0]), static_cast<Out>(palette32[1])};
    VncPackedIndexRows<1, Out> expander;
    expander.setPalette(palette);
    for (uint32_t i = 0; i < count; ++i)
        expander.expand(rows + i * rowBytes, width, out + uint64_t(i) * bytesPerRow);
}

}  // namespace

// Draws `count` rows starting at row `first` of the rectangle, while `rows` points at the input of
// that first row, not of row 0. It works from its arguments alone, so the helper and the caller
// can both run it.
bool VncCodecTight::drawRows(const RectWork& work, const uint8_t* rows, uint32_t first,
                             uint32_t count) {
    const uint32_t width = work.header.width;
    uint8_t* const out = work.data + uint64_t(first) * work.bytesPerRow;
    switch (work.filter) {
        case RectWork::Filter::fill: {
            // A row need not be a whole number of words: 5 pixels of 2 bytes make 10 bytes, filled
            // as 2 words and a tail of 2 bytes. The repeated pattern makes the first bytes of the
            // word right for the tail.
            const uint64_t rowBytes = uint64_t(width) * work.outBytes;
            const uint64_t words = rowBytes / 4;
            for (uint32_t y = 0; y < count; ++y) {
                uint8_t* row = out + uint64_t(y) * work.bytesPerRow;
                VncFillRow32(row, words, work.palette[0]);
                std::memcpy(row + words * 4, &work.palette[0], rowBytes - words * 4);
            }
            return true;
        }
        case RectWork::Filter::copy: {
            const uint64_t rowBytes = inputRowBytes(work);
            for (uint32_t i = 0; i < count; ++i)
                putPixels(work.bytesPerPixel, out + uint64_t(i) * work.bytesPerRow,
                          rows + i * rowBytes, width);
            return true;
        }
        case RectWork::Filter::palette:
            break;
    }
    // Exactly two colours means packed bits; one colour or more than two means index bytes, as in
    // inputRowBytes.
    if (work.colours == 2) {
        if (work.outBytes == 4)
            drawTwoColourRows<uint32_t>(rows, width, count, out, work.bytesPerRow, work.palette);
        else if (work.outBytes == 2)
            drawTwoColourRows<uint16_t>(rows, width, count, out, work.bytesPerRow, work.palette);
        else
            drawTwoColourRows<uint8_t>(rows, width, count, out, work.bytesPerRow, work.palette);
        return true;
    }
    uint32_t badIndex = 0;
    const bool drawn =
        work.outBytes == 4   ? drawIndexRows<uint32_t>(rows, width, count, out, work.bytesPerRow,
                                                     work.palette, work.colours, badIndex)
        : work.outBytes == 2 ? drawIndexRows<uint16_t>(rows, width, count, out, work.bytesPerRow,
                                                       work.palette, work.colours, badIndex)
                             : drawIndexRows<uint8_t>(rows, width, count, out, work.bytesPerRow,
                                                      work.palette, work.colours, badIndex);
    // Logged here because the helper may be the one drawing, and the caller then learns no more
    // than that something failed.
    if (!drawn)
        VncCodecLog(kVncLogWarning,
                    "VncCodecTight decode: %ux%u at %u,%u: palette index %u out of range (the "
                    "palette has %u colours)",
                    work.header.width, work.header.height, work.header.x, work.header.y, badIndex,
                    work.colours);
    return drawn;
}

// Reads the pixel data of one rectangle and passes it to the handler as whole rows, top to bottom.
// The rows are valid just for the duration of the call.
bool VncCodecTight::_readCompressedBlock(VncReader& reader, uint64_t rowBytes, uint32_t rows,
                                         const char* filter, const RowHandler& handler) {
    const uint64_t size = rowBytes * rows;
    // An empty rectangle ends here: neither a length nor compressed data is read.
    if (size == 0) return true;
    // Very short data is sent as it is, with no length in front, and does not touch the zlib
    // stream. The test is on the unpacked size, which this side can work out for itself.
    if (size < kMinimumCompressedSize) {
        uint8_t raw[kMinimumCompressedSize];
        if (!reader.readBlocking(size, raw)) return false;
        return handler(raw, 0, rows);
    }
    uint32_t length = 0;
    if (!decodeLength(length, reader)) return false;
    // Rows the handler refuses fail the rectangle for the reason it has logged; the
    // compressed data itself was fine then.
    bool refused = false;
    const RowHandler checked = [&](const uint8_t* data, uint32_t first, uint32_t count) {
        if (handler(data, first, count)) return true;
        refused = true;
        return false;
    };
    // Inflated bytes gather in staging_, which all rectangles share; this is why a handler must
    // copy rows it wants to keep.
    VncInflateRowStaging target(staging_, kStagingSize, rowBytes, rows, checked);
    // currentStreamIndex_ was set from this rectangle's control byte. The stream keeps its state
    // afterwards for the next rectangle that names it.
    const auto status =
        VncCodecInflater::inflate(reader, *zlibStreams_[currentStreamIndex_], length, target);
    if (status == VncCodecInflater::Status::complete) return true;
    if (refused) return false;
    VncCodecLog(kVncLogWarning, "VncCodecTight decode: %ux%u at %u,%u, stream %llu: %s",
                rectHeader_.width, rectHeader_.height, rectHeader_.x, rectHeader_.y,
                (unsigned long long)currentStreamIndex_, VncCodecInflater::describe(status));
    if (status == VncCodecInflater::Status::shortOutput)
        VncCodecLog(kVncLogWarning, "-[VncCodecTight %s] failing due to buffer overflow", filter);
    return false;
}

// Each pixel is predicted from decoded neighbours, so rows are handled strictly in order and
// always by the caller, never by the helper.
bool VncCodecTight::decodeWithGradientFilter(VncReader& reader,
                                             vnc_rect_buffer_descriptor& buffer) {
    if (bytesPerPixel_ == 1) {
        VncCodecLog(kVncLogWarning,
                    "VncCodecTight decode: the gradient filter needs 16 or 32 bits per pixel");
        return false;
    }
    const uint32_t width = rectHeader_.width;
    const uint64_t rowBytes = uint64_t(width) * bytesPerPixel_;
    const uint64_t stride = buffer.bytes_per_row;
    const bool is565 = buffer.format == kVncPixelOutputFormatRGB565;
    return _readCompressedBlock(
        reader, rowBytes, rectHeader_.height,
        "decodeWithGradientFilter:", [&](const uint8_t* rows, uint32_t first, uint32_t count) {
            for (uint32_t i = 0; i < count; ++i) {
                const uint32_t y = first + i;
                uint8_t* row = buffer.data + y * stride;
                // Read from the output buffer and not from the input, so the first row of a batch
                // finds the last row of the batch before it.
                const uint8_t* above = y > 0 ? row - stride : nullptr;
                // The residuals are put in their final place and then corrected from left to
                // right, so at each pixel the left neighbour is already decoded while the pixel
                // itself still holds its residual.
                putPixels(bytesPerPixel_, row, rows + i * rowBytes, width);
                if (bytesPerPixel_ == 3) {
                    for (uint32_t x = 0; x < width; ++x) {
                        // The swapped byte order does not matter, since each component is
                        // predicted from its own kind and all share the maximum 255. The fourth
                        // byte is left alone.
                        for (uint32_t c = 0; c < 3; ++c) {
                            const int32_t left = x > 0 ? row[(x - 1) * 4 + c] : 0;
                            const int32_t up = above ? above[x * 4 + c] : 0;
                            const int32_t upLeft = above && x > 0 ? above[(x - 1) * 4 + c] : 0;
                            row[x * 4 + c] = static_cast<uint8_t>(
                                ungradient(row[x * 4 + c], left, up, upLeft, 255));
                        }
                    }
                    continue;
                }
                // 16 bits: red, green, blue fields of format 2 (5-6-5) or 3 (x-5-5-5).
                const uint32_t greenBits = is565 ? 6 : 5;
                // For 5-6-5 the maxima are 31, 63, 31 and the shifts 11, 5, 0; for x-5-5-5 they
                // are 31, 31, 31 and 10, 5, 0.
                const int32_t maxes[3] = {31, int32_t((1u << greenBits) - 1), 31};
                const uint32_t shifts[3] = {5 + greenBits, 5, 0};
                auto component = [&](const uint8_t* pixels, uint32_t at, uint32_t c) -> int32_t {
                    const uint16_t value = uint16_t(pixels[at * 2] | pixels[at * 2 + 1] << 8);
                    return (value >> shifts[c]) & maxes[c];
                };
                for (uint32_t x = 0; x < width; ++x) {
                    const uint16_t residual = uint16_t(row[x * 2] | row[x * 2 + 1] << 8);
                    // The unused top bit of x-5-5-5 takes no part in the prediction and is carried
                    // over from the input.
                    uint16_t value = is565 ? 0 : residual & 0x8000;
                    for (uint32_t c = 0; c < 3; ++c) {
                        const int32_t left = x > 0 ? component(row, x - 1, c) : 0;
                        const int32_t up = above ? component(above, x, c) : 0;
                        const int32_t upLeft = above && x > 0 ? component(above, x - 1, c) : 0;
                        const uint32_t r = (residual >> shifts[c]) & maxes[c];
                        value |= ungradient(r, left, up, upLeft, maxes[c]) << shifts[c];
                    }
                    store<uint16_t>(row + x * 2, value);
                }
            }
            return true;
        });
}

// Reads the length and the image, then decodes into whichever of the two layouts the buffer has.
// The image must match the rectangle's size, which is passed to the decoder.
bool VncCodecTight::decodeJPEGRect(const vnc_rect_header& header, VncReader& reader,
                                   vnc_rect_buffer_descriptor& buffer, std::string& error) {
    uint32_t length = 0;
    if (!decodeLength(length, reader)) {
        error = "VncCodecTight: could not read the length of the JPEG image";
        return false;
    }
    auto jpeg = reader.readBlocking(length);
    if (!jpeg) {
        error = "VncCodecTight: could not read the JPEG image";
        return false;
    }
    // Stays 0 if the buffer suits neither layout, which then fails in the same way as an image
    // that cannot be decoded.
    int decoded = 0;
    if (buffer.format == kVncPixelOutputFormatYUVPlanar && buffer.planes[0] && buffer.planes[1] &&
        buffer.planes[2] && buffer.width >= header.width && buffer.height >= header.height &&
        buffer.bytes_per_row >= header.width) {
        decoded = stbi_wrap_jpeg_decompress_to_yuv(
            jpeg->data(), jpeg->size(), header.width, header.height, buffer.planes[0],
            buffer.planes[1], buffer.planes[2], buffer.bytes_per_row);
    } else if (buffer.format == kVncPixelOutputFormatRGB8888 &&
               VncBufferFits(buffer, header.width, header.height, 4)) {
        decoded =
            stbi_wrap_jpeg_decompress_to_rgb32(jpeg->data(), jpeg->size(), header.width,
                                               header.height, buffer.data, buffer.bytes_per_row);
    }
    if (!decoded) {
        error = "VncCodecTight: the JPEG image does not decode to the rectangle";
        VncCodecLog(kVncLogWarning, "VncCodecTight decode: %ux%u at %u,%u: %s", header.width,
                    header.height, header.x, header.y, error.c_str());
        return false;
    }
    return true;
}

// Direct road -----------------------------------------------------------------------------------

bool VncCodecTight::decode(const vnc_rect_header& header, const vnc_pixel_format&,
                           VncReader& reader, VncRenderingDirectPathProvider& provider,
                           std::string& fatalError) {
    return decodeDirect(header, reader, provider, fatalError, false);
}

// May return true with the image still being decoded into the frame buffer; finishDecoding waits
// for it. The pixel format is not used, as images are written as 32-bit pixels whatever the
// session has.
bool VncCodecTight::decodeDirectAhead(const vnc_rect_header& header, const vnc_pixel_format&,
                                      VncReader& reader, VncRenderingDirectPathProvider& provider,
                                      std::string& fatalError) {
    return decodeDirect(header, reader, provider, fatalError, true);
}

// Shared by the helper's callback and the direct road, so it uses no members. `origin` is the
// rectangle's top-left pixel, not the start of the frame buffer.
bool VncCodecTight::decodeImage(const vnc_rect_header& header, std::span<const uint8_t> image,
                                uint8_t* origin, uint64_t stride, std::string& error) {
    if (stbi_wrap_jpeg_decompress_to_rgb32(image.data(), image.size(), header.width, header.height,
                                           origin, stride))
        return true;
    error = "VncCodecTight: the JPEG image does not decode to the rectangle";
    VncCodecLog(kVncLogWarning, "VncCodecTight decode: %ux%u at %u,%u: %s", header.width,
                header.height, header.x, header.y, error.c_str());
    return false;
}

bool VncCodecTight::decodeDirect(const vnc_rect_header& header, VncReader& reader,
                                 VncRenderingDirectPathProvider& provider, std::string& fatalError,
                                 bool ahead) {
    // The control byte is looked at without being taken. A false return that leaves fatalError
    // alone means that nothing was consumed, so the rectangle can still go by the buffer road.
    if (reader.awaitBytes(1) < 1) {
        fatalError = "VncCodecTight: could not read the control byte";
        return false;
    }
    const uint8_t* peeked = reader.peekBytes(1);
    if (!peeked) {
        fatalError = "VncCodecTight: could not read the control byte";
        return false;
    }
    const uint8_t control = *peeked;
    if (control >> 4 != kControlJpeg) return false;
    // If the rectangle goes by the buffer road after all, decodeBuffer renews the same streams
    // again, which changes nothing because no data has passed through them in between.
    resetZlibStreams(control & 0x0F);

    auto path = provider.directPathForRect({}, kVncPixelOutputFormatRGB8888);
    const vnc_framebuffer* fb = path ? path->framebufferMemory() : nullptr;
    // The image is written as 32-bit pixels inside the frame buffer, or not at all.
    if (!fb || !fb->buffer || fb->bytesPerPixel() != 4 ||
        !fb->paddedBounds().contains(header.rect()))
        return false;
    // A failure of the helper's shows at the next wait.
    waitForRowsBeneath(header);
    imageInUpdate_ = true;

    rectHeader_ = header;
    // Read, not skipped, so that a capture of the session has it too.
    uint8_t consumed = 0;
    if (!reader.readBlocking(1, &consumed)) {
        fatalError = "VncCodecTight: could not read the control byte";
        return false;
    }
    // The control byte is gone by now, so from here on each failure sets fatalError: the rectangle
    // can no longer be handed to the other road.
    uint32_t length = 0;
    if (!decodeLength(length, reader)) {
        fatalError = "VncCodecTight: could not read the length of the JPEG image";
        return false;
    }
    auto jpeg = reader.readBlocking(length);
    if (!jpeg) {
        fatalError = "VncCodecTight: could not read the JPEG image";
        return false;
    }
    // Rows are padded_width apart, not user_width. A width of 1366 is padded to 1368, a stride of
    // 5472 bytes, and a rectangle at x 10, y 2 starts at 2 × 5472 + 40 = 10984.
    const uint64_t stride = fb->padded_width * 4;
    uint8_t* origin = fb->buffer + header.y * stride + uint64_t(header.x) * 4;
    // To the helper while it has nothing else; else here, while it decodes the one before.
    if (ahead && uint64_t(header.width) * header.height >= kPostedImagePixels && helper_.idle() &&
        !helper_.failed()) {
        // The image bytes are moved into the slot because they must outlive this call. The header
        // is stored too, so that waitForRowsBeneath can see what the image covers.
        PostedRows& posted = posted_[helper_.slotForPost()];
        posted.work.header = header;
        posted.image = std::move(*jpeg);
        posted.origin = origin;
        posted.stride = stride;
        if (helper_.post()) {
            // Committed at once, while the helper may still be writing the pixels.
            provider.commitDirectPathForRect(header.rect());
            return true;
        }
        // The helper did not take the image: its bytes are fetched back to be decoded here, and
        // origin is cleared so that the slot no longer passes for an image.
        jpeg = std::move(posted.image);
        posted.origin = nullptr;
    }
    if (!decodeImage(header, *jpeg, origin, stride, fatalError)) return false;
    provider.commitDirectPathForRect(header.rect());
    return true;
}

}  // namespace velmora
