// CreateFileA for serial ports (and regular files), and the Win32 file and
// comm calls on the handles it gives.
//
// CreateFileA takes a port name ("COMn", "\\.\COMn", see portmap.cpp), a
// network port name (socket://, rfc2217://; net_port.h) or an absolute path,
// and only OPEN_EXISTING. What the path names is checked
// before anything is opened (through an O_PATH descriptor, which opens no
// device), and only a serial terminal or a regular file gets opened:
//   missing file, unmapped or malformed name   ERROR_FILE_NOT_FOUND
//   a path through a non-directory              ERROR_PATH_NOT_FOUND
//   a directory                                 ERROR_ACCESS_DENIED
//   a device that is not a serial terminal
//   (/dev/null, /dev/zero, pty masters, /dev/tty, virtual consoles, block
//   devices, FIFOs, sockets)                    ERROR_BAD_DEVICE
//   a port that is open already (anywhere)      ERROR_ACCESS_DENIED
//   the terminal the kernel uses as its console ERROR_ACCESS_DENIED
//   no permission                               ERROR_ACCESS_DENIED
//   another creation disposition               ERROR_INVALID_PARAMETER
// A serial terminal is a pty slave or a character device of the kernel's tty
// class. It is opened non-blocking, locked exclusively with flock() (so a
// second open by any process fails while it is open; the lock goes with the
// descriptor, also when a process dies), put into the terminal's exclusive
// mode (TIOCEXCL: a plain open() by a program that takes no lock fails with
// EBUSY, unless it is privileged; ended again at the close), put into raw
// mode, and its input buffered before the open is discarded.
// A regular file is opened for plain synchronous reads and writes;
// GetFileType tells it apart (FILE_TYPE_DISK).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win32/src/kernel.h"
#include "platform/win32/src/net_port.h"
#include "platform/win32/src/serial_port.h"
#include "platform/win32/win32ext.h"

namespace {

using w32serial::FileObject;
using w32serial::SerialPort;

HANDLE FailHandle(DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

DWORD OpenError(int err) {
    switch (err) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM: return ERROR_ACCESS_DENIED;
        default: return w32k::ErrorFromErrno(err);
    }
}

// Unix98 pty majors: masters 128..135, slaves 136..143.
constexpr unsigned kPtyMasterFirst = 128, kPtyMasterLast = 135;
constexpr unsigned kPtySlaveFirst = 136, kPtySlaveLast = 143;

bool InTtyClass(unsigned major, unsigned minor) {
    char link[256];
    const std::string path =
        "/sys/dev/char/" + std::to_string(major) + ":" + std::to_string(minor) + "/subsystem";
    const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    if (n <= 0) return false;
    link[n] = '\0';
    const std::string target(link);
    return target.size() >= 4 && target.compare(target.size() - 4, 4, "/tty") == 0;
}

bool IsPtySlave(dev_t rdev) {
    return ::major(rdev) >= kPtySlaveFirst && ::major(rdev) <= kPtySlaveLast;
}

}  // namespace

// A terminal that can be a serial line: a pty slave, or a tty-class device
// other than /dev/tty, /dev/console, /dev/ptmx (major 5), the virtual
// consoles (major 4 below 64) and pty masters.
bool win32ext::IsSerialTerminal(dev_t rdev) {
    const unsigned major = ::major(rdev), minor = ::minor(rdev);
    if (IsPtySlave(rdev)) return true;
    if (major >= kPtyMasterFirst && major <= kPtyMasterLast) return false;
    if (major == 2 || major == 5) return false;  // legacy pty masters; tty, console, ptmx
    if (major == 4 && minor < 64) return false;  // virtual consoles
    return InTtyClass(major, minor);
}

namespace {

using win32ext::IsSerialTerminal;

// Opens what pathFd refers to (not the path again, which may have changed
// since the check).
int Reopen(int pathFd, const std::string& path, int flags, const struct stat& checked) {
    const std::string self = "/proc/self/fd/" + std::to_string(pathFd);
    int fd = ::open(self.c_str(), flags);
    if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), flags);  // no /proc
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_dev != checked.st_dev || st.st_ino != checked.st_ino ||
        st.st_rdev != checked.st_rdev) {
        ::close(fd);
        errno = ENOENT;
        return -1;
    }
    return fd;
}

int AccessFlags(DWORD access) {
    const bool r = (access & GENERIC_READ) != 0, w = (access & GENERIC_WRITE) != 0;
    if (r && w) return O_RDWR;
    if (w) return O_WRONLY;
    return O_RDONLY;
}

HANDLE OpenTerminal(int pathFd, const std::string& path, const struct stat& st, DWORD flags) {
    if (win32ext::IsKernelConsole(st.st_rdev)) return FailHandle(ERROR_ACCESS_DENIED);
    // Always read and write: a serial port is opened for both.
    const int fd = Reopen(pathFd, path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, st);
    if (fd < 0) return FailHandle(OpenError(errno));
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        return FailHandle(err == EWOULDBLOCK ? ERROR_ACCESS_DENIED : w32k::ErrorFromErrno(err));
    }
    // The lock binds only the programs that take it; the terminal's own
    // exclusive mode refuses every other open() too (but a privileged one).
    if (!w32serial::TakeTerminal(fd)) {
        const int err = errno;
        ::close(fd);
        return FailHandle(err == ENOTTY || err == EINVAL ? ERROR_BAD_DEVICE
                                                        : w32k::ErrorFromErrno(err));
    }
    // A pty has no line errors to mark.
    const bool markErrors = !IsPtySlave(st.st_rdev);
    termios t{};
    if (tcgetattr(fd, &t) != 0 || !w32serial::MakeRaw(fd, markErrors)) {
        const int err = errno;
        w32serial::ReleaseTerminal(fd);
        return FailHandle(err == ENOTTY || err == EINVAL ? ERROR_BAD_DEVICE
                                                        : w32k::ErrorFromErrno(err));
    }
    // A freshly opened port starts with an empty receive queue: what the
    // device took in while nobody had it open (old replies, line noise) is
    // not delivered to this program.
    tcflush(fd, TCIFLUSH);
    auto port = SerialPort::Open(fd, (flags & FILE_FLAG_OVERLAPPED) != 0, markErrors);
    if (!port) return INVALID_HANDLE_VALUE;
    HANDLE h = w32k::RegisterHandle(port);
    return h;
}

HANDLE OpenRegular(int pathFd, const std::string& path, const struct stat& st, DWORD access,
                   DWORD shareMode) {
    const int fd = Reopen(pathFd, path, AccessFlags(access) | O_NOCTTY | O_CLOEXEC, st);
    if (fd < 0) return FailHandle(OpenError(errno));
    if (shareMode == 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        return FailHandle(err == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : w32k::ErrorFromErrno(err));
    }
    return w32k::RegisterHandle(std::make_shared<FileObject>(fd));
}

struct PathFd {
    int fd = -1;
    ~PathFd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE) {
    try {
        if (lpFileName == nullptr) return FailHandle(ERROR_INVALID_PARAMETER);
        const auto path = win32ext::ResolvePortName(lpFileName);
        if (!path) return FailHandle(ERROR_FILE_NOT_FOUND);
        if (dwCreationDisposition != OPEN_EXISTING) return FailHandle(ERROR_INVALID_PARAMETER);
        if (win32ext::IsNetworkPortName(*path))
            return w32net::OpenNetworkPort(*path, dwFlagsAndAttributes);

        PathFd pathFd;
        pathFd.fd = ::open(path->c_str(), O_PATH | O_CLOEXEC);
        if (pathFd.fd < 0) return FailHandle(OpenError(errno));
        struct stat st {};
        if (fstat(pathFd.fd, &st) != 0) return FailHandle(w32k::ErrorFromErrno(errno));

        if (S_ISDIR(st.st_mode)) return FailHandle(ERROR_ACCESS_DENIED);
        if (S_ISREG(st.st_mode))
            return OpenRegular(pathFd.fd, *path, st, dwDesiredAccess, dwShareMode);
        if (S_ISCHR(st.st_mode) && IsSerialTerminal(st.st_rdev))
            return OpenTerminal(pathFd.fd, *path, st, dwFlagsAndAttributes);
        return FailHandle(ERROR_BAD_DEVICE);
    } catch (const std::bad_alloc&) {
        return FailHandle(ERROR_NOT_ENOUGH_MEMORY);
    }
}

DWORD WINAPI GetFileType(HANDLE hFile) {
    auto object = w32k::LookupHandle(hFile);
    if (std::dynamic_pointer_cast<SerialPort>(object)) return FILE_TYPE_CHAR;
    if (std::dynamic_pointer_cast<FileObject>(object)) return FILE_TYPE_DISK;
    SetLastError(ERROR_INVALID_HANDLE);
    return FILE_TYPE_UNKNOWN;
}

namespace {

// The ports on which this thread has left an overlapped operation pending.
// When the thread ends they are cancelled, as on Windows, so that no read
// writes into the memory of a thread that is gone.
class ThreadIo {
public:
    ~ThreadIo() { CancelAll(); }

    // Called with the result of a call that may have left an operation pending.
    BOOL Note(const std::shared_ptr<SerialPort>& port, BOOL result) {
        if (result || GetLastError() != ERROR_IO_PENDING) return result;
        std::erase_if(ports_, [&](const std::weak_ptr<SerialPort>& p) {
            auto live = p.lock();
            return !live || live == port;
        });
        try {
            ports_.push_back(port);
        } catch (const std::bad_alloc&) {
        }
        SetLastError(ERROR_IO_PENDING);
        return result;
    }

    void CancelAll() {
        const DWORD self = GetCurrentThreadId();
        for (auto& p : ports_)
            if (auto port = p.lock()) port->Cancel(nullptr, self);
        ports_.clear();
    }

private:
    std::vector<std::weak_ptr<SerialPort>> ports_;
};

thread_local ThreadIo tThreadIo;

}  // namespace

void w32k::EndCurrentThreadIo() {
    const DWORD error = GetLastError();
    tThreadIo.CancelAll();
    SetLastError(error);
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
    auto object = w32k::LookupHandle(hFile);
    if (auto port = std::dynamic_pointer_cast<SerialPort>(object))
        return tThreadIo.Note(
            port, port->Read(lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped));
    if (auto file = std::dynamic_pointer_cast<FileObject>(object))
        return file->Read(lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped);
    return Fail(ERROR_INVALID_HANDLE);
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
    auto object = w32k::LookupHandle(hFile);
    if (auto port = std::dynamic_pointer_cast<SerialPort>(object))
        return tThreadIo.Note(port, port->Write(lpBuffer, nNumberOfBytesToWrite,
                                                lpNumberOfBytesWritten, lpOverlapped));
    if (auto file = std::dynamic_pointer_cast<FileObject>(object))
        return file->Write(lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten, lpOverlapped);
    return Fail(ERROR_INVALID_HANDLE);
}

BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                LPDWORD lpNumberOfBytesTransferred, BOOL bWait) {
    auto object = w32k::LookupHandle(hFile);
    if (auto port = std::dynamic_pointer_cast<SerialPort>(object))
        return port->GetResult(lpOverlapped, lpNumberOfBytesTransferred, bWait);
    if (std::dynamic_pointer_cast<FileObject>(object)) {
        // File operations complete before they return.
        if (lpOverlapped == nullptr) return Fail(ERROR_INVALID_PARAMETER);
        if (lpNumberOfBytesTransferred != nullptr)
            *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
        const DWORD status = static_cast<DWORD>(lpOverlapped->Internal);
        return status == 0 ? TRUE : Fail(status);
    }
    return Fail(ERROR_INVALID_HANDLE);
}

namespace {

template <class F>
BOOL OnPort(HANDLE h, F&& f) {
    auto port = w32k::LookupAs<SerialPort>(h);
    if (!port) return Fail(ERROR_INVALID_HANDLE);
    return f(*port);
}

}  // namespace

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
    auto port = w32k::LookupAs<SerialPort>(hFile);
    if (!port) return Fail(ERROR_INVALID_HANDLE);
    return tThreadIo.Note(port, port->WaitEvent(lpEvtMask, lpOverlapped));
}

BOOL WINAPI ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat) {
    return OnPort(hFile, [&](SerialPort& p) { return p.ClearError(lpErrors, lpStat); });
}

BOOL WINAPI PurgeComm(HANDLE hFile, DWORD dwFlags) {
    return OnPort(hFile, [&](SerialPort& p) { return p.Purge(dwFlags); });
}

// Operations on files end before the call returns: there is never one to
// cancel.
BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
    auto object = w32k::LookupHandle(hFile);
    if (auto port = std::dynamic_pointer_cast<SerialPort>(object))
        return port->Cancel(lpOverlapped, 0);
    if (std::dynamic_pointer_cast<FileObject>(object)) return Fail(ERROR_NOT_FOUND);
    return Fail(ERROR_INVALID_HANDLE);
}

BOOL WINAPI CancelIo(HANDLE hFile) {
    auto object = w32k::LookupHandle(hFile);
    if (auto port = std::dynamic_pointer_cast<SerialPort>(object)) {
        // Nothing of this thread's pending is success too.
        if (!port->Cancel(nullptr, GetCurrentThreadId()) && GetLastError() != ERROR_NOT_FOUND)
            return FALSE;
        return TRUE;
    }
    if (std::dynamic_pointer_cast<FileObject>(object)) return TRUE;
    return Fail(ERROR_INVALID_HANDLE);
}

namespace win32ext {

// The kernel's console devices (console= on its command line) carry its
// messages; a port there would mix them into the line and change the
// console's settings.
bool IsKernelConsole(dev_t rdev) {
    std::ifstream active("/sys/class/tty/console/active");
    std::string name;
    while (active >> name) {
        std::ifstream devFile("/sys/class/tty/" + name + "/dev");
        unsigned major = 0, minor = 0;
        char colon = 0;
        if (devFile >> major >> colon >> minor && colon == ':' &&
            makedev(major, minor) == rdev)
            return true;
    }
    return false;
}


BOOL InjectLineError(HANDLE port, DWORD ceFlags) {
    return OnPort(port, [&](SerialPort& p) { return p.InjectError(ceFlags); });
}

BOOL FailNextCall(HANDLE port, PortCall call, DWORD error, DWORD count) {
    return OnPort(port, [&](SerialPort& p) { return p.InjectCallFault(call, error, count); });
}

}  // namespace win32ext
