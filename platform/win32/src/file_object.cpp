/*
 * Carries an operation's state in the caller's OVERLAPPED, from pending to result.
 */
#include "platform/win32/src/file_object.h"

namespace win32impl {

void CompleteOverlapped(OVERLAPPED* ov, DWORD status, ULONG_PTR count) {
    ov->InternalHigh = count;
    // Stored after the count and before the event is set, so that a waiter woken by the event
    // finds both.
    ov->Internal = status;
    if (ov->hEvent != nullptr) SetEvent(ov->hEvent);
}

void StartOverlapped(OVERLAPPED* ov) {
    if (ov->hEvent != nullptr) ResetEvent(ov->hEvent);
    ov->InternalHigh = 0;
    ov->Internal = kStatusPending;
}

BOOL OverlappedResult(const OVERLAPPED& ov, DWORD* count) {
    if (count != nullptr) *count = static_cast<DWORD>(ov.InternalHigh);
    const DWORD status = static_cast<DWORD>(ov.Internal);
    return status == 0 ? TRUE : Fail(status);
}

}  // namespace win32impl
