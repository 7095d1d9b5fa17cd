// A worker thread of the link (TReadThread or TWriteThread) driven on its
// own: the test owns the port, the close event and the notification window,
// and plays the device on the pty master.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "comm/Comm32.h"
#include "comm/TraceLog.h"
#include "tests/comm/link_harness.h"
#include "tests/util/pty.h"

namespace linktest {

template <class Thread>
class WorkerThreadTest : public ::testing::Test {
protected:
    // The window counts hang-up requests and collects the received blocks,
    // the line-error reports apart.
    void SetUp() override {
        TraceFileName = trace.path;
        OpenTraceFile(trace.path);
        window = AllocateHWnd([this](TMessage& msg) {
            if (msg.Msg == WM_COMM_HANGUP) ++hangups;
            if (msg.Msg == WM_COMM_RECEIVE) {
                if (!(msg.WParam & COMM_RECEIVE_LINE_ERROR))
                    received.append(reinterpret_cast<const char*>(msg.LParam), msg.WParam & 0xFFFF);
                else
                    ++lineErrorReports;
                LocalFree(reinterpret_cast<HLOCAL>(msg.LParam));
            }
        });
        closeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        port = CreateFileA(pty.SlavePath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(port, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        if (thread) {
            SetEvent(closeEvent);
            thread.reset();
        }
        PumpFor(0ms);
        if (closeEvent) CloseHandle(closeEvent);
        if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
        if (window) DeallocateHWnd(window);
        FinishTrace();
    }
    // Makes the thread, suspended, on portForThread.
    void MakeThread(HANDLE portForThread) {
        thread = std::make_unique<Thread>(portForThread, closeEvent, window);
    }
    // Whether the thread ended within 10 s; its last posts are dispatched.
    bool WaitEnded() {
        const bool ended = WaitForSingleObject(thread->Handle(), 10000) == WAIT_OBJECT_0;
        PumpFor(50ms);
        return ended;
    }
    // Closes the trace file (writing it out) and gives its lines.
    std::vector<std::string> FinishTrace() {
        if (traceOpen) CloseTraceFile();
        traceOpen = false;
        TraceFileName.clear();
        return trace.Lines();
    }

    testutil::Pty pty;
    TempFile trace{"worker"};
    HWND window = nullptr;
    HANDLE closeEvent = nullptr;
    HANDLE port = INVALID_HANDLE_VALUE;
    std::unique_ptr<Thread> thread;
    int hangups = 0;
    int lineErrorReports = 0;
    std::string received;
    bool traceOpen = true;
};

}  // namespace linktest
