// Memory of the whole console on a noisy line: the window, opened on
// projector-sim with --noise-every-ms 1 (4 bytes every millisecond), runs its
// own loop for SECONDS; every STEP seconds it prints the resident memory and
// the reply area's lines and characters, and the heap: bytes in use and
// bytes the allocator holds. REPLY_AREA_LIMIT in the environment replaces
// the reply area's bound. Not a test.
// Usage: console_noise_memory [SECONDS [STEP [SIMULATOR OPTION]...]]
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "console/Unit1.h"
#include "platform/forms/Testing.h"
#include "tests/util/process.h"

namespace {

// A field of /proc/self/status in kB: VmRSS (resident now), VmHWM (the
// highest resident so far).
long StatusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const int step = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    std::vector<std::string> simArgs{"--noise-every-ms", "1"};
    for (int i = 3; i < argc; ++i) simArgs.push_back(argv[i]);
    testutil::Process sim(PROJECTOR_SIM_PATH, simArgs);
    const std::string path = sim.ReadyLine();
    if (path.empty()) {
        std::fprintf(stderr, "projector-sim gave no port\n");
        return 1;
    }
    std::string map = "COM1=" + path;
    for (int n = 2; n <= 32; ++n)
        map += ",COM" + std::to_string(n) + "=/nonexistent/com" + std::to_string(n);
    setenv("SERIAL_PORT_MAP", map.c_str(), 1);

    // A bound of the reply area other than the console's, to compare.
    if (const char* limit = std::getenv("REPLY_AREA_LIMIT"))
        console::ReplyAreaLimit = std::stoul(limit);
    int args = 1;
    TApplication application(args, argv);
    {
        FormsTest::TBoxCloser closer;  // the start-up message
        application.CreateForm<TForm1>();
    }
    if (!PortOpened) {
        std::fprintf(stderr, "COM1 did not open\n");
        return 1;
    }
    std::printf("seconds resident_kB peak_kB lines   chars heap_used_kB heap_held_kB\n");
    std::fflush(stdout);
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        const auto start = std::chrono::steady_clock::now();
        for (int t = 0; t <= seconds; t += step) {
            std::this_thread::sleep_until(start + std::chrono::seconds(t));
            const long kb = StatusKb("VmRSS:"), peakKb = StatusKb("VmHWM:");
            const struct mallinfo2 heap = mallinfo2();
            const std::size_t usedKb = (heap.uordblks + heap.hblkhd) / 1024;
            const std::size_t heldKb = (heap.arena + heap.hblkhd) / 1024;
            // The memo belongs to the main thread: it counts there.
            Forms::Queue([t, kb, peakKb, usedKb, heldKb] {
                if (!Form1) return;
                // Line by line: the whole text at once would be a large
                // allocation of its own.
                std::size_t chars = 0;
                const TStrings& lines = Form1->txt1->Lines();
                for (int i = 0; i < lines.Count(); ++i) chars += lines.Strings(i).size();
                std::printf("%7d %11ld %7ld %5d %7zu %12zu %12zu\n", t, kb, peakKb, lines.Count(),
                            chars, usedKb, heldKb);
                std::fflush(stdout);
            });
        }
        Forms::Queue([] {
            if (Application && Application->MainForm()) Application->MainForm()->Close();
        });
        done = true;
    });
    const int status = application.Run();
    sampler.join();
    return done ? status : 1;
}
