// Test runner of the console and end-to-end tests: one application object of
// the component layer (on Qt offscreen unless a platform is chosen), whose
// loop also dispatches the thread's Win32 messages.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/forms/Forms.h"

int main(int argc, char** argv) {
#if !defined(_WIN32)
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
#endif
    ::testing::InitGoogleTest(&argc, argv);
    TApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
