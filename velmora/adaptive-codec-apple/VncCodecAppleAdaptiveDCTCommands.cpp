// The command-renderer road of VncCodecAppleAdaptiveDCT.
#include "velmora/adaptive-codec-apple/AdaptiveCommandGenerator.h"
#include "velmora/adaptive-codec-apple/VncCodecAppleAdaptiveDCT.h"

namespace velmora {

namespace {

// A renderer that never gives a valid accumulator must not hold the session forever.
constexpr int kAccumulatorAttempts = 8;

}  // namespace

void VncCodecAppleAdaptiveDCT::destroyCommandState() {
    cmd_gen_state_.reset();
}

// The message is read in full before anything can fail in decoding, so a failure in
// `decodeCommands` leaves the reader at the end of this rectangle's message. A null renderer is
// turned down earlier, with nothing read and no text in `fatalError`.
bool VncCodecAppleAdaptiveDCT::decode(const vnc_rect_header& header,
                                      const std::shared_ptr<VncRectCommandRenderer>& renderer,
                                      const vnc_pixel_format&, VncReader& reader,
                                      std::string& fatalError) {
    if (!renderer) return false;
    std::vector<uint8_t> message;
    if (!adaptive_quality_read_message(reader, header, message, fatalError)) return false;
    return decodeCommands(header, message, renderer, fatalError);
}

bool VncCodecAppleAdaptiveDCT::decodeCommands(
    const vnc_rect_header& header, std::span<const uint8_t> message,
    const std::shared_ptr<VncRectCommandRenderer>& renderer, std::string& fatalError) {
    // `prevRenderer_` keeps the last renderer alive, so a new one can't reuse its address and pass
    // for it here.
    if (renderer != prevRenderer_) {
        destroyCommandState();
        drawCommands_.reset();
    }
    if (drawCommands_) {
        // `isValid` is asked only after `beginGeneratingCommands`, and each begin is matched by an
        // end, also for an accumulator that is then dropped.
        drawCommands_->beginGeneratingCommands();
        if (!drawCommands_->isValid()) {
            drawCommands_->endGeneratingCommands();
            drawCommands_.reset();
            destroyCommandState();
        }
    }
    // A null accumulator and an invalid one both use up an attempt.
    for (int attempt = 0; !drawCommands_ && attempt < kAccumulatorAttempts; ++attempt) {
        auto accumulator = renderer->createCommandAccumulator();
        if (!accumulator) continue;
        accumulator->beginGeneratingCommands();
        if (!accumulator->isValid()) {
            accumulator->endGeneratingCommands();
            continue;
        }
        drawCommands_ = std::move(accumulator);
        // The generator state is made together with the accumulator and from the decoder's present
        // tiles, so commands for a fresh accumulator never build on state that belonged to a
        // dropped one.
        cmd_gen_state_ = std::make_unique<adaptive_decoder_command_generator_state>(dec_.tiles);
    }
    if (!drawCommands_) {
        fatalError = "VncCodecAppleAdaptiveDCT: the command renderer gave no valid accumulator";
        return false;
    }

    const adaptive_rect rect{header.x, header.y, header.width, header.height};
    const bool decoded = runDecoding(
        [&] {
            adaptive_decode_commands(&dec_, cmd_gen_state_.get(), *drawCommands_, rect,
                                     message.data(), uint32_t(message.size()));
        },
        fatalError);
    // These steps also run when decoding failed: the accumulator must be ended before it is
    // queued, and the next call begins it again.
    prevRenderer_ = renderer;
    drawCommands_->endGeneratingCommands();
    drawCommands_->enqueueForDrawing();
    renderer->notifyNewQueuedCommands();
    return decoded;
}

}  // namespace velmora
