// While full-screen updates stream into the renderer, the Qt loop that paints them keeps
// serving everything else on time.
#include <QElapsedTimer>
#include <QEvent>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <thread>

#include "ViewTestSupport.h"

namespace velmora::testing {
namespace {

class PaintCounter : public QObject {
  public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
    int paints = 0;
};

TEST(ScreenViewResponsiveness,
     ATenMillisecondTimerIsNeverLateByMoreThan100MsDuringFullScreenUpdates) {
    constexpr int64_t kWidth = 1920, kHeight = 1080;
    VncScreenViewQuartz view;
    ASSERT_TRUE(
        view.renderer()->setScreenSize({kWidth, kHeight}, 1.0, {kVncPixelOutputFormatRGB8888}));
    view.resize(kWidth, kHeight);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    PaintCounter counter;
    view.installEventFilter(&counter);

    // The decoder's side: whole-screen rectangles, one after another, as fast as the budget
    // lets them through.
    std::atomic<bool> stop{false};
    std::atomic<int> updates{0};
    std::thread decoder([&] {
        for (uint32_t frame = 0; !stop; ++frame) {
            vnc_rect_buffer_descriptor buffer;
            if (!view.renderer()->allocateBuffer(buffer, kVncPixelOutputFormatRGB8888, kWidth,
                                                 kHeight, nullptr))
                break;
            std::fill_n(reinterpret_cast<uint32_t*>(buffer.data), kWidth * kHeight,
                        0x00010203u * (frame & 0x3F));
            view.renderer()->renderAndReleaseBuffer(buffer, {0, 0, kWidth, kHeight});
            ++updates;
        }
    });

    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.elapsed();
    qint64 worstLateness = 0;
    int ticks = 0;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        worstLateness = std::max(worstLateness, now - last - 10);
        last = now;
        ++ticks;
    });
    timer.start(10);
    QTest::qWait(2000);
    timer.stop();
    stop = true;
    decoder.join();
    view.removeEventFilter(&counter);

    EXPECT_LE(worstLateness, 100) << ticks << " ticks, " << updates << " updates, "
                                  << counter.paints << " paints";
    EXPECT_GT(updates.load(), 20);
    EXPECT_GT(counter.paints, 5);
    EXPECT_GT(ticks, 100);
}

}  // namespace
}  // namespace velmora::testing
