// Internal to the layer: what a file handle refers to. ReadFile, WriteFile,
// GetOverlappedResult, CancelIoEx, CancelIo and GetFileType act on this
// interface; each kind of device CreateFileA opens implements it (a serial
// port, a regular file).
#pragma once

#include "platform/win32/src/kernel.h"
#include "platform/win32/win32.h"

namespace win32impl {

// OVERLAPPED.Internal while the operation runs; afterwards Internal holds the
// Win32 result code (0 for success) and InternalHigh the byte count.
inline constexpr ULONG_PTR kStatusPending = 0x103;

// Records the result of an operation in ov and sets its event.
void CompleteOverlapped(OVERLAPPED* ov, DWORD status, ULONG_PTR count);
// Marks ov as running: its event reset, its result pending.
void StartOverlapped(OVERLAPPED* ov);
// The outcome recorded in ov of a finished operation: TRUE with the byte
// count, or FALSE with its error.
BOOL OverlappedResult(const OVERLAPPED& ov, DWORD* count);

class FileObject : public KernelObject {
public:
    // What GetFileType reports: FILE_TYPE_CHAR, FILE_TYPE_DISK.
    virtual DWORD Type() const = 0;
    // ReadFile and WriteFile: TRUE when done at once, FALSE with
    // ERROR_IO_PENDING when the operation goes on, FALSE with another last
    // error when it failed.
    virtual BOOL Read(void* buffer, DWORD count, DWORD* done, OVERLAPPED* ov) = 0;
    virtual BOOL Write(const void* buffer, DWORD count, DWORD* done, OVERLAPPED* ov) = 0;
    // GetOverlappedResult: the outcome of the operation on ov, waiting for it
    // when wait is TRUE.
    virtual BOOL GetResult(OVERLAPPED* ov, DWORD* count, BOOL wait) = 0;
    // Ends with ERROR_OPERATION_ABORTED the pending operations on ov (all
    // when null) that thread issued (any thread when 0); FALSE with
    // ERROR_NOT_FOUND when there was none.
    virtual BOOL Cancel(const OVERLAPPED* ov, DWORD thread) = 0;
};

}  // namespace win32impl
