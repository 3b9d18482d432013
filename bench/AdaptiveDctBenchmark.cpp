// Decoding speed of the adaptive DCT codec (encoding 1011) on full-screen 1920 × 1080
// messages made by the test encoder: a mixed update and a refinement of it, each decoded
// again and again into one frame buffer. Reports pixels per second.
#include <benchmark/benchmark.h>

#include "tests/support/adaptive/AdaptiveTestEncoder.h"
#include "velmora/adaptive-codec-apple/VncCodecAppleAdaptiveDCT.h"

using namespace adaptivetest;
using namespace velmora;

namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;

struct FullScreen {
    AdaptiveModel model{kWidth, kHeight, kWidth, kHeight};
    std::vector<uint8_t> update;
    std::vector<uint8_t> refinement;

    explicit FullScreen(uint64_t seed) {
        AdaptiveProgramGenerator generator(seed);
        AdaptiveEncoder encoder({seed, false});
        const Rect screen{0, 0, kWidth, kHeight};
        const Rectangle first{screen, generator.randomUpdate(model, screen)};
        update = encoder.encode(model, first).body();
        AdaptivePainter::paint(model, first);
        const Rectangle second{screen, generator.randomRefinement(model, screen)};
        refinement = encoder.encode(model, second).body();
    }
};

const FullScreen& messages() {
    static const FullScreen screen(20260101);
    return screen;
}

void decodeRepeatedly(benchmark::State& state, bool withRefinement) {
    const FullScreen& m = messages();
    VncCodecAppleAdaptiveDCT codec;
    codec.setFramebufferWidth(kWidth, kHeight);
    std::vector<uint32_t> framebuffer(size_t(kWidth) * kHeight);
    const vnc_rect_header header{0, 0, kWidth, kHeight, VncCodecAppleAdaptiveDCT::kEncoding};
    const int_rect area{0, 0, kWidth, kHeight};
    std::string error;
    if (withRefinement &&
        !codec.decodeMessage(header, m.update, framebuffer.data(), area, kWidth * 4, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const std::vector<uint8_t>& message = withRefinement ? m.refinement : m.update;
    for (auto _ : state) {
        if (!codec.decodeMessage(header, message, framebuffer.data(), area, kWidth * 4, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        benchmark::DoNotOptimize(framebuffer.data());
    }
    state.counters["Mpx/s"] = benchmark::Counter(double(kWidth) * kHeight * 1e-6,
                                                 benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytes"] = double(message.size());
}

void BM_AdaptiveDctUpdate1080p(benchmark::State& state) {
    decodeRepeatedly(state, false);
}
void BM_AdaptiveDctRefinement1080p(benchmark::State& state) {
    decodeRepeatedly(state, true);
}

BENCHMARK(BM_AdaptiveDctUpdate1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdaptiveDctRefinement1080p)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
