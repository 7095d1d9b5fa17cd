// Helpers for the serial link tests: a component wired to record what it
// delivers, a message pump for the creating thread, trace files.
#pragma once

#include <unistd.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "comm/Comm32.h"
#include "platform/win32/win32.h"
#include "platform/win32/win32ext.h"
#include "tests/util/temp_file.h"

namespace linktest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Dispatches this thread's messages until pred() holds or timeout passes.
// Visit sees every message before it is dispatched.
inline bool PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s,
                      const std::function<void(const MSG&)>& visit = {}) {
    const auto end = Clock::now() + timeout;
    for (;;) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (visit) visit(msg);
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        if (pred()) return true;
        const auto now = Clock::now();
        if (now >= end) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
        MsgWaitForMultipleObjects(
            0, nullptr, FALSE, static_cast<DWORD>(std::min<long long>(left, 20)) + 1, QS_ALLINPUT);
    }
}

inline void PumpFor(std::chrono::milliseconds d) {
    PumpUntil([] { return false; }, d);
}

// A component on one port that records every block and hang-up request.
class Link {
public:
    explicit Link(const std::string& port, Integer readInterval = 25) : comm(nullptr) {
        comm.SetCommPort(port);
        comm.SetBaudRate(115200);
        comm.SetBits(8);
        comm.SetStopBits(1);
        comm.SetReadInterval(readInterval);
        comm.SetOnReceiveData([this](TObject* sender, void* buffer, Word length) {
            const char* bytes = static_cast<const char*>(buffer);
            blocks.emplace_back(bytes, length);
            if (sender != &comm || bytes[length] != 0) badBlocks++;
        });
        comm.SetOnRequestHangup([this](TObject* sender) {
            if (sender != &comm) return;
            if (hangups++ == 0) receivedAtHangup = Received();
        });
    }
    ~Link() { comm.ClosePort(); }

    // SendData, retried while the transmit thread is still making its queue.
    bool Send(std::string_view data, std::chrono::milliseconds timeout = 5s) {
        const auto end = Clock::now() + timeout;
        while (!comm.SendData(data.data(), static_cast<Word>(data.size()))) {
            if (Clock::now() > end) return false;
            PumpFor(1ms);
        }
        return true;
    }

    std::string Received() const {
        std::string all;
        for (const auto& b : blocks) all += b;
        return all;
    }
    bool WaitReceived(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        return PumpUntil([&] { return Received().size() >= count; }, timeout);
    }

    TComm32 comm;
    std::vector<std::string> blocks;
    int badBlocks = 0;
    int hangups = 0;
    std::string receivedAtHangup;  // what had been handed on by the first hang-up request
};

using testutil::TempFile;

inline bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    for (const auto& l : lines)
        if (l == line) return true;
    return false;
}
inline bool AnyStartsWith(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0) return true;
    return false;
}
inline int CountOf(const std::vector<std::string>& lines, const std::string& line) {
    int n = 0;
    for (const auto& l : lines) n += l == line;
    return n;
}

// Collects the debugger output ("Time to Exit") of every thread.
class DebugOutput {
public:
#if defined(_WIN32)
    // The system's debugger-output protocol: the writer waits for
    // DBWIN_BUFFER_READY, fills the shared DBWIN_BUFFER (process id, then the
    // text) and sets DBWIN_DATA_READY. Only one reader at a time can hold it.
    DebugOutput() {
        bufferReady_ = CreateEventA(nullptr, FALSE, FALSE, "DBWIN_BUFFER_READY");
        dataReady_ = CreateEventA(nullptr, FALSE, FALSE, "DBWIN_DATA_READY");
        mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                      "DBWIN_BUFFER");
        view_ = static_cast<const char*>(MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 4096));
        stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!view_ || !bufferReady_ || !dataReady_ || !stop_) return;
        SetEvent(bufferReady_);  // ready before the test goes on
        reader_ = std::thread([this] {
            const DWORD self = GetCurrentProcessId();
            HANDLE waits[2] = {stop_, dataReady_};
            while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
                DWORD pid = 0;
                std::memcpy(&pid, view_, sizeof pid);
                if (pid == self) {
                    std::string text(view_ + sizeof pid,
                                     strnlen(view_ + sizeof pid, 4096 - sizeof pid));
                    std::lock_guard<std::mutex> lock(mutex_);
                    lines_.push_back(std::move(text));
                }
                SetEvent(bufferReady_);
            }
        });
    }
    ~DebugOutput() {
        if (reader_.joinable()) {
            SetEvent(stop_);
            reader_.join();
        }
        if (view_) UnmapViewOfFile(view_);
        for (HANDLE h : {mapping_, bufferReady_, dataReady_, stop_})
            if (h) CloseHandle(h);
    }
#else
    DebugOutput() {
        win32ext::SetDebugOutputHandler([this](const char* text) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(text);
        });
    }
    ~DebugOutput() { win32ext::SetDebugOutputHandler({}); }
#endif
    int Count(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const auto& l : lines_) n += l == text;
        return n;
    }

private:
#if defined(_WIN32)
    HANDLE bufferReady_ = nullptr;
    HANDLE dataReady_ = nullptr;
    HANDLE mapping_ = nullptr;
    HANDLE stop_ = nullptr;
    const char* view_ = nullptr;
    std::thread reader_;
#endif
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Fills the calling thread's message queue with no-op posts to window until
// the system refuses one because the queue is full; false when it never does
// (a system without the limit).
inline bool FillMessageQueue(HWND window) {
    for (int i = 0; i < 100000; ++i)
        if (!PostMessageA(window, WM_NULL, 0, 0)) return GetLastError() == ERROR_NOT_ENOUGH_QUOTA;
    return false;
}

#if !defined(_WIN32)
// Writes data into a pty master from a thread of its own, as fast as the pty
// takes it, until everything is written or the flood is stopped; it never
// blocks, so a peer that stops reading cannot hang the test.
class Flood {
public:
    Flood(int masterFd, std::string data) : fd_(masterFd), data_(std::move(data)) {
        flags_ = fcntl(fd_, F_GETFL);
        fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
        thread_ = std::thread([this] { Run(); });
    }
    ~Flood() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        fcntl(fd_, F_SETFL, flags_);
    }
    std::size_t Written() const { return written_; }

private:
    void Run() {
        while (written_ < data_.size() && !stop_) {
            pollfd p{fd_, POLLOUT, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::write(fd_, data_.data() + written_, data_.size() - written_);
            if (n > 0)
                written_ += static_cast<std::size_t>(n);
            else
                std::this_thread::sleep_for(1ms);
        }
    }

    int fd_;
    int flags_ = 0;
    std::string data_;
    std::atomic<std::size_t> written_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
#endif

// Bytes 0..255 repeated, so that a lost, doubled or reordered byte shows.
inline std::string Pattern(std::size_t size, unsigned seed = 0) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + seed) & 0xFF);
    return s;
}

}  // namespace linktest
