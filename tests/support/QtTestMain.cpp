// The main of the Qt tests (shell, controls, session and screen views): one QApplication
// for the whole run, with the main queue in its loop.
#include <gtest/gtest.h>

#include <QApplication>

#include "platform/qt/QtDispatcher.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    platform::installQtMainDispatcher();
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    platform::installMainDispatcher(nullptr);
    return result;
}
