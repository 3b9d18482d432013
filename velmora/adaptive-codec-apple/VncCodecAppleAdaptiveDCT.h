// The codec of encoding 1011, the adaptive-quality DCT encoding of Apple's screen-sharing
// server. Each rectangle carries one length-prefixed message: an update (kind 0) that fills,
// copies, patterns, caches or DCT-codes each 8×8 box; a refinement (kind 1) that brings
// boxes to full precision and feeds the tile cache; or new quantisation tables (kind 2).
//
// The codec writes straight into the renderer's frame buffer (direct path) and refuses the
// buffer road. A second decoder emits draw commands for a command renderer.
//
// The first malformed message makes the codec's error sticky: later messages are still read
// in full, so the stream stays in step, but not decoded, and every call answers NO.
//
// Calls come from one session at a time and need no lock: setFramebufferWidth and the
// command road on the session queue, the direct road on the provider's queue while the
// session waits for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "velmora/adaptive-codec-apple/AdaptiveDecoder.h"
#include "velmora/codecs/VncCodec.h"

namespace velmora {

struct adaptive_decoder_command_generator_state;

class VncCodecAppleAdaptiveDCT : public VncCodec {
  public:
    static constexpr int32_t kEncoding = 1011;
    // Longer messages end the rectangle as failed before their body is read.
    static constexpr uint32_t kMaximumMessageSize = 100000000;

    VncCodecAppleAdaptiveDCT();
    ~VncCodecAppleAdaptiveDCT() override;
    VncCodecAppleAdaptiveDCT(const VncCodecAppleAdaptiveDCT&) = delete;
    VncCodecAppleAdaptiveDCT& operator=(const VncCodecAppleAdaptiveDCT&) = delete;

    // Always NO, reading nothing: the codec draws only into a frame buffer or commands.
    bool decode(const vnc_rect_header& header, const vnc_pixel_format& pixelFormat,
                VncReader& reader, const VncBufferAllocator& allocator,
                vnc_rect_buffer_descriptor& buffer) override;
    // Declines (NO, nothing read) without a 32-bit frame buffer behind the provider.
    bool decode(const vnc_rect_header& header, const vnc_pixel_format& pixelFormat,
                VncReader& reader, VncRenderingDirectPathProvider& provider,
                std::string& fatalError) override;
    bool decode(const vnc_rect_header& header,
                const std::shared_ptr<VncRectCommandRenderer>& renderer,
                const vnc_pixel_format& pixelFormat, VncReader& reader,
                std::string& fatalError) override;
    void setFramebufferWidth(uint32_t width, uint32_t height) override;

    // Reads one message and decodes it into `targetMemory`, 32-bit pixels (B, G, R, 255)
    // that hold `screenArea` of the screen with rows `bytesPerRow` apart. NO when the
    // message could not be read (with a text in `fatalError`), when it fails (the error
    // text in `fatalError`) and while the error is sticky (no text).
    bool decode(const vnc_rect_header& header, VncReader& reader, uint32_t* targetMemory,
                const int_rect& screenArea, uint32_t bytesPerRow, std::string& fatalError);

    // Decodes one message that is already read: the bytes after its 4-byte length. Answers
    // as above; the entry point for tests and benchmarks that hold messages in memory.
    bool decodeMessage(const vnc_rect_header& header, std::span<const uint8_t> message,
                       uint32_t* targetMemory, const int_rect& screenArea, uint32_t bytesPerRow,
                       std::string& fatalError);

    // The decoder state, for tests.
    const adaptive_decoder& decoder() const { return dec_; }

  private:
    // The length and the body of one message; NO with a text when it cannot be had.
    static bool adaptive_quality_read_message(VncReader& reader, const vnc_rect_header& header,
                                              std::vector<uint8_t>& message,
                                              std::string& fatalError);
    // Runs `decodeSteps` unless the error is sticky; a decoding failure makes it sticky.
    bool runDecoding(const std::function<void()>& decodeSteps, std::string& fatalError);
    bool decodeCommands(const vnc_rect_header& header, std::span<const uint8_t> message,
                        const std::shared_ptr<VncRectCommandRenderer>& renderer,
                        std::string& fatalError);
    void destroyCommandState();

    adaptive_decoder dec_;
    std::unique_ptr<adaptive_decoder_command_generator_state> cmd_gen_state_;
    std::shared_ptr<VncRectRenderingCommandAccumulator> drawCommands_;
    std::shared_ptr<VncRectCommandRenderer> prevRenderer_;
};

}  // namespace velmora
