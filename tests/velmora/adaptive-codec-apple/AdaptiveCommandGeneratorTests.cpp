// The command-renderer road, against a command renderer of the test: no renderer of the
// library takes this road.
#include <gtest/gtest.h>

#include <deque>

#include "tests/velmora/adaptive-codec-apple/AdaptiveHandVectors.h"
#include "tests/velmora/support/ServerBytes.h"
#include "velmora/adaptive-codec-apple/VncCodecAppleAdaptiveDCT.h"

namespace adaptive_command_generator_tests {

using namespace velmora;
using namespace adaptive_vectors;
using velmora::testing::ServerBytes;

namespace {

// One command: its planes and its rect arrays, owned here.
struct TestCommand {
    // Its plane and rect-array pointers lead into the vectors below, so whoever writes through the
    // command fills the storage that quads() and sample() read.
    VncRectRenderingCommand command;
    std::vector<uint8_t> planes[3];
    std::vector<VncRectArray> arrays;
    std::deque<std::vector<VncQuad>> quadStorage;

    // Joins the arrays in the order they were added, taking only the filled part of each. Quads
    // from several decodes therefore stand one after the other until the accumulator is replaced.
    std::vector<VncQuad> quads() const {
        std::vector<VncQuad> all;
        for (const auto& array : arrays)
            all.insert(all.end(), array.quads, array.quads + array.count);
        return all;
    }
    // Each plane holds one byte per sample at full width and height, so the same x and y address
    // all three. There is no range check: the caller must stay inside the buffer.
    uint8_t sample(int plane, uint32_t x, uint32_t y) const {
        return planes[plane][size_t(y) * command.buffer.bytes_per_row + x];
    }
};

// Hands out commands and rect arrays backed by its own memory and draws nothing. What was written
// stays in place for the test to inspect, and the counters show how often each phase was called.
class TestAccumulator : public VncRectRenderingCommandAccumulator {
  public:
    explicit TestAccumulator(bool valid) : valid_(valid) {}
    void beginGeneratingCommands() override { ++begun; }
    void endGeneratingCommands() override { ++ended; }
    bool isValid() override { return valid_; }
    VncRectRenderingCommand* newCommandWithFormat(int32_t format, uint32_t width,
                                                  uint32_t height) override {
        auto& c = commands.emplace_back();
        c.command.buffer.format = format;
        c.command.buffer.width = width;
        c.command.buffer.height = height;
        c.command.buffer.bytes_per_row = width;
        c.command.buffer.bytes_per_pixel = 1;
        for (int i = 0; i < 3; ++i) {
            // 0xEE marks samples nobody has written. The DCT test looks for it at (8, 0) to prove
            // that no second tile was made.
            c.planes[i].assign(size_t(width) * height, 0xEE);
            c.command.buffer.planes[i] = c.planes[i].data();
        }
        return &c.command;
    }
    bool newRectArrayForCommand(VncRectRenderingCommand* command) override {
        TestCommand& c = owner(command);
        // The count starts at 0 and is raised through the command's pointer as quads are written.
        // The quads live in a vector of fixed size, so their address holds while more arrays are
        // added.
        auto& storage = c.quadStorage.emplace_back(kArrayCapacity);
        c.arrays.push_back({storage.data(), kArrayCapacity, 0});
        // Set again after every push_back, because growing the vector may move its elements and
        // leave the old pointer dangling.
        c.command.rect_arrays = c.arrays.data();
        c.command.rect_array_count = uint32_t(c.arrays.size());
        return true;
    }
    void enqueueForDrawing() override { ++enqueued; }
    VncRectRenderingCommand* framebufferCopyCommand() override {
        // Made on first demand and then reused. It sits in the same deque as the planar commands
        // but gets no planes, so sample() must not be called on it.
        if (!copy) copy = &commands.emplace_back();
        return &copy->command;
    }

    // Maps the bare pointer that newCommandWithFormat gave out back to its owner by address. An
    // unknown pointer throws instead of writing to the wrong command.
    TestCommand& owner(VncRectRenderingCommand* command) {
        for (auto& c : commands) {
            if (&c.command == command) return c;
        }
        throw std::runtime_error("unknown command");
    }
    // The planar commands, in order.
    std::vector<TestCommand*> tileCommands() {
        std::vector<TestCommand*> out;
        for (auto& c : commands) {
            // Compares addresses, so the copy command is left out wherever it stands in the deque;
            // while copy is null, everything is listed.
            if (&c != copy) out.push_back(&c);
        }
        return out;
    }

    // Smaller than the 4,096 quads one command can collect in these tests, so a full command needs
    // at least five arrays and the change from one to the next is exercised too.
    static constexpr uint32_t kArrayCapacity = 1000;
    // A deque, because emplace_back leaves existing elements where they are. The pointers to
    // commands given out earlier, and copy, would dangle if a vector reallocated.
    std::deque<TestCommand> commands;
    TestCommand* copy = nullptr;
    int begun = 0, ended = 0, enqueued = 0;

  private:
    bool valid_;
};

class TestCommandRenderer : public VncRectCommandRenderer {
  public:
    // The flag is read when the accumulator is built, so changing validAccumulators affects later
    // accumulators and not those already handed out. last keeps the newest one reachable for the
    // test.
    std::shared_ptr<VncRectRenderingCommandAccumulator> createCommandAccumulator() override {
        ++created;
        last = std::make_shared<TestAccumulator>(validAccumulators);
        return last;
    }
    void notifyNewQueuedCommands() override { ++notified; }
    VncPixelSize maxBufferDimensions() override { return {4096, 4096}; }

    bool validAccumulators = true;
    int created = 0, notified = 0;
    std::shared_ptr<TestAccumulator> last;
};

// Puts the message length in front as four bytes, highest first, not counting those four: 300
// bytes get the prefix 0, 0, 1, 44.
Bytes framed(const Bytes& message) {
    const uint32_t n = uint32_t(message.size());
    Bytes out = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

// 32 bits per pixel, depth 24, little-endian true colour, with red at bit 16, green at bit 8 and
// blue at bit 0.
const vnc_pixel_format kFormat{32, 24, 0, 1, 255, 255, 255, 16, 8, 0};

// This road wants the data area to start inside the message, even when no box reads it.
constexpr const char* kNoData = "0";

// The codec lives as long as one test, so state from one decode call carries over to the next,
// which several tests rely on.
struct CommandRoad : ::testing::Test {
    VncCodecAppleAdaptiveDCT codec;
    std::shared_ptr<TestCommandRenderer> renderer = std::make_shared<TestCommandRenderer>();

    bool decode(const std::shared_ptr<TestCommandRenderer>& to, uint16_t x, uint16_t y, uint16_t w,
                uint16_t h, const Bytes& message, std::string* error = nullptr) {
        ServerBytes server(framed(message));
        std::string fatal;
        const bool ok = codec.decode(vnc_rect_header{x, y, w, h, 1011},
                                     std::static_pointer_cast<VncRectCommandRenderer>(to), kFormat,
                                     server.reader(), fatal);
        // Overwritten on every call, also with an empty text, so a caller sees the message of the
        // latest decode and not an older one.
        if (error) *error = fatal;
        return ok;
    }
    bool decode(uint16_t x, uint16_t y, uint16_t w, uint16_t h, const Bytes& message,
                std::string* error = nullptr) {
        return decode(renderer, x, y, w, h, message, error);
    }
};

struct QuadView {
    int dx, dy, sx, sy, sw, sh, dw, dh;
};
// Reads two opposite corners, each as target x, y and source x, y: values 0 to 3 and 12 to 15. The
// sizes are their differences, so target x of 8 and 16 gives dw = 8.
QuadView view(const VncQuad& q) {
    // The coordinates are stored signed but meant unsigned: 40000 is held as -25536 and must come
    // back as 40000.
    auto u = [](int16_t v) { return int(uint16_t(v)); };
    return {u(q.v[0]),
            u(q.v[1]),
            u(q.v[2]),
            u(q.v[3]),
            u(q.v[14]) - u(q.v[2]),
            u(q.v[15]) - u(q.v[3]),
            u(q.v[12]) - u(q.v[0]),
            u(q.v[13]) - u(q.v[1])};
}

TEST_F(CommandRoad, WhiteBoxesShareOnePixel) {
    codec.setFramebufferWidth(32, 16);
    // The run 1 0110 means 2 + 6 = 8 boxes, which fills the 4 × 2 boxes of the 32 × 16 rectangle.
    ASSERT_TRUE(decode(0, 0, 32, 16, kind0(0, 0, "0 000 1 0110", kNoData)));
    auto commands = renderer->last->tileCommands();
    ASSERT_EQ(commands.size(), 1u);
    const auto quads = commands[0]->quads();
    ASSERT_EQ(quads.size(), 8u);
    const QuadView first = view(quads[0]);
    for (size_t i = 0; i < quads.size(); ++i) {
        const QuadView q = view(quads[i]);
        EXPECT_EQ(q.dx, int(i % 4) * 8);
        EXPECT_EQ(q.dy, int(i / 4) * 8);
        EXPECT_EQ(q.dw, 8);
        EXPECT_EQ(q.dh, 8);
        EXPECT_EQ(q.sx, first.sx);
        EXPECT_EQ(q.sy, first.sy);
        // Source 1 × 1 against target 8 × 8: a single white sample is stretched over the box, so
        // no 8 × 8 tile is spent on a flat colour.
        EXPECT_EQ(q.sw, 1);
        EXPECT_EQ(q.sh, 1);
    }
    EXPECT_EQ(commands[0]->sample(0, first.sx, first.sy), 255);
    EXPECT_EQ(commands[0]->sample(1, first.sx, first.sy), 128);
    EXPECT_EQ(commands[0]->sample(2, first.sx, first.sy), 128);
    EXPECT_EQ(renderer->last->begun, 1);
    EXPECT_EQ(renderer->last->ended, 1);
    EXPECT_EQ(renderer->last->enqueued, 1);
    EXPECT_EQ(renderer->notified, 1);
}

TEST_F(CommandRoad, The4097thTileOpensANewCommand) {
    // 17 × 241 = 4,097 pattern boxes, each on a tile of its own.
    // The run 4,097 = (240 − 128) + 31 × 128 + 17.
    codec.setFramebufferWidth(136, 1928);
    std::string data;
    // Eight one bits of pattern data for each box; the run alone does not supply them.
    for (int i = 0; i < 4097; ++i) data += "11111111";
    ASSERT_TRUE(decode(0, 0, 136, 1928, kind0(0, 0, "0 011 1 1111 11110000 00011111", data)));
    auto commands = renderer->last->tileCommands();
    ASSERT_EQ(commands.size(), 2u);
    const auto full = commands[0]->quads();
    ASSERT_EQ(full.size(), 4096u);
    EXPECT_EQ(view(full[0]).sx, 0);
    // 504 = 63 × 8: the tiles fill a 512 × 512 buffer in 64 rows of 64, and the 4,096th takes the
    // last corner.
    EXPECT_EQ(view(full[4095]).sx, 504);
    EXPECT_EQ(view(full[4095]).sy, 504);
    const auto next = commands[1]->quads();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(view(next[0]).sx, 0);
    EXPECT_EQ(view(next[0]).sy, 0);
    // The last box has index 4096 = 240 × 17 + 16, hence column 16 and row 240: x = 128, y = 1920.
    EXPECT_EQ(view(next[0]).dx, 128);
    EXPECT_EQ(view(next[0]).dy, 1920);
    EXPECT_EQ(commands[1]->sample(0, 7, 7), 255);  // white in Y/Cb/Cr
    EXPECT_EQ(commands[1]->sample(1, 7, 7), 128);
}

TEST_F(CommandRoad, CachedTileIsTransformedOnce) {
    codec.setFramebufferWidth(24, 8);
    // Code 6 twice with index 5, then a pattern box that needs a tile of its own.
    ASSERT_TRUE(
        decode(0, 0, 24, 8,
               kind0(0, 0, "0 110 1 0000 011 0", binary(5, 16) + binary(5, 16) + "11111111")));
    auto commands = renderer->last->tileCommands();
    ASSERT_EQ(commands.size(), 1u);
    const auto quads = commands[0]->quads();
    ASSERT_EQ(quads.size(), 3u);
    // Both boxes that name entry 5 point at the tile at x = 0, so the second lookup reused the
    // transformed samples.
    EXPECT_EQ(view(quads[0]).sx, 0);
    EXPECT_EQ(view(quads[1]).sx, 0);
    EXPECT_EQ(view(quads[1]).sw, 8);
    EXPECT_EQ(view(quads[2]).sx, 8);  // the second tile of the buffer
    // Entry 5 was never written: zero coefficients, flat 128 in every plane.
    for (int plane = 0; plane < 3; ++plane) EXPECT_EQ(commands[0]->sample(plane, 3, 4), 128);
    EXPECT_EQ(codec.decoder().last_cache_tile_read, 5u);
}

TEST_F(CommandRoad, DctTileIsTransformedIntoThePlanes) {
    codec.setFramebufferWidth(16, 8);
    // A DC tile, then a box that repeats it without a new transform.
    ASSERT_TRUE(
        decode(0, 0, 16, 8, kind0(0, 0, "0 101 1 0000", "0 | 0 0 | 00 00 | 011 | 0 01 0 | 1")));
    auto commands = renderer->last->tileCommands();
    ASSERT_EQ(commands.size(), 1u);
    const auto quads = commands[0]->quads();
    ASSERT_EQ(quads.size(), 2u);
    EXPECT_EQ(view(quads[1]).sx, view(quads[0]).sx);
    for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 8; ++x) {
            // Only a DC was coded, so the tile is flat: luma lies 2 above the middle value and
            // chroma stays at 128.
            ASSERT_EQ(commands[0]->sample(0, x, y), 130);
            ASSERT_EQ(commands[0]->sample(1, x, y), 128);
        }
    }
    EXPECT_EQ(commands[0]->sample(0, 8, 0), 0xEE);  // no second tile
}

TEST_F(CommandRoad, RendererChangeResetsTheState) {
    codec.setFramebufferWidth(8, 8);
    ASSERT_TRUE(decode(0, 0, 8, 8, kind0(0, 0, "0 110 0", binary(9, 16))));
    // Holds a reference of its own, so the old accumulator can still be inspected after the codec
    // has moved on to another renderer.
    auto first = renderer->last;
    ASSERT_EQ(first->tileCommands().size(), 1u);
    // Same renderer: the accumulator and the tile table are kept, the tile reused.
    ASSERT_TRUE(decode(0, 0, 8, 8, kind0(0, 0, "0 110 0", binary(9, 16))));
    EXPECT_EQ(renderer->created, 1);
    EXPECT_EQ(first->tileCommands().size(), 1u);
    // One quad from each decode, both in the same command: nothing clears the accumulator between
    // the calls.
    EXPECT_EQ(first->tileCommands()[0]->quads().size(), 2u);
    EXPECT_EQ(first->begun, 2);

    auto other = std::make_shared<TestCommandRenderer>();
    ASSERT_TRUE(decode(other, 0, 0, 8, 8, kind0(0, 0, "0 110 0", binary(9, 16))));
    EXPECT_EQ(other->created, 1);
    ASSERT_EQ(other->last->tileCommands().size(), 1u);  // transformed anew
    // Still two: the decode for the other renderer added nothing to the old accumulator.
    EXPECT_EQ(first->tileCommands()[0]->quads().size(), 2u);
}

TEST_F(CommandRoad, RefinementRepeatsFromRecordsOrTheFrameBuffer) {
    codec.setFramebufferWidth(16, 8);
    // White box, then a copy of it.
    ASSERT_TRUE(decode(0, 0, 16, 8, kind0(0, 0, "0 000 0 001 0", kNoData)));
    ASSERT_TRUE(decode(0, 0, 16, 8, kind1(0, 0, "00 10")));
    auto quads = renderer->last->tileCommands()[0]->quads();
    // Two quads come from the first message and one from the refinement, so its first code, 00,
    // drew nothing and 10 drew the box at x = 8.
    ASSERT_EQ(quads.size(), 3u);
    EXPECT_EQ(view(quads[2]).dx, 8);
    EXPECT_EQ(view(quads[2]).sx, view(quads[0]).sx);
    EXPECT_EQ(view(quads[2]).sw, 1);

    // A new renderer knows no records: the repeat copies the source box out of the frame
    // buffer into the copy command and maps that onto the box.
    auto other = std::make_shared<TestCommandRenderer>();
    ASSERT_TRUE(decode(other, 0, 0, 16, 8, kind1(0, 0, "00 10")));
    TestAccumulator& accumulator = *other->last;
    ASSERT_NE(accumulator.copy, nullptr);
    const auto copies = accumulator.copy->quads();
    // The order matters: the source box must be saved into the slot before the slot is mapped onto
    // the target.
    ASSERT_EQ(copies.size(), 2u);
    const QuadView record = view(copies[0]);  // slot (0, 0) ← frame buffer (0, 0), 8 × 8
    EXPECT_EQ(record.dx, 0);
    EXPECT_EQ(record.sx, 0);
    EXPECT_EQ(record.sw, 8);
    const QuadView onto = view(copies[1]);  // slot (0, 0) → box at (8, 0)
    EXPECT_EQ(onto.dx, 8);
    EXPECT_EQ(onto.sx, 0);
}

TEST_F(CommandRoad, BoxRecordsFollowAGrowingFrameBuffer) {
    codec.setFramebufferWidth(8, 8);
    ASSERT_TRUE(decode(0, 0, 8, 8, kind0(0, 0, "0 000 0", kNoData)));
    // The state was made for one box; the frame buffer now has 64.
    codec.setFramebufferWidth(64, 64);
    // The box at (56, 56) is number 7 × 8 + 7 = 63, the last of 64 and far outside records sized
    // for one box.
    ASSERT_TRUE(decode(56, 56, 8, 8, kind0(0, 0, "0 000 0", kNoData)));
    // Two boxes, one above the other: white at y = 48, then code 2, which repeats the box above,
    // at y = 56. That makes quads 2 and 3 of the four.
    ASSERT_TRUE(decode(56, 48, 8, 16, kind0(0, 0, "0 000 0 010 0", kNoData)));
    const auto quads = renderer->last->tileCommands()[0]->quads();
    ASSERT_EQ(quads.size(), 4u);
    EXPECT_EQ(view(quads[3]).dx, 56);
    EXPECT_EQ(view(quads[3]).dy, 56);
    EXPECT_EQ(view(quads[3]).sx, view(quads[0]).sx);  // the white pixel of the box above
}

TEST_F(CommandRoad, FailuresAnswerNoAndStillEndTheAccumulator) {
    codec.setFramebufferWidth(8, 8);
    std::string error;
    // Code 4 sub-code 1 before any fill colour.
    EXPECT_FALSE(decode(0, 0, 8, 8, kind0(0, 0, "0 100 0", "01"), &error));
    EXPECT_NE(error.find("(cmd_gen_state->last_fill_colour_pixel.cmd != NULL)"), std::string::npos)
        << error;
    EXPECT_NE(error.find("Must have already decoded a fill colour before we can reuse it\n"),
              std::string::npos);
    // A failed decode must still close and enqueue what it began, or the accumulator would stay
    // open.
    EXPECT_EQ(renderer->last->ended, 1);
    EXPECT_EQ(renderer->last->enqueued, 1);
    error.clear();
    // After a failure the codec refuses even a valid message, and gives no second error text.
    EXPECT_FALSE(decode(0, 0, 8, 8, kind0(0, 0, "0 000 0", kNoData), &error));  // sticky
    EXPECT_TRUE(error.empty());

    // A new codec is needed here, since the other one now refuses everything before it looks at
    // the message.
    VncCodecAppleAdaptiveDCT fresh;
    fresh.setFramebufferWidth(8, 8);
    ServerBytes server(framed(Bytes{0, 0, 0, 0, 0, 7}));
    EXPECT_FALSE(fresh.decode(vnc_rect_header{0, 0, 8, 8, 1011},
                              std::static_pointer_cast<VncRectCommandRenderer>(renderer), kFormat,
                              server.reader(), error));
    EXPECT_NE(error.find("message length must be at least 7, is 6"), std::string::npos) << error;
}

TEST_F(CommandRoad, RetriesForAValidAccumulatorAreBounded) {
    codec.setFramebufferWidth(8, 8);
    renderer->validAccumulators = false;
    std::string error;
    EXPECT_FALSE(decode(0, 0, 8, 8, kind0(0, 0, "0 000 0", kNoData), &error));
    EXPECT_FALSE(error.empty());
    // Eight accumulators are tried and then the decode gives up; without a bound, a renderer that
    // never delivers a valid one would hold it forever.
    EXPECT_EQ(renderer->created, 8);
    EXPECT_EQ(renderer->last->ended, 1);
    // A renderer that recovers is used on the next call.
    renderer->validAccumulators = true;
    // The same codec succeeds here, so running out of retries is not sticky, unlike a decoding
    // error.
    EXPECT_TRUE(decode(0, 0, 8, 8, kind0(0, 0, "0 000 0", kNoData)));
}

}  // namespace

}  // namespace adaptive_command_generator_tests
