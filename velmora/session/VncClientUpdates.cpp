// Encodings, pixel format, the screen size and the frame-buffer update message with its
// rectangles: codecs, CopyRect, cursors and the first full screen.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <typeinfo>
#include <utility>

#include "platform/dispatch/MainDispatcher.h"
#include "velmora/codecs/VncCodec.h"
#include "velmora/codecs/VncPixelFormat.h"
#include "velmora/render/VncCursor.h"
#include "velmora/render/VncFramebufferDrawing.h"
#include "velmora/render/VncFramebufferMemory.h"
#include "velmora/render/VncRectCommandRenderer.h"
#include "velmora/render/VncRenderingDelegate.h"
#include "velmora/render/VncRenderingDirectPath.h"
#include "velmora/session/VncClient.h"
#include "velmora/session/VncClientDelegate.h"
#include "velmora/session/VncClientSupport.h"
#include "velmora/wire/VncLog.h"
#include "velmora/wire/VncProtocol.h"
#include "velmora/wire/VncReader.h"

namespace velmora {

namespace {

constexpr char kVncCodecErrorDomain[] = "VncCodecErrorDomain";
// The zlib data of the largest cursor (512 × 512 pixels of five bytes) never needs more.
constexpr uint64_t kMaxAppleCursorDataLength =
    uint64_t(kVncCursorMaxDimension) * kVncCursorMaxDimension * 5 + 64 * 1024;

// The decode-buffer output formats offered for a colour mode, in order of preference.
std::vector<int32_t> outputFormatsForColorMode(const std::string& mode,
                                               const std::vector<int32_t>& codecs) {
    if (mode == kVncColorModeMillionsOfColor) {
        bool tight = std::find(codecs.begin(), codecs.end(), kVncEncodingTight) != codecs.end();
        if (tight) return {kVncPixelOutputFormatRGB8888, kVncPixelOutputFormatTightRGB888};
        return {kVncPixelOutputFormatRGB8888};
    }
    if (mode == kVncColorModeHundredsOfColor) return {kVncPixelOutputFormatBGR233};
    return {kVncPixelOutputFormatRGB555, kVncPixelOutputFormatRGB565};
}

}  // namespace

// Encodings ----------------------------------------------------------------------------------

std::vector<int32_t> VncClient::supportedCodecs() {
    return {kVncEncodingAppleAdaptiveDCT,
            kVncEncodingTight,
            kVncPseudoEncodingLastRect,
            kVncEncodingZRLE,
            kVncEncodingZlib,
            kVncEncodingCopyRect,
            kVncPseudoEncodingAppleDisplayInfo2,
            kVncPseudoEncodingAppleDisplayInfo,
            kVncPseudoEncodingCursorPosition,
            kVncPseudoEncodingAppleCursor,
            kVncPseudoEncodingCursor,
            kVncPseudoEncodingDesktopSize,
            kVncEncodingRaw};
}

std::vector<int32_t> VncClient::preferredCodecs() const {
    std::lock_guard lock(propertiesMutex_);
    return preferredCodecs_;
}

void VncClient::setPreferredCodecs(std::vector<int32_t> codecs) {
    std::lock_guard lock(propertiesMutex_);
    preferredCodecs_ = std::move(codecs);
}

std::set<int32_t> VncClient::disabledCodecs() const {
    std::lock_guard lock(propertiesMutex_);
    return disabledCodecs_;
}

void VncClient::setDisabledCodecs(std::set<int32_t> codecs) {
    {
        std::lock_guard lock(propertiesMutex_);
        disabledCodecs_ = std::move(codecs);
    }
    sessionQueue_->async([self = shared_from_this()] {
        uint64_t s = self->state();
        if (s >= kVncStateConnected && s <= kVncStateReserved) self->_sendSupportedCodecs();
    });
}

std::vector<int32_t> VncClient::effectiveCodecs() const {
    std::lock_guard lock(propertiesMutex_);
    std::vector<int32_t> codecs;
    for (int32_t codec : preferredCodecs_)
        if (!disabledCodecs_.count(codec)) codecs.push_back(codec);
    const bool apple = useScreenSharingExtra_ && isAppleVariant(protocol_.load());
    auto drop = [&codecs](std::initializer_list<int32_t> numbers) {
        std::erase_if(codecs, [&](int32_t c) {
            return std::find(numbers.begin(), numbers.end(), c) != numbers.end();
        });
    };
    if (!apple)
        drop({kVncPseudoEncodingAppleDisplayInfo2, kVncPseudoEncodingAppleDisplayInfo,
              kVncPseudoEncodingAppleCursor, kVncPseudoEncodingCursorPosition});
    if (!(apple && useAppleAdaptiveEncoding_)) drop({kVncEncodingAppleAdaptiveDCT});
    if (useTightVncJPEGEncoding_)
        codecs.push_back(kVncPseudoEncodingTightQualityLevel0 + tightVncJPEGEncodingQuality_);
    return codecs;
}

bool VncClient::useTightVncJPEGEncoding() const {
    std::lock_guard lock(propertiesMutex_);
    return useTightVncJPEGEncoding_;
}

void VncClient::setUseTightVncJPEGEncoding(bool use) {
    {
        std::lock_guard lock(propertiesMutex_);
        useTightVncJPEGEncoding_ = use;
    }
    if (state() == kVncStateConnected)
        sessionQueue_->async([self = shared_from_this()] { self->_sendSupportedCodecs(); });
}

int VncClient::tightVncJPEGEncodingQuality() const {
    std::lock_guard lock(propertiesMutex_);
    return tightVncJPEGEncodingQuality_;
}

void VncClient::setTightVncJPEGEncodingQuality(int quality) {
    PLATFORM_ASSERT(
        quality >= 0 && quality <= 9,
        "VncClient: tightVncJPEGEncodingQuality_ >= 0 && tightVncJPEGEncodingQuality_ <= 9");
    {
        std::lock_guard lock(propertiesMutex_);
        tightVncJPEGEncodingQuality_ = quality;
    }
    if (state() == kVncStateConnected)
        sessionQueue_->async([self = shared_from_this()] { self->_sendSupportedCodecs(); });
}

int VncClient::_sendSupportedCodecs() {
    auto codecs = effectiveCodecs();
    VncMessageBuilder message;
    message.u8(kVncClientMessageSetEncodings).u8(0).u16(static_cast<uint16_t>(codecs.size()));
    for (int32_t codec : codecs) message.s32(codec);
    return writeMessage(message.data()) ? kVncErrorCodeNoError : kVncErrorCodeCouldNotWriteToSocket;
}

// Colour mode and pixel format ----------------------------------------------------------------

std::string VncClient::colorMode() const {
    std::lock_guard lock(propertiesMutex_);
    return colorMode_;
}

void VncClient::setColorMode(std::string mode) {
    {
        std::lock_guard lock(propertiesMutex_);
        colorMode_ = std::move(mode);
    }
    uint64_t s = state();
    if (s < kVncStateConnected || s > kVncStateReserved) return;
    sessionQueue_->async([self = shared_from_this()] {
        self->_choosePixelFormat();
        self->_sendPixelFormat();
    });
    setRendererScreenConfiguration();
}

void VncClient::_choosePixelFormat() {
    std::string mode = colorMode();
    if (isAppleVariant(protocol()) && useAppleAdaptiveEncoding())
        mode = kVncColorModeMillionsOfColor;
    auto offered = outputFormatsForColorMode(mode, effectiveCodecs());
    int32_t chosen = kVncPixelOutputFormatNone;
    if (auto renderer = renderingDelegate()) {
        chosen = renderer->supportedPixelFormatInFormats(offered);
    } else {
        for (int32_t format : offered)
            if (VncSupportedPixelFormatForOutputFormat(format)) {
                chosen = format;
                break;
            }
    }
    // A format without a record is never stored or sent: the last one stays.
    if (const vnc_pixel_format* record = VncSupportedPixelFormatForOutputFormat(chosen))
        currentPixelFormat_ = *record;
    else
        VncLog(4, "VncClient: no pixel format for colour mode %s; keeping the current one",
               mode.c_str());
}

bool VncClient::_sendPixelFormat() {
    const vnc_pixel_format& pf = currentPixelFormat_;
    VncMessageBuilder message;
    message.u8(kVncClientMessageSetPixelFormat).zeros(3);
    message.u8(pf.bits_per_pixel).u8(pf.depth).u8(pf.big_endian).u8(pf.true_color);
    message.u16(pf.red_max).u16(pf.green_max).u16(pf.blue_max);
    message.u8(pf.red_shift).u8(pf.green_shift).u8(pf.blue_shift).zeros(3);
    return writeMessage(message.data());
}

// Scaling ------------------------------------------------------------------------------------

double VncClient::desktopScaling() const {
    std::lock_guard lock(propertiesMutex_);
    return desktopScaling_;
}

void VncClient::setDesktopScaling(double scaling) {
    {
        std::lock_guard lock(propertiesMutex_);
        desktopScaling_ = scaling;
    }
    sessionQueue_->async([self = shared_from_this(), scaling] {
        uint64_t s = self->state();
        if (s < kVncStateConnected || s > kVncStateReserved) return;
        // The scaling message is Apple's: other servers would take it for garbage.
        if (isAppleVariant(self->protocol())) self->_sendServerScalingMessage(scaling);
        self->_updateCursorScaling();
    });
}

bool VncClient::_sendServerScalingMessage(double scaling) {
    VncMessageBuilder message;
    message.u8(kVncClientMessageAppleServerScaling).u8(0).f64(scaling);
    return writeMessage(message.data());
}

void VncClient::_updateCursorScaling() {
    auto renderer = renderingDelegate();
    if (!renderer) return;
    const double scaling = desktopScaling();
    if (isAppleVariant(protocol()) && colorMode() == kVncColorModeMillionsOfColor) {
        double displayScale = 1.0;
        if (auto active = activeDisplay()) {
            displayScale = active->pixelsPerPoint();
        } else {
            for (const auto& display : attachedDisplays())
                displayScale = std::max(displayScale, display.pixelsPerPoint());
        }
        const double cursorScale = scaling * displayScale;
        platform::DispatchQueue::main()->async(
            [renderer, cursorScale] { renderer->setCursorScaling(cursorScale); });
        return;
    }
    platform::DispatchQueue::main()->async([self = shared_from_this(), renderer, scaling] {
        auto delegate = self->delegate();
        const double cursorScale = (delegate ? delegate->cursorScale(*self) : 1.0) / scaling;
        self->setCursorScaling(cursorScale);
        renderer->setCursorScaling(cursorScale);
    });
}

// Screen size --------------------------------------------------------------------------------

// The reaction to every report of the screen size (ServerInit, DesktopSize, display
// information): a new size reconfigures the renderer and tells the delegate; then the
// full-screen cycle starts again. Plain RFB servers repeating the size change nothing.
void VncClient::setScreenSize(VncSize size) {
    VncSize old;
    {
        std::lock_guard lock(propertiesMutex_);
        old = screenSize_;
        screenSize_ = size;
    }
    bool notify = true;
    if (!pixelsPerPtChanged_.exchange(false) && old == size) {
        if (!isAppleVariant(protocol())) return;
        notify = false;
    }
    if (notify) {
        bool fits = true;
        if (renderingDelegate() && !platform::DispatchQueue::isMainThread())
            platform::DispatchQueue::main()->syncUnlessCancelled(
                [this, &fits] { fits = setRendererScreenConfiguration(); }, closing_);
        else
            fits = setRendererScreenConfiguration();
        // A size without a frame buffer has been reported as an error; announcing it as the
        // new resolution would contradict that.
        if (fits)
            callDelegate([](VncClientDelegate& delegate, VncClient& client) {
                delegate.vncClientDesktopResolutionChanged(client,
                                                           client.clientScreenSizeInPoints());
            });
    }
    rearmFullScreenCycle();
}

bool VncClient::setRendererScreenConfiguration() {
    const VncSize size = screenSize();
    const double perPoint = pixelsPerPt();
    const VncPixelSize pixels{static_cast<int64_t>(size.width), static_cast<int64_t>(size.height)};
    bool fits = true;
    if (auto renderer = renderingDelegate()) {
        auto formats = outputFormatsForColorMode(colorMode(), effectiveCodecs());
        fits = renderer->setScreenSize(pixels, perPoint, formats);
    } else {
        // Without a renderer the codecs still size their state from the screen (the Apple
        // adaptive codec 128 bytes for every 8 x 8 pixels: 8 GiB for 65535 x 65535): a screen
        // larger than any frame buffer the library makes is refused as a renderer refuses it.
        const int64_t limit = kVncFramebufferMaxDimension;
        fits = pixels.width <= limit && pixels.height <= limit;
    }
    if (!fits) {
        char reason[96];
        snprintf(reason, sizeof reason, "no frame buffer of %lld x %lld pixels",
                 static_cast<long long>(pixels.width), static_cast<long long>(pixels.height));
        _dispatchAsyncError(kVncErrorCodeCodecError, platform::Value(std::string(reason)));
    }
    std::lock_guard lock(propertiesMutex_);
    clientScreenSizeInPoints_ = {size.width / perPoint, size.height / perPoint};
    screenRefused_ = !fits;
    return fits;
}

// Frame-buffer updates ------------------------------------------------------------------------

namespace {

// How long the rectangles of one hand-over to the renderer's queue may take: long enough
// that a hand-over costs nothing next to the decoding, short enough that the view keeps
// taking its snapshots.
constexpr auto kDirectSliceTime = std::chrono::milliseconds(8);
// The largest rectangle decoded within a slice into a buffer of its own (a format the frame
// buffer does not hold); a larger one goes the session thread's buffer road.
constexpr uint64_t kSliceScratchLimit = 16 << 20;

bool readRectHeader(VncReader& r, vnc_rect_header& header) {
    uint8_t h[12];
    if (!r.readBlocking(sizeof h, h)) return false;
    header.x = vncReadU16(h);
    header.y = vncReadU16(h + 2);
    header.width = vncReadU16(h + 4);
    header.height = vncReadU16(h + 6);
    header.enconding_type = static_cast<int32_t>(vncReadU32(h + 8));
    return true;
}

}  // namespace

// The rectangles of an update that take the direct road, decoded on the renderer's queue
// one slice at a time; the first rectangle that takes another road ends the slice and is
// handed back.
struct VncClient::DirectSlice {
    uint32_t next = 0;  // index of the next rectangle
    uint32_t count = 0;
    bool logRects = false;
    bool decodedAny = false;
    // The way the slice ended.
    int status = kVncErrorCodeNoError;
    std::string fatalError;
    bool lastRect = false;
    bool handBack = false;  // `header` is read and waits for the session thread
    vnc_rect_header header;
    std::vector<VncPixelRect> drawn;
};

void VncClient::decodeDirectSlice(DirectSlice& slice, VncRenderingDirectPathProvider& provider,
                                  VncReader& r) {
    const auto end = std::chrono::steady_clock::now() + kDirectSliceTime;
    const VncSize screen = decodingScreenSize();
    const VncPixelRect frame{0, 0, static_cast<int64_t>(screen.width),
                             static_cast<int64_t>(screen.height)};
    // A codec that may still be drawing its last rectangle, and that rectangle. Whatever
    // comes next that uses the frame buffer waits for it, and so does the slice's end.
    VncCodec* ahead = nullptr;
    vnc_rect_header aheadHeader{};
    const auto finishAhead = [&] {
        if (!ahead) return true;
        VncCodec* codec = std::exchange(ahead, nullptr);
        if (codec->finishDecoding()) return true;
        VncLog(4, "Codec error: failed to decode rect %hu, %hu; %hu x %hu  update type %d",
               aheadHeader.x, aheadHeader.y, aheadHeader.width, aheadHeader.height,
               aheadHeader.enconding_type);
        if (slice.status == kVncErrorCodeNoError) slice.status = kVncErrorCodeCodecError;
        return false;
    };
    struct AtEnd {
        const decltype(finishAhead)& finish;
        ~AtEnd() { finish(); }
    } atEnd{finishAhead};
    while (slice.next < slice.count) {
        vnc_rect_header& header = slice.header;
        if (!readRectHeader(r, header)) {
            slice.status = kVncErrorCodeCouldNotReadFromSocket;
            return;
        }
        if (slice.logRects)
            VncLog(7, "rect %u of %u: %u, %u; %u x %u  type %d", slice.next + 1, slice.count,
                   header.x, header.y, header.width, header.height, header.enconding_type);
        if (header.enconding_type == kVncPseudoEncodingLastRect) {
            slice.lastRect = true;
            return;
        }
        if (header.enconding_type == kVncEncodingCopyRect) {
            if (!finishAhead()) return;
            // Within the slice too: a hand-over of its own would make the next slice wait.
            const int status = copyRectInSlice(header, provider, r);
            if (status < 0) {
                slice.handBack = true;
                return;
            }
            if (status != kVncErrorCodeNoError) {
                slice.status = status;
                return;
            }
            ++slice.next;
            if (std::chrono::steady_clock::now() >= end) return;
            continue;
        }
        VncCodec* codec = _codecForType(header.enconding_type);
        if (!codec) {
            slice.handBack = true;
            return;
        }
        slice.decodedAny = true;
        if (!frame.contains(header.rect())) {
            slice.status = kVncErrorCodeRectOutOfBound;
            return;
        }
        // A codec keeps its own rectangles in order.
        if (codec != ahead && !finishAhead()) return;
        // Not the update's last rectangle: the slice would wait for it at once.
        const bool lastOfUpdate = slice.next + 1 == slice.count;
        const bool direct =
            lastOfUpdate ? codec->decode(header, currentPixelFormat_, r, provider, slice.fatalError)
                         : codec->decodeDirectAhead(header, currentPixelFormat_, r, provider,
                                                    slice.fatalError);
        if (direct && !lastOfUpdate) {
            ahead = codec;
            aheadHeader = header;
        }
        if (!direct) {
            if (!slice.fatalError.empty()) {
                // Raw pixels cut short fail as they do on the buffer road.
                if (header.enconding_type == kVncEncodingRaw) {
                    VncLog(4,
                           "Codec error: failed to decode rect %hu, %hu; %hu x %hu  update type 0",
                           header.x, header.y, header.width, header.height);
                    slice.status = kVncErrorCodeCodecError;
                } else {
                    slice.status = kVncErrorCodeStreamError;
                }
                return;
            }
            // Declined: the buffer road, writing straight into the frame buffer, within the
            // slice instead of a hand-over to the renderer per rectangle.
            const FramebufferRoad road =
                decodeIntoFramebuffer(*codec, header, provider, r, lastOfUpdate);
            if (road == FramebufferRoad::unavailable) {
                slice.handBack = true;
                return;
            }
            if (road == FramebufferRoad::failed) {
                VncLog(4, "Codec error: failed to decode rect %hu, %hu; %hu x %hu  update type %d",
                       header.x, header.y, header.width, header.height, header.enconding_type);
                slice.status = kVncErrorCodeCodecError;
                return;
            }
            if (road == FramebufferRoad::decodedAhead) {
                ahead = codec;
                aheadHeader = header;
            }
        }
        ++slice.next;
        if (isFullScreenUpdateRequired_) slice.drawn.push_back(header.rect());
        if (std::chrono::steady_clock::now() >= end) return;
    }
}

// On the renderer's queue, within a slice: a CopyRect as the renderer does it (one outside
// the frame buffer is left undone). -1 (nothing read) where the renderer exposes no frame
// buffer.
int VncClient::copyRectInSlice(const vnc_rect_header& header,
                               VncRenderingDirectPathProvider& provider, VncReader& r) {
    auto path = provider.directPathForRect({}, kVncPixelOutputFormatRGB8888);
    if (!path) path = provider.directPathForRect({}, kVncPixelOutputFormatRGB555);
    const vnc_framebuffer* fb = path ? path->framebufferMemory() : nullptr;
    if (!fb || !fb->buffer) return -1;
    uint8_t source[4];
    if (!r.readBlocking(sizeof source, source)) return kVncErrorCodeCouldNotReadFromSocket;
    const VncPixelRect from{vncReadU16(source), vncReadU16(source + 2), header.width,
                            header.height};
    if (VncFramebufferCopyImageRect(*fb, header.rect().origin(), from))
        provider.commitDirectPathForRect(header.rect());
    return kVncErrorCodeNoError;
}

// On the renderer's queue, within a slice: a codec's buffer road with the frame buffer
// itself as the buffer when the codec asks for the frame buffer's format, else a scratch
// buffer drawn afterwards as the renderer draws a buffer. Unavailable (nothing read) where
// the renderer exposes no frame buffer or the rectangle is too large for the scratch buffer.
// Into the frame buffer itself the codec may decode ahead: decodedAhead. Not the update's last
// rectangle: the slice waits for it at once, so a codec's helper would only cost a wake-up.
VncClient::FramebufferRoad VncClient::decodeIntoFramebuffer(
    VncCodec& codec, const vnc_rect_header& header, VncRenderingDirectPathProvider& provider,
    VncReader& r, bool lastOfUpdate) {
    const VncPixelRect rect = header.rect();
    auto path = provider.directPathForRect(rect, kVncPixelOutputFormatRGB8888);
    if (!path) path = provider.directPathForRect(rect, kVncPixelOutputFormatRGB555);
    const vnc_framebuffer* fb = path ? path->framebufferMemory() : nullptr;
    if (!fb || !fb->buffer || !fb->paddedBounds().contains(rect) ||
        uint64_t(header.width) * header.height * 4 > kSliceScratchLimit)
        return FramebufferRoad::unavailable;
    const int32_t format =
        fb->bytesPerPixel() == 4 ? kVncPixelOutputFormatRGB8888 : kVncPixelOutputFormatRGB555;

    bool inScratch = false;
    VncBufferAllocator allocator = [&](vnc_rect_buffer_descriptor& buffer, uint32_t width,
                                       uint32_t height, int32_t wanted) {
        if (width != header.width || height != header.height) return false;
        uint32_t bytesPerPixel = 0;
        if (wanted == format) {
            bytesPerPixel = static_cast<uint32_t>(fb->bytesPerPixel());
            buffer.data = fb->buffer + uint64_t(rect.y) * fb->bytesPerRow() +
                          uint64_t(rect.x) * bytesPerPixel;
            buffer.bytes_per_row = fb->bytesPerRow();
        } else {
            // What the frame buffer can draw from.
            if (wanted == kVncPixelOutputFormatRGB8888) bytesPerPixel = 4;
            if (wanted == kVncPixelOutputFormatRGB555) bytesPerPixel = 2;
            if (bytesPerPixel == 0) return false;
            const uint64_t size = uint64_t(width) * height * bytesPerPixel;
            if (sliceScratch_.size() < size) sliceScratch_.resize(size);
            buffer.data = sliceScratch_.data();
            buffer.bytes_per_row = uint64_t(width) * bytesPerPixel;
            inScratch = true;
        }
        buffer.width = width;
        buffer.height = height;
        buffer.bytes_per_pixel = bytesPerPixel;
        buffer.format = wanted;
        return true;
    };
    vnc_rect_buffer_descriptor buffer;
    const bool ahead = !lastOfUpdate;
    if (ahead ? !codec.decodeAhead(header, currentPixelFormat_, r, allocator, buffer)
              : !codec.decode(header, currentPixelFormat_, r, allocator, buffer))
        return FramebufferRoad::failed;
    // A scratch buffer is drawn from at once.
    if (inScratch && !codec.finishDecoding()) return FramebufferRoad::failed;
    // As the renderer does with a buffer: what it cannot draw is left undrawn.
    if (inScratch && buffer.hasBuffer())
        VncFramebufferBlitRect(*fb, {buffer.data, buffer.bytes_per_row * buffer.height},
                               buffer.bytes_per_row, buffer.format, rect);
    if (sliceScratch_.size() > (4u << 20)) {
        sliceScratch_.clear();  // a rare large one keeps no memory
        sliceScratch_.shrink_to_fit();
    }
    provider.commitDirectPathForRect(rect);
    return inScratch || !ahead ? FramebufferRoad::decoded : FramebufferRoad::decodedAhead;
}

// Reads one FramebufferUpdate after its type byte. A non-zero status leaves the rest of the
// message unread; the message loop then ends the session.
int VncClient::_handleUpdateRect() {
    auto r = reader();
    if (!r) return kVncErrorCodeCouldNotReadFromSocket;
    uint8_t head[3];
    if (!r->readBlocking(sizeof head, head)) return kVncErrorCodeCouldNotReadFromSocket;
    DirectSlice slice;
    slice.count = vncReadU16(head + 1);
    slice.logRects = logRectInDebug();
    auto renderer = renderingDelegate();
    auto provider = renderer ? renderer->directPathProvider() : nullptr;
    // The first-full-screen check runs after codec rectangles only. An update of none (a
    // cursor alone, say) would otherwise end the cycle's requests and stall the screen.
    auto keepCycleGoing = [&] {
        if (!slice.decodedAny && isFullScreenUpdateRequired_ && isReceivingScreenUpdates_)
            _sendUpdateRequest(true);
    };
    while (slice.next < slice.count) {
        // Direct-road rectangles go over to the renderer's queue a slice at a time, not one
        // round trip each.
        if (provider) {
            slice.handBack = false;
            slice.drawn.clear();
            provider->queue()->sync([&] { decodeDirectSlice(slice, *provider, *r); });
            for (const auto& rect : slice.drawn)
                if (isFullScreenUpdateRequired_) checkAndNotifyIfUpdateIsFullScreen(rect);
            if (slice.status == kVncErrorCodeStreamError && !slice.fatalError.empty()) {
                auto underlying = std::make_shared<const platform::Error>(
                    kVncCodecErrorDomain, kVncErrorCodeCodecError,
                    platform::Value(platform::Dictionary{
                        {platform::NSLocalizedDescriptionKey, slice.fatalError}}));
                _dispatchAsyncError(kVncErrorCodeStreamError, platform::Value(), underlying);
                return kVncErrorCodeStreamError;
            }
            if (slice.status != kVncErrorCodeNoError) return slice.status;
            if (slice.lastRect) {
                keepCycleGoing();
                return kVncErrorCodeNoError;
            }
            if (!slice.handBack) continue;
        } else {
            if (!readRectHeader(*r, slice.header)) return kVncErrorCodeCouldNotReadFromSocket;
            const vnc_rect_header& header = slice.header;
            if (slice.logRects)
                VncLog(7, "rect %u of %u: %u, %u; %u x %u  type %d", slice.next + 1, slice.count,
                       header.x, header.y, header.width, header.height, header.enconding_type);
            if (header.enconding_type == kVncPseudoEncodingLastRect) {
                keepCycleGoing();
                return kVncErrorCodeNoError;
            }
        }
        const vnc_rect_header header = slice.header;
        VncCodec* codec = _codecForType(header.enconding_type);
        slice.decodedAny |= codec != nullptr;
        const int status = codec ? handleCodecRect(*codec, header, *r, provider != nullptr)
                                 : handlePseudoRect(header, *r);
        if (status != kVncErrorCodeNoError) return status;
        ++slice.next;
    }
    keepCycleGoing();
    return kVncErrorCodeNoError;
}

int VncClient::handleCodecRect(VncCodec& codec, const vnc_rect_header& header, VncReader& r,
                               bool triedDirectRoad) {
    const VncSize screen = decodingScreenSize();
    const VncPixelRect frame{0, 0, static_cast<int64_t>(screen.width),
                             static_cast<int64_t>(screen.height)};
    const VncPixelRect rect = header.rect();
    if (!frame.contains(rect)) return kVncErrorCodeRectOutOfBound;

    auto renderer = renderingDelegate();
    auto fail = [this](const std::string& text) {
        auto underlying = std::make_shared<const platform::Error>(
            kVncCodecErrorDomain, kVncErrorCodeCodecError,
            platform::Value(platform::Dictionary{{platform::NSLocalizedDescriptionKey, text}}));
        _dispatchAsyncError(kVncErrorCodeStreamError, platform::Value(), underlying);
        return kVncErrorCodeStreamError;
    };
    bool done = false;
    std::string fatalError;
    auto provider = renderer ? renderer->directPathProvider() : nullptr;
    if (provider && !triedDirectRoad) {
        provider->queue()->sync(
            [&] { done = codec.decode(header, currentPixelFormat_, r, *provider, fatalError); });
        if (!done && !fatalError.empty()) return fail(fatalError);
    }
    if (!done) {
        if (auto commands = std::dynamic_pointer_cast<VncRectCommandRenderer>(renderer)) {
            done = codec.decode(header, commands, currentPixelFormat_, r, fatalError);
            if (!done && !fatalError.empty()) return fail(fatalError);
        }
    }
    if (!done) {
        vnc_rect_buffer_descriptor buffer;
        VncBufferAllocator allocator = [renderer, token = decodeCancellation_](
                                           vnc_rect_buffer_descriptor& descriptor, uint32_t width,
                                           uint32_t height, int32_t format) {
            return renderer && renderer->allocateBuffer(descriptor, format, width, height, token);
        };
        if (!codec.decode(header, currentPixelFormat_, r, allocator, buffer)) {
            VncLog(4,
                   "Codec error: failed to decode rect %hu, %hu; %hu x %hu  update type %d (%x), "
                   "codec %p (class %s), direct path %p",
                   header.x, header.y, header.width, header.height, header.enconding_type,
                   static_cast<uint32_t>(header.enconding_type), static_cast<void*>(&codec),
                   typeid(codec).name(), static_cast<void*>(provider.get()));
            if (buffer.hasBuffer() && renderer) renderer->releaseBuffer(buffer);
            return kVncErrorCodeCodecError;
        }
        if (renderer) renderer->renderAndReleaseBuffer(buffer, rect);
    }
    if (isFullScreenUpdateRequired_) checkAndNotifyIfUpdateIsFullScreen(rect);
    return kVncErrorCodeNoError;
}

int VncClient::handlePseudoRect(const vnc_rect_header& header, VncReader& r) {
    switch (header.enconding_type) {
        case kVncEncodingCopyRect:
            return _handleCopyRect(header, r);
        case kVncPseudoEncodingCursorPosition:
            return _handleCursorPosition(header);
        case kVncPseudoEncodingAppleDisplayInfo:
            return _handleAppleDisplayInfo(r);
        case kVncPseudoEncodingAppleDisplayInfo2:
            return _handleAppleDisplayInfo2(r);
        case kVncPseudoEncodingAppleCursor:
            return _handleAppleCursor(header, r);
        case kVncPseudoEncodingCursor:
            return _handleCursor(header, r);
        case kVncPseudoEncodingDesktopSize:
            setScreenSize({double(header.width), double(header.height)});
            if (isFullScreenUpdateRequired_ && isFullScreenUpdateRequested_)
                _sendUpdateRequest(false);
            return kVncErrorCodeNoError;
        default: {
            char reason[32];
            snprintf(reason, sizeof reason, "Codec type : %d", header.enconding_type);
            _dispatchAsyncError(kVncErrorCodeUnknownCodecType,
                                platform::Value(std::string(reason)));
            return kVncErrorCodeUnknownCodecType;
        }
    }
}

// The renderer leaves a CopyRect whose source or destination is outside its frame buffer
// undone.
int VncClient::_handleCopyRect(const vnc_rect_header& header, VncReader& r) {
    uint8_t source[4];
    if (!r.readBlocking(sizeof source, source)) return kVncErrorCodeCouldNotReadFromSocket;
    if (auto renderer = renderingDelegate())
        renderer->copyImageRectFrom(
            header.rect().origin(),
            {vncReadU16(source), vncReadU16(source + 2), header.width, header.height});
    return kVncErrorCodeNoError;
}

int VncClient::_handleCursorPosition(const vnc_rect_header& header) {
    const VncPoint point = clientPointPositionForPixel({double(header.x), double(header.y)});
    // On the pointer's queue, so that a pointer event and the server never interleave.
    mouseQueue_->sync([this, point] {
        std::lock_guard lock(inputMutex_);
        mousePosition_ = point;
    });
    if (auto renderer = renderingDelegate())
        platform::DispatchQueue::main()->async(
            [renderer, point] { renderer->cursorPositionChanged(point); });
    callDelegate([point](VncClientDelegate& delegate, VncClient& client) {
        delegate.vncClientCursorPositionChanged(client, point);
    });
    return kVncErrorCodeNoError;
}

void VncClient::showCursor(const VncCursor& cursor) {
    if (auto renderer = renderingDelegate())
        platform::DispatchQueue::main()->async([renderer, cursor] {
            renderer->didReceiveNewCursor(cursor.image, cursor.centerOffset);
        });
}

// −239: pixels in the session's format and a bit mask. A cursor too large to be real is
// not read at all: its data stays on the stream, so the update ends.
int VncClient::_handleCursor(const vnc_rect_header& header, VncReader& r) {
    if (header.width == 0 || header.height == 0) return kVncErrorCodeNoError;
    if (!VncCursorIsReadable(header, currentPixelFormat_)) {
        char reason[96];
        snprintf(reason, sizeof reason, "Cursor of %u x %u pixels at %u bits a pixel refused",
                 header.width, header.height, currentPixelFormat_.bits_per_pixel);
        _dispatchAsyncError(kVncErrorCodeCodecError, platform::Value(std::string(reason)));
        return kVncErrorCodeCodecError;
    }
    auto cursor = VncCursor::withHeader(header, currentPixelFormat_, r);
    if (!cursor) return kVncErrorCodeCouldNotReadFromSocket;
    showCursor(*cursor);
    return kVncErrorCodeNoError;
}

// 1104: identifier, length, and that many bytes of zlib data; length 0 shows the cursor
// sent earlier under the identifier. A failed read ends the update.
int VncClient::_handleAppleCursor(const vnc_rect_header& header, VncReader& r) {
    uint8_t head[8];
    if (!r.readBlocking(sizeof head, head)) {
        _dispatchAsyncError(kVncErrorCodeCouldNotReadFromSocket,
                            platform::Value("Couldn't read Apple cursor data"));
        return kVncErrorCodeCouldNotReadFromSocket;
    }
    const uint32_t identifier = vncReadU32(head);
    const uint32_t length = vncReadU32(head + 4);
    if (length > kMaxAppleCursorDataLength) {
        char reason[96];
        snprintf(reason, sizeof reason, "Apple cursor data of %u bytes refused", length);
        _dispatchAsyncError(kVncErrorCodeCodecError, platform::Value(std::string(reason)));
        return kVncErrorCodeCodecError;
    }
    if (length > 0) {
        std::vector<uint8_t> record(8 + uint64_t(length));
        std::memcpy(record.data(), &identifier, 4);
        std::memcpy(record.data() + 4, &length, 4);
        if (!r.readBlocking(length, record.data() + 8)) {
            _dispatchAsyncError(kVncErrorCodeCouldNotReadFromSocket,
                                platform::Value("Couldn't read Apple cursor data"));
            return kVncErrorCodeCouldNotReadFromSocket;
        }
        if (auto cursor = VncCursor::withHeader(header, record))
            appleCursorCache_.insert(identifier, std::move(*cursor));
    }
    if (auto cursor = appleCursorCache_.find(identifier)) showCursor(*cursor);
    return kVncErrorCodeNoError;
}

// First full screen -------------------------------------------------------------------------

// While the full-screen cycle runs: has the screen (or, with Apple's displays, the display
// that matters) been covered? If not, ask for more; if so, start the regular requests and
// tell the delegate the first time.
void VncClient::checkAndNotifyIfUpdateIsFullScreen(const VncPixelRect& rect) {
    const VncSize screen = screenSize();
    double cornerX = screen.width, cornerY = screen.height;
    bool covered = false;
    const auto displays = attachedDisplays();
    if (!displays.empty() && !activeDisplay()) {
        if (!receivedFullDisplayLayoutInformation_) {
            fullScreenPixelsReceived_ += uint64_t(rect.width) * uint64_t(rect.height);
            if (fullScreenPixelsReceived_ < numberOfPixelsInLargestDisplay_) {
                _sendUpdateRequest(true);
                return;
            }
            covered = true;
        } else {
            const VncDisplay* target = &displays.front();
            for (const auto& display : displays)
                if (display.hasMenuBar()) target = &display;
            const VncRect bounds = target->absoluteBounds();
            if (bounds.width == 0 || bounds.height == 0) {
                const double scaling = desktopScaling();
                cornerX = bounds.x + target->resolution().width * scaling;
                cornerY = bounds.y + target->resolution().height * scaling;
            } else {
                cornerX = bounds.x + bounds.width;
                cornerY = bounds.y + bounds.height;
            }
        }
    }
    if (!covered) {
        const double px = cornerX - 1, py = cornerY - 1;
        if (!(px >= rect.x && py >= rect.y && px < rect.maxX() && py < rect.maxY())) {
            _sendUpdateRequest(true);
            return;
        }
    }
    isFullScreenUpdateRequired_ = false;
    _sendUpdateRequestAndDispatchNewRequest();
    if (!gotFullScreen_.exchange(true))
        callDelegate([](VncClientDelegate& delegate, VncClient& client) {
            delegate.vncClientFullScreenIsDrawn(client);
        });
}

}  // namespace velmora
