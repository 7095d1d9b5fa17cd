// Start-up cost of the console: from process start to the main window shown,
// with the 32 ports probed. The start-up message is closed as soon as it
// shows. Usage: console_startup_time [N]  maps COM1..COMN to pseudo-terminals
// (default 0: every port name maps to a missing device, the probe then fails
// 32 times, and the first open fails with an error box, closed the same way).
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QMessageBox>
#include <QTimer>
#include <QWindow>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "console/Unit1.h"
#include "tests/util/pty.h"

namespace {

// Milliseconds since the process started (from /proc, 10 ms steps).
double SinceProcessStart() {
    std::ifstream stat("/proc/self/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 22; ++i) rest >> field;
    unsigned long long startTicks = 0;
    rest >> startTicks;
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const double start = 1000.0 * double(startTicks) / double(sysconf(_SC_CLK_TCK));
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6 - start;
}

}  // namespace

int main(int argc, char** argv) {
    const auto t0 = std::chrono::steady_clock::now();
    auto ms = [&] {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
            .count();
    };
    const int ptys = argc > 1 ? std::atoi(argv[1]) : 0;
    std::vector<std::unique_ptr<testutil::Pty>> peers;
    std::string map;
    for (int n = 1; n <= 32; ++n) {
        std::string path = "/nonexistent/com" + std::to_string(n);
        if (n <= ptys) {
            peers.push_back(std::make_unique<testutil::Pty>());
            path = peers.back()->SlavePath();
        }
        map += (n > 1 ? "," : "") + ("COM" + std::to_string(n)) + "=" + path;
    }
    setenv("SERIAL_PORT_MAP", map.c_str(), 1);
    const double atMain = SinceProcessStart();
    const double setup = ms();

    TApplication application(argc, argv);
    const double appReady = ms();

    // The probe alone, as FormCreate does it.
    const double probeStart = ms();
    int found = 0;
    for (int n = 1; n <= 32; ++n) {
        const std::string name = (n <= 8 ? "COM" : "\\\\.\\COM") + std::to_string(n);
        HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            ++found;
            CloseHandle(h);
        }
    }
    const double probe = ms() - probeStart;

    double dialogShown = 0;
    QTimer dismiss;
    QObject::connect(&dismiss, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            if (dialogShown == 0) dialogShown = ms();
            box->done(QMessageBox::Ok);
        }
    });
    dismiss.start(0);

    TForm1 form;
    const double created = ms();
    form.Show();
    auto* widget = static_cast<QWidget*>(form.Handle());
    QWindow* window = widget->windowHandle();
    while (!window || !window->isExposed()) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        window = widget->windowHandle();
    }
    const double shown = ms();
    const double total = SinceProcessStart();

    std::printf("ports on ptys: %d, items listed: %d, port opened: %s\n", ptys,
                form.lcom->Items().Count(), PortOpened ? "yes" : "no");
    std::printf("probe of 32 names alone:            %8.1f ms (%d found)\n", probe, found);
    std::printf("process start -> main():            %8.1f ms (10 ms steps)\n", atMain);
    std::printf("main() -> application ready:        %8.1f ms (pty setup %.1f)\n", appReady, setup);
    std::printf("application -> dialog shown:        %8.1f ms (probe, component, first open)\n",
                dialogShown - appReady);
    std::printf("dialog closed -> FormCreate done:   %8.1f ms\n", created - dialogShown);
    std::printf("FormCreate done -> window exposed:  %8.1f ms\n", shown - created);
    std::printf("process start -> window exposed:    %8.1f ms (10 ms steps)\n", total);
    return 0;
}
