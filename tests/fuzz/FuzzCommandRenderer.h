// A command renderer for the codec harnesses, so that the command road's tiling and the
// codecs' tile decoders see the fuzzer's bytes too (no renderer of the library offers that
// road). Command buffers are heap memory of the asked size; when the commands are enqueued
// every quad must map a region inside its own buffer, else the harness stops with a crash.
#pragma once

#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "velmora/codecs/VncPixelFormat.h"
#include "velmora/render/VncRectCommandRenderer.h"

namespace fuzz {

class FuzzCommandRenderer : public velmora::VncRectCommandRenderer {
  public:
    static constexpr int64_t kMaxBufferEdge = 256;

    std::shared_ptr<velmora::VncRectRenderingCommandAccumulator> createCommandAccumulator()
        override {
        return std::make_shared<Accumulator>();
    }
    void notifyNewQueuedCommands() override {}
    velmora::VncPixelSize maxBufferDimensions() override {
        return {kMaxBufferEdge, kMaxBufferEdge};
    }

  private:
    struct Storage : velmora::VncRectBufferStorage {
        explicit Storage(size_t n) : bytes(n) {}
        std::vector<uint8_t> bytes;
    };
    struct Owned {
        velmora::VncRectRenderingCommand command;
        std::deque<std::vector<velmora::VncQuad>> quads;
        std::vector<velmora::VncRectArray> arrays;
    };

    class Accumulator : public velmora::VncRectRenderingCommandAccumulator {
      public:
        void beginGeneratingCommands() override {}
        void endGeneratingCommands() override {}
        bool isValid() override { return true; }
        velmora::VncRectRenderingCommand* newCommandWithFormat(int32_t format, uint32_t width,
                                                               uint32_t height) override {
            const uint32_t bytesPerPixel = velmora::VncBytesPerPixelForOutputFormat(format);
            if (bytesPerPixel == 0 || width == 0 || height == 0 || width > kMaxBufferEdge ||
                height > kMaxBufferEdge)
                return nullptr;
            auto& owned = commands_.emplace_back();
            auto storage = std::make_unique<Storage>(size_t(width) * height * bytesPerPixel);
            auto& buffer = owned.command.buffer;
            buffer.data = storage->bytes.data();
            buffer.width = width;
            buffer.height = height;
            buffer.bytes_per_row = uint64_t(width) * bytesPerPixel;
            buffer.bytes_per_pixel = bytesPerPixel;
            buffer.format = format;
            buffer.renderer_private = std::move(storage);
            return &owned.command;
        }
        bool newRectArrayForCommand(velmora::VncRectRenderingCommand* command) override {
            for (auto& owned : commands_) {
                if (&owned.command != command) continue;
                auto& quads = owned.quads.emplace_back(kArrayCapacity);
                owned.arrays.push_back({quads.data(), kArrayCapacity, 0});
                command->rect_arrays = owned.arrays.data();
                command->rect_array_count = uint32_t(owned.arrays.size());
                return true;
            }
            return false;
        }
        void enqueueForDrawing() override {
            for (const auto& owned : commands_) {
                const auto& buffer = owned.command.buffer;
                for (const auto& array : owned.arrays) {
                    if (array.count > array.capacity) std::abort();
                    for (uint32_t i = 0; i < array.count; ++i) {
                        // Top-left and bottom-right source corners.
                        const int16_t* v = array.quads[i].v;
                        const int64_t left = v[2], top = v[3], right = v[14], bottom = v[15];
                        if (left < 0 || top < 0 || right < left || bottom < top ||
                            right > int64_t(buffer.width) || bottom > int64_t(buffer.height))
                            std::abort();
                    }
                }
            }
        }
        velmora::VncRectRenderingCommand* framebufferCopyCommand() override { return nullptr; }

      private:
        static constexpr uint32_t kArrayCapacity = 8;
        std::deque<Owned> commands_;
    };
};

}  // namespace fuzz
