// Helpers of the console tests: the port map, the modal-dialog dismisser,
// event processing with a deadline and a fixture that builds the window on
// a pseudo-terminal playing the projector.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "console/Guard.h"
#include "console/Unit1.h"
#include "tests/util/pty.h"

namespace consoletest {

using namespace std::chrono_literals;

// SERIAL_PORT_MAP naming all 32 probed ports: the given ones to their
// devices, every other one to a path that does not exist, so the machine's
// own serial devices never take part.
inline void SetPortMap(const std::map<int, std::string>& ports) {
    std::string map;
    for (int n = 1; n <= 32; ++n) {
        if (!map.empty()) map += ',';
        auto it = ports.find(n);
        map += "COM" + std::to_string(n) + "=" +
               (it != ports.end() ? it->second : "/nonexistent/com" + std::to_string(n));
    }
    setenv("SERIAL_PORT_MAP", map.c_str(), 1);
}

// Processes events until pred() holds or timeout passes.
template <class Pred>
bool ProcessUntil(Pred pred, std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

inline void ProcessFor(std::chrono::milliseconds time) {
    ProcessUntil([] { return false; }, time);
}

// Right after an open the transmit thread may not have its message queue yet
// and SendData refuses; an empty send (nothing reaches the line) tells when
// requests are taken.
inline bool WaitLinkReady() {
    return ProcessUntil([] { return Comm != nullptr && Comm->SendData("", 0); }, 5s);
}

// Closes every modal message box as soon as it shows, recording it.
class ModalDismisser {
public:
    struct Box {
        QString title;
        QString text;
        QMessageBox::Icon icon;
        int buttons;
        bool windowVisible;  // whether the main window was shown already
    };

    ModalDismisser() {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible()) return;
            boxes.push_back({box->windowTitle(), box->text(), box->icon(),
                             static_cast<int>(box->buttons().size()),
                             Form1 != nullptr && Form1->isVisible()});
            box->done(QMessageBox::Ok);
        });
        timer_.start(5);
    }

    std::vector<Box> boxes;

private:
    QTimer timer_;
};

inline std::vector<QString> Lines(const QPlainTextEdit* edit) {
    std::vector<QString> lines;
    if (edit->document()->isEmpty()) return lines;
    for (QTextBlock b = edit->document()->begin(); b.isValid(); b = b.next())
        lines.push_back(b.text());
    return lines;
}

inline std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

// The window built with COM1 on a pseudo-terminal (the start-up message is
// dismissed), errors of handlers recorded instead of shown.
class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = console::SetExceptionHandler(
            [this](const QString& message) { errors.push_back(message); });
        SetPortMap({{1, peer.SlavePath()}});
        {
            ModalDismisser dismisser;
            form = std::make_unique<TForm1>();
        }
        ASSERT_TRUE(PortOpened) << "COM1 did not open";
        ASSERT_TRUE(WaitLinkReady());
        ASSERT_TRUE(errors.empty()) << errors.front().toStdString();
    }
    void TearDown() override {
        form.reset();
        console::SetExceptionHandler(previous_);
    }

    // Reads what the console put on the line: count bytes, or what arrives
    // within a quiet period when count is 0.
    std::string ReadLine(std::size_t count) {
        return count ? peer.Read(count, 3s) : peer.ReadUntilQuiet(300ms, 3s);
    }

    testutil::Pty peer;
    std::unique_ptr<TForm1> form;
    std::vector<QString> errors;

private:
    console::TExceptionHandler previous_;
};

}  // namespace consoletest
