// CreateFileA for serial ports (and regular files), and the checks of what a
// device is that it shares with the port list.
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
#include <string>

#include "platform/win32/src/disk_file.h"
#include "platform/win32/src/kernel.h"
#include "platform/win32/src/net_port.h"
#include "platform/win32/src/serial_port.h"
#include "platform/win32/src/serial_termios.h"
#include "platform/win32/win32ext.h"

namespace win32impl {
namespace {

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
}  // namespace win32impl

using namespace win32impl;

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

// The kernel's console devices (console= on its command line) carry its
// messages; a port there would mix them into the line and change the
// console's settings.
bool win32ext::IsKernelConsole(dev_t rdev) {
    // The list names tty-class devices; no pty slave is one of them (they
    // have no entry there), so the files need not be read for it.
    if (IsPtySlave(rdev)) return false;
    std::ifstream active("/sys/class/tty/console/active");
    std::string name;
    while (active >> name) {
        std::ifstream devFile("/sys/class/tty/" + name + "/dev");
        unsigned major = 0, minor = 0;
        char colon = 0;
        if (devFile >> major >> colon >> minor && colon == ':' && makedev(major, minor) == rdev)
            return true;
    }
    return false;
}

namespace win32impl {
namespace {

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

// A device that refuses the calls of a terminal is not a serial port.
DWORD TerminalError(int err) {
    return err == ENOTTY || err == EINVAL ? ERROR_BAD_DEVICE : ErrorFromErrno(err);
}

int AccessFlags(DWORD access) {
    const bool r = (access & GENERIC_READ) != 0, w = (access & GENERIC_WRITE) != 0;
    if (r && w) return O_RDWR;
    if (w) return O_WRONLY;
    return O_RDONLY;
}

HANDLE OpenTerminal(int pathFd, const std::string& path, const struct stat& st, DWORD flags) {
    if (win32ext::IsKernelConsole(st.st_rdev))
        return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
    // Always read and write: a serial port is opened for both.
    const int fd = Reopen(pathFd, path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, st);
    if (fd < 0) return Fail(ErrorFromErrno(errno), INVALID_HANDLE_VALUE);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        return Fail(err == EWOULDBLOCK ? ERROR_ACCESS_DENIED : ErrorFromErrno(err),
                    INVALID_HANDLE_VALUE);
    }
    // The lock binds only the programs that take it; the terminal's own
    // exclusive mode refuses every other open() too (but a privileged one).
    if (!TakeTerminal(fd)) {
        const int err = errno;
        ::close(fd);
        return Fail(TerminalError(err), INVALID_HANDLE_VALUE);
    }
    // A pty has no line errors to mark.
    const bool markErrors = !IsPtySlave(st.st_rdev);
    termios t{};
    if (tcgetattr(fd, &t) != 0 || !MakeRaw(fd, markErrors)) {
        const int err = errno;
        ReleaseTerminal(fd);
        return Fail(TerminalError(err), INVALID_HANDLE_VALUE);
    }
    // A freshly opened port starts with an empty receive queue: what the
    // device took in while nobody had it open (old replies, line noise) is
    // not delivered to this program.
    tcflush(fd, TCIFLUSH);
    auto port = SerialPort::Open(fd, (flags & FILE_FLAG_OVERLAPPED) != 0, markErrors);
    if (!port) return INVALID_HANDLE_VALUE;
    return RegisterHandle(port);
}

HANDLE OpenRegular(int pathFd, const std::string& path, const struct stat& st, DWORD access,
                   DWORD shareMode) {
    const int fd = Reopen(pathFd, path, AccessFlags(access) | O_NOCTTY | O_CLOEXEC, st);
    if (fd < 0) return Fail(ErrorFromErrno(errno), INVALID_HANDLE_VALUE);
    if (shareMode == 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        return Fail(err == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : ErrorFromErrno(err),
                    INVALID_HANDLE_VALUE);
    }
    return RegisterHandle(std::make_shared<DiskFile>(fd));
}

struct PathFd {
    int fd = -1;
    ~PathFd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace
}  // namespace win32impl

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE) {
    try {
        if (lpFileName == nullptr) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
        const auto path = win32ext::ResolvePortName(lpFileName);
        if (!path) return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
        if (dwCreationDisposition != OPEN_EXISTING)
            return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
        if (win32ext::IsNetworkPortName(*path))
            return win32impl::OpenNetworkPort(*path, dwFlagsAndAttributes);

        PathFd pathFd;
        pathFd.fd = ::open(path->c_str(), O_PATH | O_CLOEXEC);
        if (pathFd.fd < 0) return Fail(ErrorFromErrno(errno), INVALID_HANDLE_VALUE);
        struct stat st {};
        if (fstat(pathFd.fd, &st) != 0) return Fail(ErrorFromErrno(errno), INVALID_HANDLE_VALUE);

        if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
        if (S_ISREG(st.st_mode))
            return OpenRegular(pathFd.fd, *path, st, dwDesiredAccess, dwShareMode);
        if (S_ISCHR(st.st_mode) && win32ext::IsSerialTerminal(st.st_rdev))
            return OpenTerminal(pathFd.fd, *path, st, dwFlagsAndAttributes);
        return Fail(ERROR_BAD_DEVICE, INVALID_HANDLE_VALUE);
    } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY, INVALID_HANDLE_VALUE);
    }
}
