/*
 * Checks that work queued on the main DispatchQueue from another thread runs inside the Qt event
 * loop, on the thread that runs that loop and in the order it was queued.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/qt/QtDispatcher.h"

using namespace platform;

TEST(QtDispatcher, MainQueueWorkRunsInTheQtEventLoopInOrder) {
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    installQtMainDispatcher();

    std::vector<int> order;
    std::atomic<bool> onGuiThread{true};
    auto guiThread = std::this_thread::get_id();
    std::thread worker([&] {
        for (int i = 0; i < 100; ++i)
            DispatchQueue::main()->async([&, i] {
                if (std::this_thread::get_id() != guiThread) onGuiThread = false;
                order.push_back(i);
            });
        // A sync from another thread runs in the event loop too.
        DispatchQueue::main()->sync([&] { order.push_back(100); });
        // Queued behind the 101 pushes, so exec() returns 0 only after they have run.
        DispatchQueue::main()->async([] { QCoreApplication::quit(); });
    });
    // Ends a stuck loop after five seconds; exit code 1 then fails the check on exec().
    QTimer::singleShot(5000, [] { QCoreApplication::exit(1); });
    EXPECT_EQ(app.exec(), 0);
    worker.join();
    installMainDispatcher(nullptr);

    ASSERT_EQ(order.size(), 101u);
    for (int i = 0; i <= 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_TRUE(onGuiThread.load());
}
