// Encodings, pixel format, the screen size and the frame-buffer update message.
#include <algorithm>
#include <cstdio>

#include "platform/dispatch/MainDispatcher.h"
#include "velmora/render/VncRenderingDelegate.h"
#include "velmora/session/VncClient.h"
#include "velmora/session/VncClientDelegate.h"
#include "velmora/session/VncLog.h"
#include "velmora/session/VncProtocol.h"
#include "velmora/session/VncReader.h"

namespace velmora {

namespace {

bool isAppleVariant(int32_t variant) {
    return variant == kVncProtocolAppleExtras || variant == kVncProtocolAppleSessionSelection;
}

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
        // Without display information the display scale is 1.
        platform::DispatchQueue::main()->async(
            [renderer, scaling] { renderer->setCursorScaling(scaling); });
        return;
    }
    platform::DispatchQueue::main()->async([self = shared_from_this(), renderer, scaling] {
        auto delegate = self->delegate();
        double scale = delegate ? delegate->cursorScale(*self) : 1.0;
        renderer->setCursorScaling(scale / scaling);
    });
}

// Screen size --------------------------------------------------------------------------------

void VncClient::setScreenSize(VncSize size) {
    {
        std::lock_guard lock(propertiesMutex_);
        if (screenSize_ == size) return;
        screenSize_ = size;
    }
    if (renderingDelegate()) {
        if (platform::DispatchQueue::isMainThread())
            setRendererScreenConfiguration();
        else
            platform::DispatchQueue::main()->syncUnlessCancelled(
                [this] { setRendererScreenConfiguration(); }, closing_);
    } else {
        setRendererScreenConfiguration();
    }
    callDelegate([](VncClientDelegate& delegate, VncClient& client) {
        delegate.vncClientDesktopResolutionChanged(client, client.clientScreenSizeInPoints());
    });
}

void VncClient::setRendererScreenConfiguration() {
    const VncSize size = screenSize();
    const double perPoint = pixelsPerPt();
    if (auto renderer = renderingDelegate()) {
        auto formats = outputFormatsForColorMode(colorMode(), effectiveCodecs());
        VncPixelSize pixels{static_cast<int64_t>(size.width), static_cast<int64_t>(size.height)};
        if (!renderer->setScreenSize(pixels, perPoint, formats)) {
            char reason[96];
            snprintf(reason, sizeof reason, "no frame buffer of %lld x %lld pixels",
                     static_cast<long long>(pixels.width), static_cast<long long>(pixels.height));
            _dispatchAsyncError(kVncErrorCodeCodecError, platform::Value(std::string(reason)));
        }
    }
    std::lock_guard lock(propertiesMutex_);
    clientScreenSizeInPoints_ = {size.width / perPoint, size.height / perPoint};
}

// Frame-buffer updates ------------------------------------------------------------------------

// Reads one FramebufferUpdate after its type byte. Rectangles whose data the session can
// measure without a decoder are read past, so the stream stays in step.
int VncClient::_handleUpdateRect() {
    auto r = reader();
    if (!r) return kVncErrorCodeCouldNotReadFromSocket;
    uint8_t head[3];
    if (!r->readBlocking(sizeof head, head)) return kVncErrorCodeCouldNotReadFromSocket;
    const uint16_t count = vncReadU16(head + 1);
    const uint64_t bytesPerPixel = (currentPixelFormat_.bits_per_pixel + 7) / 8;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t h[12];
        if (!r->readBlocking(sizeof h, h)) return kVncErrorCodeCouldNotReadFromSocket;
        vnc_rect_header header;
        header.x = vncReadU16(h);
        header.y = vncReadU16(h + 2);
        header.width = vncReadU16(h + 4);
        header.height = vncReadU16(h + 6);
        header.enconding_type = static_cast<int32_t>(vncReadU32(h + 8));
        const uint64_t pixels = uint64_t(header.width) * header.height;
        const VncSize screen = screenSize();
        const VncPixelRect frame{0, 0, static_cast<int64_t>(screen.width),
                                 static_cast<int64_t>(screen.height)};
        auto skipLengthPrefixed = [&r](size_t headBytes, size_t lengthAt) {
            uint8_t prefix[16];
            if (!r->readBlocking(headBytes, prefix)) return false;
            return r->discardBlocking(vncReadU32(prefix + lengthAt));
        };
        switch (header.enconding_type) {
            case kVncEncodingRaw:
            case kVncEncodingZlib:
            case kVncEncodingZRLE:
            case kVncEncodingTight:
            case kVncEncodingAppleAdaptiveDCT: {
                if (!frame.contains(header.rect())) return kVncErrorCodeRectOutOfBound;
                bool read = false;
                if (header.enconding_type == kVncEncodingRaw) {
                    read = r->discardBlocking(pixels * bytesPerPixel);
                } else if (header.enconding_type == kVncEncodingZlib ||
                           header.enconding_type == kVncEncodingZRLE) {
                    read = skipLengthPrefixed(4, 0);
                } else {
                    VncLog(4, "VncClient: no decoder for encoding %d", header.enconding_type);
                    return kVncErrorCodeCodecError;
                }
                if (!read) return kVncErrorCodeCouldNotReadFromSocket;
                break;
            }
            case kVncEncodingCopyRect: {
                uint8_t source[4];
                if (!r->readBlocking(sizeof source, source))
                    return kVncErrorCodeCouldNotReadFromSocket;
                if (auto renderer = renderingDelegate())
                    renderer->copyImageRectFrom(
                        header.rect().origin(),
                        {vncReadU16(source), vncReadU16(source + 2), header.width, header.height});
                break;
            }
            case kVncPseudoEncodingDesktopSize:
                setScreenSize({double(header.width), double(header.height)});
                break;
            case kVncPseudoEncodingLastRect:
                return kVncErrorCodeNoError;
            case kVncPseudoEncodingCursor:
                if (!r->discardBlocking(pixels * bytesPerPixel +
                                        uint64_t((header.width + 7) / 8) * header.height))
                    return kVncErrorCodeCouldNotReadFromSocket;
                break;
            case kVncPseudoEncodingCursorPosition:
                break;
            case kVncPseudoEncodingAppleDisplayInfo: {
                uint8_t info[10];
                if (!r->readBlocking(sizeof info, info) ||
                    !r->discardBlocking(uint64_t(28) * vncReadU16(info + 8)))
                    return kVncErrorCodeCouldNotReadFromSocket;
                break;
            }
            case kVncPseudoEncodingAppleDisplayInfo2: {
                uint8_t length[2];
                if (!r->readBlocking(sizeof length, length) ||
                    !r->discardBlocking(vncReadU16(length)))
                    return kVncErrorCodeCouldNotReadFromSocket;
                break;
            }
            case kVncPseudoEncodingAppleCursor:
                if (!skipLengthPrefixed(8, 4)) {
                    _dispatchAsyncError(kVncErrorCodeCouldNotReadFromSocket,
                                        platform::Value("Couldn't read Apple cursor data"));
                    return kVncErrorCodeCouldNotReadFromSocket;
                }
                break;
            default: {
                char reason[32];
                snprintf(reason, sizeof reason, "Codec type : %d", header.enconding_type);
                _dispatchAsyncError(kVncErrorCodeUnknownCodecType,
                                    platform::Value(std::string(reason)));
                return kVncErrorCodeUnknownCodecType;
            }
        }
    }
    return kVncErrorCodeNoError;
}

}  // namespace velmora
