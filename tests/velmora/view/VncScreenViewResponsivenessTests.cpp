// While full-screen updates stream into the renderer (straight from a decoding thread, and
// through a session from a server), the Qt loop that paints them keeps serving everything
// else on time.
#include <QElapsedTimer>
#include <QEvent>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "ViewTestSupport.h"
#include "tests/support/PeerReadyLimit.h"
#include "tests/velmora/updates/UpdatesTestSupport.h"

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

struct Lateness {
    std::vector<qint64> delays;  // how late each tick fired, in ms
    int ticks = 0;
    qint64 worst() const {
        return delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end());
    }
    // Nine ticks in ten fire at most this late. A machine shared with other work may hold the
    // loop back now and then whatever this code does; a loop that waits on decoding is late
    // on tick after tick.
    qint64 usual() const {
        if (delays.empty()) return 0;
        std::vector<qint64> sorted = delays;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() * 9 / 10];
    }
};

// Runs the Qt loop for `durationMs` with a timer every 10 ms; answers how late it fired.
Lateness measureTimer(int durationMs) {
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.elapsed();
    Lateness lateness;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        lateness.delays.push_back(std::max<qint64>(0, now - last - 10));
        last = now;
        ++lateness.ticks;
    });
    timer.start(10);
    QTest::qWait(durationMs);
    return lateness;
}

TEST(ScreenViewResponsiveness, ATenMillisecondTimerStaysOnTimeWhileADecoderDrawsFullScreens) {
    constexpr int64_t kWidth = 1920, kHeight = 1080;
    VncScreenViewQuartz view;
    ASSERT_TRUE(
        view.renderer()->setScreenSize({kWidth, kHeight}, 1.0, {kVncPixelOutputFormatRGB8888}));
    view.resize(kWidth, kHeight);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(
        &view, static_cast<int>(testsupport::kPeerReadyLimit.count())));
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
    const Lateness lateness = measureTimer(2000);
    stop = true;
    decoder.join();
    view.removeEventFilter(&counter);

    EXPECT_LE(lateness.usual(), 50)
        << lateness.ticks << " ticks, " << updates << " updates, " << counter.paints << " paints";
    EXPECT_LE(lateness.worst(), 1000);
    EXPECT_GE(updates.load(), 5);
    EXPECT_GE(counter.paints, 3);
    EXPECT_GT(lateness.ticks, 100);
}

TEST(ScreenViewResponsiveness,
     ATenMillisecondTimerStaysOnTimeWhileAServerStreamsFullScreenUpdates) {
    using namespace updatestest;
    constexpr uint16_t kWidth = 1920, kHeight = 1080;
    VncScreenViewQuartz view;
    view.resize(kWidth, kHeight);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(
        &view, static_cast<int>(testsupport::kPeerReadyLimit.count())));

    // Raw full screens, back to back, as fast as the client takes them.
    const Bytes frames[2] = {update(1, {rawRect32(0, 0, kWidth, kHeight, 0x204060)}),
                             update(1, {rawRect32(0, 0, kWidth, kHeight, 0xC08040)})};
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    ScriptedServer server;
    connected38(server, kWidth, kHeight);
    server.step("stream", [&](ScriptedConnection& c, std::string& failure) {
        while (!stop) {
            if (!c.write(frames[sent % 2])) {
                failure = "the client stopped reading";
                return false;
            }
            ++sent;
        }
        return true;
    });
    auto delegate = std::make_shared<Recorder>();
    auto client = VncClient::create(delegate);
    client->setRenderingDelegate(view.renderer());
    client->setColorMode(kVncColorModeMillionsOfColor);
    server.start();
    ASSERT_EQ(client->connectToHost("127.0.0.1", server.port()), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate->count("fullscreen") > 0; }, 10000))
        << delegate->transcript() << server.failure();

    PaintCounter counter;
    view.installEventFilter(&counter);
    const int sentBefore = sent;
    const Lateness lateness = measureTimer(2000);
    const int streamed = sent - sentBefore;
    view.removeEventFilter(&counter);
    stop = true;
    client->close();
    // The loop keeps running meanwhile: an update still in hand waits for it to be drawn.
    EXPECT_TRUE(QTest::qWaitFor([&] { return server.finished(); },
                                static_cast<int>(testsupport::kPeerReadyLimit.count())));
    client->setRenderingDelegate({});

    EXPECT_LE(lateness.usual(), 50)
        << lateness.ticks << " ticks, " << streamed << " updates, " << counter.paints << " paints";
    EXPECT_LE(lateness.worst(), 1000);
    EXPECT_GE(streamed, 5);
    EXPECT_GE(counter.paints, 3);
    EXPECT_FALSE(delegate->has("error")) << delegate->transcript();
}

}  // namespace
}  // namespace velmora::testing
