// Takes the picture of the console window for the documentation: the window
// on COM1 (a pseudo-terminal that answers "OK"), after one request and one
// tick of the status timer. Usage: console_screenshot OUTPUT.png
// Run it on a real display (e.g. under xvfb-run); with a window manager the
// picture includes the window's frame and caption.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "console/Unit1.h"
#include "tests/util/pty.h"

namespace {
void ProcessFor(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
        return 2;
    }
    testutil::Pty peer;
    std::string map = "COM1=" + peer.SlavePath();
    for (int n = 2; n <= 32; ++n)
        map += ",COM" + std::to_string(n) + "=/nonexistent/com" + std::to_string(n);
    setenv("SERIAL_PORT_MAP", map.c_str(), 1);

    TApplication application(argc, argv);
    QTimer dismiss;
    QObject::connect(&dismiss, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            box->done(QMessageBox::Ok);
    });
    dismiss.start(50);

    TForm1 form;
    form.Show();
    ProcessFor(300);
    form.Button5->Click();
    peer.Read(10, std::chrono::seconds(2));
    peer.Write("OK\r");
    ProcessFor(1500);
    form.cb->Click();  // its notice in panel 1 shows until the next tick
    ProcessFor(300);

    auto& widget = *static_cast<QWidget*>(form.Handle());
    const QRect frame = widget.frameGeometry();
    QPixmap picture =
        widget.screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    if (picture.isNull()) picture = widget.grab();
    if (!picture.save(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("%s: %dx%d, font %s %.1f pt\n", argv[1], picture.width(), picture.height(),
                qPrintable(widget.font().family()), widget.font().pointSizeF());
    return 0;
}
