// Debugger output. There is no debugger to attach to, so OutputDebugStringA
// goes to a handler set by the program (tests), else to the file named by
// WIN32_DEBUG_OUTPUT ("-" is standard error) as one line, else nowhere.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "platform/win32/src/kernel.h"
#include "platform/win32/win32ext.h"

namespace win32impl {
namespace {

struct DebugSink {
    // Recursive: a handler may itself call OutputDebugStringA.
    std::recursive_mutex mutex;
    std::function<void(const char*)> handler;
};

DebugSink& Sink() {
    static DebugSink* sink = new DebugSink;  // never destroyed: used until exit
    return *sink;
}

void WriteAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // debugger output never fails towards the caller
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace
}  // namespace win32impl

using namespace win32impl;

void win32ext::SetDebugOutputHandler(std::function<void(const char*)> handler) {
    auto& sink = Sink();
    std::lock_guard lock(sink.mutex);
    sink.handler = std::move(handler);
}

void WINAPI OutputDebugStringA(LPCSTR lpOutputString) {
    if (lpOutputString == nullptr) return;
    const DWORD savedError = GetLastError();  // must not disturb the caller's error
    auto& sink = Sink();
    // Held while writing, so lines of several threads never mix.
    std::lock_guard lock(sink.mutex);
    if (sink.handler) {
        sink.handler(lpOutputString);
        SetLastError(savedError);
        return;
    }
    const char* target = std::getenv("WIN32_DEBUG_OUTPUT");
    if (target == nullptr || target[0] == '\0') return;

    std::string line(lpOutputString);
    if (line.empty() || line.back() != '\n') line += '\n';
    if (std::strcmp(target, "-") == 0) {
        WriteAll(STDERR_FILENO, line);
    } else {
        const int fd = open(target, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            WriteAll(fd, line);
            close(fd);
        }
    }
    SetLastError(savedError);
}
