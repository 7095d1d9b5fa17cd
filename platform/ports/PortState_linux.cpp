// What a port name leads to on Linux: the port map resolves it; the device
// file, sysfs, /proc and an open that configures nothing say whether the
// link's open would take it.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/ports/PortState.h"
#include "platform/win32/win32ext.h"

namespace ports {

namespace {

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The first line of a file; empty when it cannot be read.
std::string ReadLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The name a process runs under: the last part of its argv[0], or of the
// program file, or (for kernel threads) the kernel's 15-character name.
std::string ProcessName(const std::string& pid) {
    std::string arg0;
    std::getline(std::ifstream("/proc/" + pid + "/cmdline"), arg0, '\0');
    if (arg0.empty()) {
        char exe[PATH_MAX];
        const ssize_t n = ::readlink(("/proc/" + pid + "/exe").c_str(), exe, sizeof exe - 1);
        if (n > 0) arg0.assign(exe, static_cast<std::size_t>(n));
    }
    const std::string base = arg0.substr(arg0.rfind('/') + 1);
    return base.empty() ? ReadLine("/proc/" + pid + "/comm") : base;
}

// The other processes that hold the device open, as "pid NAME", as far as
// /proc lets us see them.
std::string Holders(dev_t rdev) {
    std::string out;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return out;
    const std::string self = std::to_string(::getpid());
    while (const dirent* e = ::readdir(proc)) {
        const std::string pid = e->d_name;
        if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0])) || pid == self)
            continue;
        const std::string fdDir = "/proc/" + pid + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (fds == nullptr) continue;
        bool holds = false;
        while (const dirent* f = ::readdir(fds)) {
            if (f->d_name[0] == '.') continue;
            struct stat st {};
            if (::stat((fdDir + "/" + f->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
                st.st_rdev == rdev) {
                holds = true;
                break;
            }
        }
        ::closedir(fds);
        if (holds) out += (out.empty() ? "" : ", ") + ("pid " + pid + " " + ProcessName(pid));
    }
    ::closedir(proc);
    return out;
}

std::string ModeText(mode_t mode) {
    std::string s = S_ISCHR(mode) ? "c" : "-";
    const char* rwx = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) s += (mode & (0400 >> i)) ? rwx[i] : '-';
    return s;
}

std::string NoPermission(const struct stat& st) {
    const passwd* owner = ::getpwuid(st.st_uid);
    const group* grp = ::getgrgid(st.st_gid);
    const std::string group = grp ? grp->gr_name : std::to_string(st.st_gid);
    return "no permission (owner " +
           (owner ? std::string(owner->pw_name) : std::to_string(st.st_uid)) + ", group " + group +
           ", " + ModeText(st.st_mode) + "; join the group " + group + " and log in again)";
}

std::string Busy(dev_t rdev) {
    const std::string holders = Holders(rdev);
    return "busy (open in another program" + (holders.empty() ? "" : ": " + holders) + ")";
}

std::string Unexpected(int err) {
    return std::string("cannot be looked at (") + std::strerror(err) + ")";
}

// Why the device file at path cannot be reached, from stat's errno.
std::string Unreachable(int err) {
    switch (err) {
    case ENOENT:
        return "missing (no such device)";
    case ENOTDIR:
        return "missing (a part of the path is not a directory)";
    case ELOOP:
        return "a loop of symbolic links (the path never reaches a device)";
    case ENAMETOOLONG:
        return "missing (the path is too long)";
    case EACCES:
        return "no permission (a directory on the path is closed to this user)";
    default:
        return Unexpected(err);
    }
}

// Closes a descriptor at the end of its scope.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// What the device at path is and whether the link's open would take it now.
// Only a serial terminal that is not the kernel's console is opened, with
// O_NOCTTY and O_NONBLOCK and never configured; a lock is only tried (shared,
// and let go at once), so the device, its settings and its pending input stay
// as they were.
std::string StateOf(const std::string& path, bool& free) {
    free = false;
    Fd pathFd{::open(path.c_str(), O_PATH | O_CLOEXEC)};
    if (pathFd.fd < 0) return Unreachable(errno);
    struct stat st {};
    if (::fstat(pathFd.fd, &st) != 0) return Unexpected(errno);
    if (!S_ISCHR(st.st_mode)) {
        const char* kind = S_ISDIR(st.st_mode)    ? "a directory"
                           : S_ISFIFO(st.st_mode) ? "a FIFO"
                           : S_ISSOCK(st.st_mode) ? "a socket"
                           : S_ISREG(st.st_mode)  ? "a regular file"
                                                  : "a device that is not a terminal";
        return std::string("not a serial port (") + kind + ")";
    }
    const unsigned major = ::major(st.st_rdev), minor = ::minor(st.st_rdev);
    if (!win32ext::IsSerialTerminal(st.st_rdev)) {
        const bool terminal =
            major == 2 || major == 4 || major == 5 || (major >= 128 && major <= 135);
        return terminal ? "not a serial port (a console, /dev/tty or a pty master)"
                        : "not a serial port (a device that is not a terminal)";
    }
    if (win32ext::IsKernelConsole(st.st_rdev))
        return "kernel console (the kernel writes its messages there; never opened as a port)";
    const std::string sysDir =
        "/sys/dev/char/" + std::to_string(major) + ":" + std::to_string(minor);
    if (ReadLine(sysDir + "/type") == "0")
        return "no UART behind it (the device file is there, the hardware is not)";

    // The device the check saw, not the path again (it may have changed).
    const std::string checked = "/proc/self/fd/" + std::to_string(pathFd.fd);
    Fd fd{::open(checked.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
    if (fd.fd < 0) {
        switch (const int err = errno) {
        case EACCES:
        case EPERM:
            return NoPermission(st);
        case EBUSY: {
            // The terminal's exclusive mode, which the link's open sets.
            const std::string holders = Holders(st.st_rdev);
            if (holders.empty())
                return "busy (in exclusive mode: open in a program this user cannot see, or "
                       "left so by one that has ended)";
            return "busy (open in another program: " + holders + ")";
        }
        case EIO:
            return "the device does not answer (input/output error)";
        case ENXIO:
        case ENODEV:
            return "missing (the device file is there, its device is not)";
        default:
            return Unexpected(err);
        }
    }
    struct stat opened {};
    if (::fstat(fd.fd, &opened) != 0 || opened.st_rdev != st.st_rdev)
        return "missing (the device changed while it was looked at)";
    if (::flock(fd.fd, LOCK_SH | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? Busy(st.st_rdev) : Unexpected(errno);
    free = true;
    // A program that takes no lock (a shell on a pty, the simulator keeping
    // its pty) does not stop an open, but shares the terminal.
    const std::string holders = Holders(st.st_rdev);
    return holders.empty() ? "free" : "free (also open in " + holders + ")";
}

}  // namespace

int PortMapNumber(std::string_view name) {
    if (name.starts_with("\\\\.\\")) name.remove_prefix(4);
    if (name.size() < 4 || name.size() > 6 || Lower(name.substr(0, 3)) != "com" || name[3] == '0')
        return 0;
    int n = 0;
    for (const char c : name.substr(3)) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + (c - '0');
    }
    return n <= 255 ? n : 0;
}

TPortState InspectPort(const std::string& name) {
    TPortState entry;
    const auto path = win32ext::ResolvePortName(name);
    if (!path) {
        entry.path = name;
        entry.state = PortMapNumber(name) != 0
                          ? "no device for this name (SERIAL_PORT_MAP names none and the "
                            "default table ends at COM32)"
                          : "not a port name (COMn, \\\\.\\COMn or an absolute path)";
        return entry;
    }
    entry.path = *path;
    if (win32ext::IsNetworkPortName(*path)) {
        // Looked at without connecting: a name that does not parse is said
        // so; only a failed open says more.
        if (std::string problem = win32ext::NetworkPortNameProblem(*path); !problem.empty()) {
            entry.state = std::move(problem);
            return entry;
        }
        const std::string reason = win32ext::NetworkOpenFailure(*path);
        entry.state = reason.empty() ? "a network port (connected only when opened)" : reason;
        return entry;
    }
    entry.state = StateOf(*path, entry.free);
    return entry;
}

}  // namespace ports
