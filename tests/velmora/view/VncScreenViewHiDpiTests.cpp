// The screen view on a display of two device pixels per widget pixel (QT_SCALE_FACTOR=2).
#include "ViewTestSupport.h"

namespace velmora::testing {
namespace {

TEST(ScreenViewHiDpi, AScreenOfTwoPixelsPerPointMapsOneToOneOntoDevicePixels) {
    VncScreenViewQuartz view;
    ASSERT_DOUBLE_EQ(view.devicePixelRatioF(), 2.0);
    ASSERT_TRUE(view.renderer()->setScreenSize({600, 520}, 2.0, {kVncPixelOutputFormatRGB8888}));
    view.show();
    view.resize(300, 260);  // the screen's size in points
    ASSERT_DOUBLE_EQ(view.imageScaling(), 1.0);
    EXPECT_EQ(view.sizeHint(), QSize(300, 260));
    blit(*view.renderer(), {0, 0, 600, 520},
         [](int64_t x, int64_t y) { return patternPixel(x, y); });
    EXPECT_EQ(waitUntilShowsFramebuffer(view), 0);
    EXPECT_EQ(view.grab().size(), QSize(600, 520));
}

}  // namespace
}  // namespace velmora::testing
