// The command-renderer road: a codec fills command buffers and describes with quads where
// their pixels go; the accumulator collects the commands and hands them to its renderer's
// drawing side. Commands, their buffers and rect arrays belong to the accumulator and stay
// valid until it is enqueued for drawing.
#pragma once

#include <cstdint>
#include <optional>

#include "velmora/codecs/VncCodecRecords.h"

namespace velmora {

// Four vertices, top-left, top-right, bottom-left, bottom-right, each as destination x,
// destination y (frame-buffer pixels) and source x, source y (pixels in the command's
// buffer). In the frame-buffer copy command the roles turn round: the destination is a
// place in that command's buffer and the source a frame-buffer pixel.
struct VncQuad {
    int16_t v[16] = {};
};

struct VncRectArray {
    VncQuad* quads = nullptr;
    uint32_t capacity = 0;
    uint32_t count = 0;
};

struct VncRectRenderingCommand {
    vnc_rect_buffer_descriptor buffer;
    VncRectArray* rect_arrays = nullptr;
    uint32_t rect_array_count = 0;
};

// The quad that maps a w × h source region at (srcX, srcY) to (dstX, dstY); nothing when a
// vertex does not fit 16 bits.
std::optional<VncQuad> VncQuadForRect(int64_t dstX, int64_t dstY, int64_t srcX, int64_t srcY,
                                      int64_t width, int64_t height);

class VncRectRenderingCommandAccumulator {
  public:
    virtual ~VncRectRenderingCommandAccumulator() = default;
    virtual void beginGeneratingCommands() = 0;
    virtual void endGeneratingCommands() = 0;
    // NO when the renderer can no longer take this accumulator's commands (for instance
    // after a new frame-buffer size); the caller then asks for a new one.
    virtual bool isValid() = 0;
    // A new command whose buffer of width × height pixels in `format` is allocated; null
    // when that fails.
    virtual VncRectRenderingCommand* newCommandWithFormat(int32_t format, uint32_t width,
                                                          uint32_t height) = 0;
    // Appends an empty rect array to the command; NO when that fails.
    virtual bool newRectArrayForCommand(VncRectRenderingCommand* command) = 0;
    virtual void enqueueForDrawing() = 0;
    // The command that copies regions of the current frame buffer into its own buffer.
    virtual VncRectRenderingCommand* framebufferCopyCommand() = 0;
};

// Appends `quad` to the command's last rect array, opening a new one first when there is
// none or the last is full. NO when the accumulator cannot open one.
bool VncAppendQuad(VncRectRenderingCommandAccumulator& accumulator,
                   VncRectRenderingCommand& command, const VncQuad& quad);

}  // namespace velmora
