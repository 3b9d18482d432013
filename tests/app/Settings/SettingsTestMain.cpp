// The settings tests' main: one QApplication for the whole run; the main queue is the
// manual one that the tests run themselves.
#include <gtest/gtest.h>

#include <QApplication>

#include "tests/app/AppTestSupport.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    tevalo::test::mainQueue();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
