// Encoding 1011 through the session: rectangles made by the test encoder, decoded by the
// codec from the session's table straight into the renderer's frame buffer.
#include <gtest/gtest.h>

#include "tests/support/adaptive/AdaptiveTestEncoder.h"
#include "tests/velmora/updates/UpdatesTestSupport.h"

namespace vnc_client_adaptive_tests {

using namespace velmora;
using namespace testsupport;
using namespace updatestest;

TEST(VncClientAdaptive, AppleAdaptiveRectanglesReachTheFrameBuffer) {
    using namespace adaptivetest;
    constexpr uint16_t kWidth = 64, kHeight = 48;
    AdaptiveModel model(kWidth, kHeight, kWidth, kHeight);
    AdaptiveProgramGenerator generator(7);
    AdaptiveEncoder encoder({7, true});
    std::vector<Bytes> rects;
    while (rects.size() < 12) {
        const Rectangle rectangle = generator.nextRectangle(model);
        // The session refuses what leaves the screen; the codec alone would take whole boxes.
        if (rectangle.rect.x + rectangle.rect.w > kWidth ||
            rectangle.rect.y + rectangle.rect.h > kHeight)
            continue;
        rects.push_back(
            cat({rectangleHeader(rectangle.rect), encoder.encodeFramed(model, rectangle)}));
        ASSERT_TRUE(AdaptivePainter::apply(model, rectangle).codecSucceeds());
    }
    Bytes message = cat({{0, 0}, be16(uint16_t(rects.size()))});
    for (const auto& r : rects) message.insert(message.end(), r.begin(), r.end());
    message.push_back(2);  // a bell after it

    Session s(kVncColorModeThousandsOfColor);
    s.client->setUseAppleAdaptiveEncoding(true);
    connectedApple(s.server, kWidth, kHeight);
    s.server.step("first request", awaitMessage(3, updateRequest(false, kWidth, kHeight)));
    s.server.sendBytes(message);
    s.start();
    ASSERT_TRUE(s.delegate->waitFor("bell")) << s.delegate->transcript();
    EXPECT_FALSE(s.delegate->has("error")) << s.delegate->transcript();
    auto image = s.renderer->screenImage();
    ASSERT_TRUE(image);
    ASSERT_EQ(image->size(), (VncPixelSize{kWidth, kHeight}));
    // The screen image is opaque everywhere; the codec leaves untouched pixels at 0.
    std::vector<uint32_t> colours(size_t(kWidth) * kHeight);
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x)
            colours[y * kWidth + x] =
                (image->pixel(x, y) & 0xFFFFFF) | (model.pixel(x, y) & 0xFF000000);
    EXPECT_EQ(model.firstDifference(colours.data(), kWidth), "");
}

}  // namespace vnc_client_adaptive_tests
