// The per-thread last error and the errno -> Win32 error table.
#include <cerrno>

#include "platform/win32/src/kernel.h"

namespace win32impl {
namespace {
thread_local DWORD tLastError = ERROR_SUCCESS;
}  // namespace

// errno values the layer can meet, and the Win32 code each one becomes.
// The codes are those Windows itself reports for the same situation on a
// file or serial device.
//
//   0                        ERROR_SUCCESS
//   ENOENT                   ERROR_FILE_NOT_FOUND       no such file or device node
//   ENXIO, ENODEV            ERROR_FILE_NOT_FOUND       node without a device: an absent
//                                                       port, as Windows says of COMn
//   ENOTDIR                  ERROR_PATH_NOT_FOUND       a path component is no folder
//   ENAMETOOLONG, ELOOP      ERROR_INVALID_NAME
//   EACCES, EPERM, EROFS     ERROR_ACCESS_DENIED
//   EISDIR                   ERROR_ACCESS_DENIED        as Windows says of a folder
//   EBUSY                    ERROR_ACCESS_DENIED        the device is held by another
//                                                       opener (Windows: port in use)
//   EAGAIN (= EWOULDBLOCK)   ERROR_ACCESS_DENIED        the layer meets it as a lock held
//                                                       by another opener; callers that
//                                                       mean "out of resources" (thread
//                                                       creation) set their own code
//   ETXTBSY                  ERROR_SHARING_VIOLATION
//   EEXIST                   ERROR_FILE_EXISTS
//   EBADF                    ERROR_INVALID_HANDLE
//   ENOMEM, ENOBUFS          ERROR_NOT_ENOUGH_MEMORY
//   EMFILE, ENFILE           ERROR_TOO_MANY_OPEN_FILES
//   EINVAL, EFAULT, ERANGE,
//   EOVERFLOW, EDOM          ERROR_INVALID_PARAMETER
//   ENOTTY                   ERROR_INVALID_FUNCTION     not a terminal: a tty ioctl on
//                                                       some other kind of file
//   ENOSYS, EOPNOTSUPP
//   (= ENOTSUP)              ERROR_NOT_SUPPORTED
//   EPIPE                    ERROR_BROKEN_PIPE
//   EINTR, ECANCELED         ERROR_OPERATION_ABORTED
//   ETIMEDOUT                ERROR_TIMEOUT
//   EIO                      ERROR_GEN_FAILURE          the device does not work
//   anything else            ERROR_GEN_FAILURE
DWORD ErrorFromErrno(int err) {
    switch (err) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
    case ENXIO:
    case ENODEV:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case ENAMETOOLONG:
    case ELOOP:
        return ERROR_INVALID_NAME;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case EBUSY:
    case EAGAIN:
        return ERROR_ACCESS_DENIED;
    case ETXTBSY:
        return ERROR_SHARING_VIOLATION;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
    case ENOBUFS:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case EINVAL:
    case EFAULT:
    case ERANGE:
    case EOVERFLOW:
    case EDOM:
        return ERROR_INVALID_PARAMETER;
    case ENOTTY:
        return ERROR_INVALID_FUNCTION;
    case ENOSYS:
    case EOPNOTSUPP:
        return ERROR_NOT_SUPPORTED;
    case EPIPE:
        return ERROR_BROKEN_PIPE;
    case EINTR:
    case ECANCELED:
        return ERROR_OPERATION_ABORTED;
    case ETIMEDOUT:
        return ERROR_TIMEOUT;
    case EIO:
    default:
        return ERROR_GEN_FAILURE;
    }
}

void SetLastErrorFromErrno(int err) { SetLastError(ErrorFromErrno(err)); }

}  // namespace win32impl

using namespace win32impl;

DWORD WINAPI GetLastError() { return tLastError; }

void WINAPI SetLastError(DWORD dwErrCode) { tLastError = dwErrCode; }
