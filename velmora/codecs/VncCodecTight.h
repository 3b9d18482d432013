// Encoding 7 (Tight). Each rectangle opens with a control byte whose low four bits reset
// the four persistent zlib streams and whose high bits choose: a solid fill, a JPEG image,
// or zlib-compressed pixels passed through the copy, palette or gradient filter. Pixels on
// the wire are TPIXELs: red, green, blue bytes for 32-bit formats, else the pixel itself.
//
// Buffer road for everything; the direct road takes JPEG rectangles only and decodes them
// straight into the frame buffer. Through decodeAhead() the palette filter's rows are drawn
// on a helper thread of the codec's while the caller reads and inflates on; through
// decodeDirectAhead() a large image goes to the helper while it has nothing else, so that
// two images decode at once, one there and the next here.
// Filtered data of 12 bytes or more comes behind a compact length and is inflated in bounded
// chunks, row by row into the destination, to exactly the size the filter needs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "velmora/codecs/VncCodec.h"
#include "velmora/codecs/VncDecodeHelper.h"
#include "velmora/zlib/VncZlibInputStream.h"

namespace velmora {

// Widens TPIXELs (red, green, blue) to 32-bit pixels of output format 0 (blue, green, red,
// 0) until `destinationLength` bytes are written.
void VncCodecTight24BitTo32Bit(uint8_t* destination, const uint8_t* source,
                               uint64_t destinationLength);

class VncCodecTight : public VncCodec {
  public:
    static constexpr uint32_t kStreamCount = 4;
    // Filtered data below this size is sent as it is, without zlib.
    static constexpr uint64_t kMinimumCompressedSize = 12;
    // Rows are inflated into a staging area of about this size before the filter runs.
    static constexpr uint64_t kStagingSize = 64 * 1024;

    enum : uint8_t {
        kControlFill = 0x08,
        kControlJpeg = 0x09,
        kControlMaxBasic = 0x07,
        kFilterCopy = 0,
        kFilterPalette = 1,
        kFilterGradient = 2,
    };

    VncCodecTight();
    ~VncCodecTight() override;

    // Buffer road.
    bool decode(const vnc_rect_header& header, const vnc_pixel_format& pixelFormat,
                VncReader& reader, const VncBufferAllocator& allocator,
                vnc_rect_buffer_descriptor& buffer) override;
    // Direct road: JPEG rectangles only; declines anything else without reading.
    bool decode(const vnc_rect_header& header, const vnc_pixel_format& pixelFormat,
                VncReader& reader, VncRenderingDirectPathProvider& provider,
                std::string& fatalError) override;
    using VncCodec::decode;
    bool decodeDirectAhead(const vnc_rect_header& header, const vnc_pixel_format& pixelFormat,
                           VncReader& reader, VncRenderingDirectPathProvider& provider,
                           std::string& fatalError) override;
    // The buffer road with the rows drawn on a helper thread while the caller reads and
    // inflates the next rectangle: on text, drawing takes a tenth of the inflation.
    bool decodeAhead(const vnc_rect_header& header, const vnc_pixel_format& pixelFormat,
                     VncReader& reader, const VncBufferAllocator& allocator,
                     vnc_rect_buffer_descriptor& buffer) override;
    bool finishDecoding() override;

    // Replaces each stream whose bit (0-3) is set with a new one.
    void resetZlibStreams(uint32_t bits);

    // The compact length: 1 to 3 bytes, 7 bits each, the third 8 bits.
    static bool decodeLength(uint32_t& length, VncReader& reader);

    // Bytes that go into the rows: the rows' bytes arrive in order, whole rows at a time.
    using RowHandler = std::function<bool(const uint8_t* rows, uint32_t firstRow, uint32_t count)>;

  private:
    // What a fill's or a filter's rows need to be drawn, whichever thread draws them.
    struct RectWork {
        enum class Filter : uint8_t { fill, copy, palette };
        Filter filter = Filter::copy;
        vnc_rect_header header{};
        uint8_t* data = nullptr;  // the rectangle's first pixel
        uint64_t bytesPerRow = 0;
        int64_t bytesPerPixel = 0;  // TPIXEL bytes
        int64_t outBytes = 0;       // bytes of a drawn pixel
        uint32_t colours = 0;
        // Output pixels; a fill's is the first, repeated to fill a word.
        uint32_t palette[256];
    };
    // Rows handed to the helper, a line of their own each; or an image, decoded into the
    // frame buffer at `origin`.
    struct alignas(64) PostedRows {
        RectWork work;
        uint32_t first = 0, count = 0;
        std::vector<uint8_t> rows;
        std::vector<uint8_t> image;
        uint8_t* origin = nullptr;
        uint64_t stride = 0;
    };
    // Images smaller than this are decoded here: waking the helper would cost more.
    static constexpr uint64_t kPostedImagePixels = 64 * 64;

    bool setPixelSizes(const vnc_pixel_format& pixelFormat);
    bool decodeBuffer(const vnc_rect_header& header, const vnc_pixel_format& pixelFormat,
                      VncReader& reader, const VncBufferAllocator& allocator,
                      vnc_rect_buffer_descriptor& buffer, bool ahead);
    // The bytes a row of the work takes on the wire, inflated.
    static uint64_t inputRowBytes(const RectWork& work);
    // Draws rows `first` to `first + count` of the work here, or posts them to the helper.
    bool drawOrPost(const RectWork& work, const uint8_t* rows, uint32_t first, uint32_t count,
                    bool post);
    static bool drawRows(const RectWork& work, const uint8_t* rows, uint32_t first, uint32_t count);
    // Waits until the helper has drawn what it has of the rectangles the header lies on;
    // false when it failed.
    bool waitForRowsBeneath(const vnc_rect_header& header);
    bool decodeWithGradientFilter(VncReader& reader, vnc_rect_buffer_descriptor& buffer);
    bool decodeJPEGRect(const vnc_rect_header& header, VncReader& reader,
                        vnc_rect_buffer_descriptor& buffer, std::string& error);
    bool decodeDirect(const vnc_rect_header& header, VncReader& reader,
                      VncRenderingDirectPathProvider& provider, std::string& fatalError,
                      bool ahead);
    // The image into 32-bit pixels at `origin`; logs and answers false where it fails.
    static bool decodeImage(const vnc_rect_header& header, std::span<const uint8_t> image,
                            uint8_t* origin, uint64_t stride, std::string& error);
    // Reads `rows` rows of `rowBytes` bytes, raw or inflated through the current stream,
    // and hands them to `handler`. False on a failed read, corrupt data, a size other than
    // the rows', or a refusing handler; `filter` names the filter in the log.
    bool _readCompressedBlock(VncReader& reader, uint64_t rowBytes, uint32_t rows,
                              const char* filter, const RowHandler& handler);
    // Writes one decoded row of `bytesPerPixel`-byte TPIXELs or pixels into the buffer.
    static void putPixels(int64_t bytesPerPixel, uint8_t* destination, const uint8_t* source,
                          uint32_t count);

    std::array<std::unique_ptr<VncZlibInputStream>, kStreamCount> zlibStreams_;
    uint64_t currentStreamIndex_ = 0;
    vnc_rect_header rectHeader_;
    int64_t bytesPerPixel_ = 0;          // TPIXEL bytes
    int64_t outImageBytesPerPixel_ = 0;  // bytes of a decoded pixel
    // This rectangle's x-5-5-5 fill or palette goes into a buffer of 32-bit pixels.
    bool widened_ = false;
    int32_t outputFormat_ = -1;
    std::vector<uint8_t> staging_;
    // A JPEG image came since the caller last waited for the helper (an update's end).
    bool imageInUpdate_ = false;
    PostedRows posted_[VncDecodeHelper::kSlots];
    VncDecodeHelper helper_;  // last: it stops before what its work uses goes
};

}  // namespace velmora
