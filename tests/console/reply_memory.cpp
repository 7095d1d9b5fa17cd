// Memory of the reply area under a flood: feeds N blocks of 2,048 bytes of
// noise (default 100,000, far past the bound) to the window's receive handler
// and prints the resident memory before, during and after. Not a test.
// Usage: console_reply_memory [BLOCKS]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "console/Unit1.h"
#include "platform/forms/Testing.h"
#include "tests/util/pty.h"

namespace {
long ResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}
}  // namespace

int main(int argc, char** argv) {
    const int blocks = argc > 1 ? std::atoi(argv[1]) : 100000;
    testutil::Pty peer;
    std::string map = "COM1=" + peer.SlavePath();
    for (int n = 2; n <= 32; ++n)
        map += ",COM" + std::to_string(n) + "=/nonexistent/com" + std::to_string(n);
    setenv("SERIAL_PORT_MAP", map.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    TApplication application(argc, argv);
    FormsTest::TBoxCloser closer;
    TForm1 form;
    form.Show();
    FormsTest::ProcessMessages();
    std::printf("bound %zu bytes of text; resident at start %ld kB\n", console::ReplyAreaLimit,
                ResidentKb());
    std::mt19937 random(1);
    char block[2049];
    for (int i = 1; i <= blocks; ++i) {
        for (int k = 0; k < 2048; ++k) block[k] = static_cast<char>(1 + random() % 255);
        block[2048] = 0;
        form.ShowReply(nullptr, block, 2048);
        if (i % 10 == 0) FormsTest::ProcessMessages();
        if (i % (blocks / 10 > 0 ? blocks / 10 : 1) == 0)
            std::printf("%7d blocks: %5d lines, resident %ld kB\n", i, form.txt1->Lines().Count(),
                        ResidentKb());
    }
    return 0;
}
