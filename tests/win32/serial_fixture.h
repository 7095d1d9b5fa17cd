// Shared pieces of the serial port tests: a pty whose slave is opened as a
// port, and overlapped records with their own events.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/win32/win32.h"
#include "platform/win32/win32ext.h"
#include "tests/util/pty.h"

namespace serialtest {

using namespace std::chrono_literals;

// An OVERLAPPED record with a manual-reset event of its own.
struct Overlapped {
    OVERLAPPED ov{};
    Overlapped() { ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~Overlapped() { CloseHandle(ov.hEvent); }
    Overlapped(const Overlapped&) = delete;
    Overlapped& operator=(const Overlapped&) = delete;
    bool Signalled(DWORD ms = 0) const {
        return WaitForSingleObject(ov.hEvent, ms) == WAIT_OBJECT_0;
    }
};

inline HANDLE OpenPort(const std::string& path, DWORD flags = FILE_FLAG_OVERLAPPED) {
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags,
                       nullptr);
}

// The test plays the device on the pty master; the port is the slave.
class PortTest : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = OpenPort(pty_.SlavePath());
        ASSERT_NE(port_, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    }
    void TearDown() override {
        if (port_ != INVALID_HANDLE_VALUE) CloseHandle(port_);
    }
    // Ends the port before records still pending go out of scope.
    void ClosePort() {
        CloseHandle(port_);
        port_ = INVALID_HANDLE_VALUE;
    }
    void SetTimeouts(DWORD interval, DWORD multiplier = 0, DWORD constant = 0) {
        COMMTIMEOUTS t{interval, multiplier, constant, 0, 0};
        ASSERT_TRUE(SetCommTimeouts(port_, &t));
    }
    // Waits until the port's receive queue holds at least n bytes.
    bool WaitQueued(DWORD n) {
        return testutil::WaitUntil([&] {
            COMSTAT st{};
            DWORD errors = 0;
            return ClearCommError(port_, &errors, &st) && st.cbInQue >= n;
        });
    }
    // Starts a read that must go pending.
    void StartPendingRead(Overlapped& op, char* buffer, DWORD count) {
        DWORD n = 0;
        ASSERT_FALSE(ReadFile(port_, buffer, count, &n, &op.ov));
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    }
    // Waits (generously) for op and gives its byte count; -1 on failure.
    long Finish(Overlapped& op, DWORD* error = nullptr) {
        if (!op.Signalled(10000)) return -2;
        DWORD n = 0;
        if (!GetOverlappedResult(port_, &op.ov, &n, FALSE)) {
            if (error) *error = GetLastError();
            return -1;
        }
        return static_cast<long>(n);
    }

    testutil::Pty pty_;
    HANDLE port_ = INVALID_HANDLE_VALUE;
};

}  // namespace serialtest
