#include "velmora/adaptive-codec-apple/VncCodecAppleAdaptiveDCT.h"

#include <climits>

#include "velmora/adaptive-codec-apple/AdaptiveCommandGenerator.h"
#include "velmora/codecs/VncCodecLog.h"
#include "velmora/wire/VncReader.h"

namespace velmora {

namespace {

constexpr double kMessageBodyTimeout = 30.0;

}  // namespace

VncCodecAppleAdaptiveDCT::VncCodecAppleAdaptiveDCT() {
    adaptive_decoder_init(&dec_);
}

VncCodecAppleAdaptiveDCT::~VncCodecAppleAdaptiveDCT() {
    destroyCommandState();
}

bool VncCodecAppleAdaptiveDCT::decode(const vnc_rect_header&, const vnc_pixel_format&, VncReader&,
                                      const VncBufferAllocator&, vnc_rect_buffer_descriptor&) {
    return false;
}

void VncCodecAppleAdaptiveDCT::setFramebufferWidth(uint32_t width, uint32_t height) {
    adaptive_decoder_set_framebuffer_size(&dec_, width, height);
}

bool VncCodecAppleAdaptiveDCT::adaptive_quality_read_message(VncReader& reader,
                                                             const vnc_rect_header& header,
                                                             std::vector<uint8_t>& message,
                                                             std::string& fatalError) {
    uint8_t prefix[4];
    if (!reader.readBlocking(4, prefix)) {
        fatalError = "VncCodecAppleAdaptiveDCT: reading the message length failed";
        return false;
    }
    const uint32_t length = uint32_t(prefix[0]) << 24 | uint32_t(prefix[1]) << 16 |
                            uint32_t(prefix[2]) << 8 | prefix[3];
    if (length > kMaximumMessageSize) {
        // The body cannot be skipped safely, so the rectangle fails here rather than
        // leaving the stream inside it.
        char text[256];
        std::snprintf(text, sizeof text,
                      "%u byte DCT rectangle: %u x %u at %u, %u exceeds maximum message size of %u",
                      length, header.width, header.height, header.x, header.y, kMaximumMessageSize);
        VncCodecLog(kVncLogError, "%s", text);
        fatalError = text;
        return false;
    }
    message.clear();
    if (length == 0) return true;
    auto body = reader.readBlocking(uint64_t(length), kMessageBodyTimeout);
    if (!body) {
        fatalError = "VncCodecAppleAdaptiveDCT: reading a message of " + std::to_string(length) +
                     " bytes failed";
        return false;
    }
    message = std::move(*body);
    return true;
}

bool VncCodecAppleAdaptiveDCT::runDecoding(const std::function<void()>& decodeSteps,
                                           std::string& fatalError) {
    if (dec_.error) return false;
    try {
        decodeSteps();
    } catch (const AdaptiveDecodeError&) {
        dec_.error = true;
        fatalError = std::move(dec_.error_str);
        dec_.error_str.clear();
        return false;
    }
    return true;
}

bool VncCodecAppleAdaptiveDCT::decodeMessage(const vnc_rect_header& header,
                                             std::span<const uint8_t> message,
                                             uint32_t* targetMemory, const int_rect& screenArea,
                                             uint32_t bytesPerRow, std::string& fatalError) {
    if (message.size() > kMaximumMessageSize) {
        fatalError = "VncCodecAppleAdaptiveDCT: message exceeds the maximum size";
        return false;
    }
    if (!targetMemory || bytesPerRow / 4 < screenArea.width) {
        fatalError = "VncCodecAppleAdaptiveDCT: target rows shorter than the screen area";
        return false;
    }
    const uint32_t length = uint32_t(message.size());
    const adaptive_rect rect{header.x, header.y, header.width, header.height};
    return runDecoding(
        [&] {
            if (length == 0) return;
            const uint8_t kind = message[0];
            switch (kind) {
                case 2:
                    adaptive_decode_type2(&dec_, message.data(), length);
                    break;
                case 1:
                    adaptive_decode_type1(&dec_, message.data(), length, rect, targetMemory,
                                          screenArea, bytesPerRow);
                    break;
                case 0:
                    if (length >= 7) {
                        adaptive_decode_type0(&dec_, message.data(), length, rect, targetMemory,
                                              screenArea, bytesPerRow);
                    }
                    break;
                default:
                    VncCodecLog(kVncLogWarning, "Invalid adaptive encoding message type %u", kind);
                    fail_dec(&dec_, "type <= 2", __LINE__, " type = %u\n", kind);
            }
        },
        fatalError);
}

bool VncCodecAppleAdaptiveDCT::decode(const vnc_rect_header& header, VncReader& reader,
                                      uint32_t* targetMemory, const int_rect& screenArea,
                                      uint32_t bytesPerRow, std::string& fatalError) {
    std::vector<uint8_t> message;
    if (!adaptive_quality_read_message(reader, header, message, fatalError)) return false;
    return decodeMessage(header, message, targetMemory, screenArea, bytesPerRow, fatalError);
}

bool VncCodecAppleAdaptiveDCT::decode(const vnc_rect_header& header, const vnc_pixel_format&,
                                      VncReader& reader, VncRenderingDirectPathProvider& provider,
                                      std::string& fatalError) {
    // The zero rectangle: a path that exposes the whole frame buffer.
    const auto path = provider.directPathForRect({}, kVncPixelOutputFormatRGB8888);
    if (!path) return false;
    const vnc_framebuffer* fb = path->framebufferMemory();
    // Only a 32-bit frame buffer within 32-bit sizes can be drawn into; decline otherwise.
    if (!fb || !fb->buffer || fb->surface_type != kVncScreenViewQuartzSurface32bpp ||
        fb->padded_width > UINT_MAX / 4 || fb->padded_height > UINT_MAX) {
        return false;
    }
    const int_rect area{0, 0, uint32_t(fb->padded_width), uint32_t(fb->padded_height)};
    const bool decoded = decode(header, reader, reinterpret_cast<uint32_t*>(fb->buffer), area,
                                uint32_t(fb->padded_width * 4), fatalError);
    if (decoded) provider.commitDirectPathForRect(header.rect());
    return decoded;
}

}  // namespace velmora
