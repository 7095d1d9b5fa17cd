// Internal to the layer: kernel objects and the handle table.
#pragma once

#include <memory>

#include "platform/win32/win32.h"

namespace w32k {

// Everything a HANDLE can refer to. Waitable objects expose a file descriptor
// that poll() reports readable while the object may be signalled, and an
// exact test that also consumes the signal of an auto-reset object.
class KernelObject {
public:
    virtual ~KernelObject() = default;
    // -1 when the object cannot be waited on.
    virtual int PollFd() const { return -1; }
    // True when signalled; an auto-reset object is reset by a successful test.
    virtual bool TryAcquire() { return false; }
    // Called once by CloseHandle, after the handle has left the table. When it
    // returns, the object no longer touches any caller's memory.
    virtual void OnClose() {}
};

// Handle values are never reused during a process's life, so a stale copy of
// a closed handle always fails with ERROR_INVALID_HANDLE.
HANDLE RegisterHandle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
std::shared_ptr<KernelObject> UnregisterHandle(HANDLE handle);

// The Win32 error code for an errno value (one documented table in
// errors.cpp), and SetLastError of that code.
DWORD ErrorFromErrno(int err);
void SetLastErrorFromErrno(int err);

template <class T>
std::shared_ptr<T> LookupAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

}  // namespace w32k
