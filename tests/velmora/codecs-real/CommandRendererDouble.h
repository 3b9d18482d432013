// A command renderer for the command road (no renderer of the library offers it): commands
// get heap buffers of 32-bit pixels, and the quads are drawn into a picture afterwards.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "tests/velmora/codecs-real/CodecHarness.h"
#include "velmora/render/VncRectCommandRenderer.h"

namespace velmora::testing {

// Records what a codec produces and replays it later on the CPU. Each accumulator handed out is
// also kept here, so its commands, pixels and quads outlive the codec's use of it. The codec asks
// for a command, writes pixels through its buffer, adds rect arrays, fills their quads and then
// enqueues the accumulator. Only after that does `drawInto` copy those quads to the screen;
// accumulators that were never enqueued leave no trace.
class CommandRendererDouble : public VncRectCommandRenderer {
  public:
    explicit CommandRendererDouble(VncPixelSize maximum) : maximum_(maximum) {}

    std::shared_ptr<VncRectRenderingCommandAccumulator> createCommandAccumulator() override {
        auto accumulator = std::make_shared<Accumulator>();
        accumulators_.push_back(accumulator);
        return accumulator;
    }
    void notifyNewQueuedCommands() override {}
    VncPixelSize maxBufferDimensions() override { return maximum_; }

    // Draws every quad of every enqueued accumulator, in order, into `screen`.
    void drawInto(Picture& screen) const {
        for (const auto& accumulator : accumulators_) {
            if (!accumulator->enqueued) continue;
            for (const auto& owned : accumulator->commands) {
                const auto& buffer = owned->command.buffer;
                for (const auto& quads : owned->quads)
                    for (const auto& quad : quads) {
                        const int16_t* v = quad.v;
                        // A quad holds four values per corner: x and y on the screen, then x and y
                        // in the buffer. With v[0] = 10, v[4] = 50, v[1] = 5 and v[9] = 29 it
                        // covers 40 × 24 pixels.
                        const int w = v[4] - v[0], h = v[9] - v[1];
                        for (int y = 0; y < h; ++y)
                            for (int x = 0; x < w; ++x) {
                                uint32_t pixel;
                                std::memcpy(&pixel,
                                            buffer.data + (v[3] + y) * buffer.bytes_per_row +
                                                (v[2] + x) * 4,
                                            4);
                                screen.at(v[0] + x, v[1] + y) = pixel & 0xFFFFFF;
                            }
                    }
            }
        }
    }

  private:
    struct Storage : VncRectBufferStorage {
        // Pixels nobody writes come out as 0xEEEEEE instead of black, so a gap shows in a
        // comparison.
        explicit Storage(size_t n) : bytes(n, 0xEE) {}
        std::vector<uint8_t> bytes;
    };
    struct Owned {
        VncRectRenderingCommand command;
        std::vector<VncRectArray> arrays;
        std::vector<std::vector<VncQuad>> quads;
    };
    struct Accumulator : VncRectRenderingCommandAccumulator {
        void beginGeneratingCommands() override {}
        void endGeneratingCommands() override {}
        bool isValid() override { return true; }
        VncRectRenderingCommand* newCommandWithFormat(int32_t format, uint32_t w,
                                                      uint32_t h) override {
            if (format != kVncPixelOutputFormatRGB8888) return nullptr;
            auto owned = std::make_unique<Owned>();
            auto& buffer = owned->command.buffer;
            // Widening `w` first keeps the product out of 32 bits: 40000 × 40000 × 4 is 6.4
            // billion bytes.
            auto storage = std::make_unique<Storage>(size_t(w) * h * 4);
            buffer.data = storage->bytes.data();
            buffer.width = w;
            buffer.height = h;
            buffer.bytes_per_row = uint64_t(w) * 4;
            buffer.bytes_per_pixel = 4;
            buffer.format = format;
            // Moving the owner leaves the heap block in place, so `data`, taken above, stays
            // valid.
            buffer.renderer_private = std::move(storage);
            commands.push_back(std::move(owned));
            return &commands.back()->command;
        }
        bool newRectArrayForCommand(VncRectRenderingCommand* command) override {
            for (auto& owned : commands) {
                // Commands are recognised by address; one from another accumulator ends in false.
                if (&owned->command != command) continue;
                owned->quads.emplace_back(kCapacity);
                owned->arrays.push_back({owned->quads.back().data(), kCapacity, 0});
                for (size_t i = 0; i < owned->arrays.size(); ++i)
                    owned->arrays[i].quads = owned->quads[i].data();
                // The push may have moved `arrays` to new memory, so the command's pointer is set
                // again each time.
                command->rect_arrays = owned->arrays.data();
                command->rect_array_count = static_cast<uint32_t>(owned->arrays.size());
                return true;
            }
            return false;
        }
        void enqueueForDrawing() override {
            enqueued = true;
            // Only the quads the codec filled count.
            for (auto& owned : commands)
                for (size_t i = 0; i < owned->arrays.size(); ++i)
                    owned->quads[i].resize(owned->arrays[i].count);
        }
        VncRectRenderingCommand* framebufferCopyCommand() override { return nullptr; }

        static constexpr uint32_t kCapacity = 8;
        // Held by pointer so that a command handed out keeps its address while the vector grows.
        std::vector<std::unique_ptr<Owned>> commands;
        bool enqueued = false;
    };

    VncPixelSize maximum_;
    std::vector<std::shared_ptr<Accumulator>> accumulators_;
};

}  // namespace velmora::testing
