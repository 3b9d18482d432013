// The main of the application's offscreen tests (library window, application start-up): one
// QApplication and one private home folder for the whole run (the screenshot folder is
// worked out once per process), with the main queue run by the test's thread.
#include <gtest/gtest.h>

#include <QApplication>

#include "tests/app/AppTestSupport.h"

int main(int argc, char** argv) {
    auto home = std::make_unique<tevalo::test::TemporaryFolder>();
    tevalo::test::useHomeFolder(home->path());
    tevalo::test::mainQueue();
    int result = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
        tevalo::test::mainQueue()->runPending();
    }
    home.reset();
    return result;
}
