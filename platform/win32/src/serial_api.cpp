// The Win32 file and comm calls on the handles CreateFileA gives. The file
// calls go to any file object (a serial port, a regular file); the comm
// calls only to a serial port.
#include <new>
#include <vector>

#include "platform/win32/src/file_object.h"
#include "platform/win32/src/kernel.h"
#include "platform/win32/src/serial_port.h"
#include "platform/win32/win32ext.h"

namespace win32impl {
namespace {

// The files on which this thread has left an overlapped operation pending.
// When the thread ends they are cancelled, as on Windows, so that no read
// writes into the memory of a thread that is gone.
class ThreadIo {
public:
    ~ThreadIo() { CancelAll(); }

    // Called with the result of a call that may have left an operation pending.
    BOOL Note(const std::shared_ptr<FileObject>& file, BOOL result) {
        if (result || GetLastError() != ERROR_IO_PENDING) return result;
        std::erase_if(files_, [&](const std::weak_ptr<FileObject>& f) {
            auto live = f.lock();
            return !live || live == file;
        });
        try {
            files_.push_back(file);
        } catch (const std::bad_alloc&) {
        }
        SetLastError(ERROR_IO_PENDING);
        return result;
    }

    void CancelAll() {
        const DWORD self = GetCurrentThreadId();
        for (auto& f : files_)
            if (auto file = f.lock()) file->Cancel(nullptr, self);
        files_.clear();
    }

private:
    std::vector<std::weak_ptr<FileObject>> files_;
};

thread_local ThreadIo tThreadIo;

// use(port) when h is an open serial port, else ERROR_INVALID_HANDLE.
template <class Use>
BOOL OnPort(HANDLE h, Use&& use) {
    return WithHandle<SerialPort>(h, [&](const auto& port) { return use(*port); });
}

}  // namespace

void EndCurrentThreadIo() {
    const DWORD error = GetLastError();
    tThreadIo.CancelAll();
    SetLastError(error);
}

}  // namespace win32impl

using namespace win32impl;

DWORD WINAPI GetFileType(HANDLE hFile) {
    return WithHandle<FileObject>(
        hFile, [](const auto& file) { return file->Type(); },
        static_cast<DWORD>(FILE_TYPE_UNKNOWN));
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
    return WithHandle<FileObject>(hFile, [&](const auto& file) {
        return tThreadIo.Note(
            file, file->Read(lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped));
    });
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
    return WithHandle<FileObject>(hFile, [&](const auto& file) {
        return tThreadIo.Note(file, file->Write(lpBuffer, nNumberOfBytesToWrite,
                                                lpNumberOfBytesWritten, lpOverlapped));
    });
}

BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                LPDWORD lpNumberOfBytesTransferred, BOOL bWait) {
    return WithHandle<FileObject>(hFile, [&](const auto& file) {
        return file->GetResult(lpOverlapped, lpNumberOfBytesTransferred, bWait);
    });
}

BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
    return WithHandle<FileObject>(hFile,
                                  [&](const auto& file) { return file->Cancel(lpOverlapped, 0); });
}

BOOL WINAPI CancelIo(HANDLE hFile) {
    return WithHandle<FileObject>(hFile, [](const auto& file) {
        // Nothing of this thread's pending is success too.
        if (!file->Cancel(nullptr, GetCurrentThreadId()) && GetLastError() != ERROR_NOT_FOUND)
            return FALSE;
        return TRUE;
    });
}

BOOL WINAPI GetCommState(HANDLE hFile, LPDCB lpDCB) {
    return OnPort(hFile, [&](SerialPort& p) { return p.GetState(lpDCB); });
}

BOOL WINAPI SetCommState(HANDLE hFile, LPDCB lpDCB) {
    return OnPort(hFile, [&](SerialPort& p) { return p.SetState(lpDCB); });
}

BOOL WINAPI GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts) {
    return OnPort(hFile, [&](SerialPort& p) { return p.GetTimeouts(lpCommTimeouts); });
}

BOOL WINAPI SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts) {
    return OnPort(hFile, [&](SerialPort& p) { return p.SetTimeouts(lpCommTimeouts); });
}

BOOL WINAPI SetCommMask(HANDLE hFile, DWORD dwEvtMask) {
    return OnPort(hFile, [&](SerialPort& p) { return p.SetMask(dwEvtMask); });
}

BOOL WINAPI GetCommMask(HANDLE hFile, LPDWORD lpEvtMask) {
    return OnPort(hFile, [&](SerialPort& p) { return p.GetMask(lpEvtMask); });
}

BOOL WINAPI WaitCommEvent(HANDLE hFile, LPDWORD lpEvtMask, LPOVERLAPPED lpOverlapped) {
    return WithHandle<SerialPort>(hFile, [&](const auto& port) {
        return tThreadIo.Note(port, port->WaitEvent(lpEvtMask, lpOverlapped));
    });
}

BOOL WINAPI ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat) {
    return OnPort(hFile, [&](SerialPort& p) { return p.ClearError(lpErrors, lpStat); });
}

BOOL WINAPI PurgeComm(HANDLE hFile, DWORD dwFlags) {
    return OnPort(hFile, [&](SerialPort& p) { return p.Purge(dwFlags); });
}

BOOL win32ext::InjectLineError(HANDLE port, DWORD ceFlags) {
    return OnPort(port, [&](SerialPort& p) { return p.InjectError(ceFlags); });
}

BOOL win32ext::FailNextCall(HANDLE port, PortCall call, DWORD error, DWORD count) {
    return OnPort(port, [&](SerialPort& p) { return p.InjectCallFault(call, error, count); });
}

BOOL win32ext::HoldCancelledCalls(HANDLE port, BOOL hold) {
    return OnPort(port, [&](SerialPort& p) { return p.HoldCancelled(hold != FALSE); });
}
