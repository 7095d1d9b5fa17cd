// Test runner of the console and end-to-end tests: one Qt application (offscreen unless a
// platform is chosen) with the Win32 message queue joined to its loop.
#include <gtest/gtest.h>

#include <QApplication>

#include "console/MessagePump.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    console::TMessagePump pump;
    return RUN_ALL_TESTS();
}
