// --list on Linux: the port names resolve through the port map; what the
// console's open would say is read from the open itself and, when it fails,
// from the device file, sysfs and /proc.
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win32/win32.h"
#include "platform/win32/win32ext.h"
#include "tools/projector-cli/PortList.h"
#include "tools/projector-cli/SysFiles_linux.h"
#include "tools/projector-cli/UsbInfo.h"

namespace cli {

namespace {

std::string ConsoleName(int n) { return (n <= 8 ? "COM" : "\\\\.\\COM") + std::to_string(n); }

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Whether SERIAL_PORT_MAP names port n (either form of its name, any case).
bool Mapped(int n) {
    const char* env = std::getenv("SERIAL_PORT_MAP");
    if (env == nullptr) return false;
    const std::string shortName = "com" + std::to_string(n), longName = "\\\\.\\" + shortName;
    std::string_view rest = env;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view entry = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        const std::size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string key = Lower(Trim(entry.substr(0, eq)));
        if (key == shortName || key == longName) return true;
    }
    return false;
}

using sysfiles::ReadLine;
using sysfiles::RealPath;

// The processes that hold the device open, as "pid NAME", as far as /proc
// lets us see them.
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
        if (holds)
            out += (out.empty() ? "" : ", ") +
                   ("pid " + pid + " " + ReadLine("/proc/" + pid + "/comm"));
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

std::string SystemText(DWORD error) {
    char text[512] = "";
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, error, 0, text, sizeof text, nullptr);
    std::string s(text, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s.empty() ? "error " + std::to_string(error) : s;
}

// Why the open failed, in words, from what the device file shows.
std::string WhyNot(DWORD error, const std::string& path) {
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || !exists)
        return "missing (no such device)";
    if (error == ERROR_BAD_DEVICE || !S_ISCHR(st.st_mode)) {
        const char* kind = S_ISDIR(st.st_mode)    ? "a directory"
                           : S_ISFIFO(st.st_mode) ? "a FIFO"
                           : S_ISSOCK(st.st_mode) ? "a socket"
                           : S_ISREG(st.st_mode)  ? "a regular file"
                                                  : "a device that is not a terminal";
        return std::string("not a serial port (") + kind + ")";
    }
    if (error == ERROR_ACCESS_DENIED) {
        if (win32ext::IsKernelConsole(st.st_rdev))
            return "kernel console (the kernel writes its messages there; never opened as a port)";
        if (::access(path.c_str(), R_OK | W_OK) != 0) return NoPermission(st);
        const std::string holders = Holders(st.st_rdev);
        return "busy (open in another program" + (holders.empty() ? "" : ": " + holders) + ")";
    }
    if (error == ERROR_GEN_FAILURE) {
        const std::string name = RealPath(path).substr(RealPath(path).rfind('/') + 1);
        if (ReadLine("/sys/class/tty/" + name + "/type") == "0")
            return "no UART behind it (the device file is there, the hardware is not)";
        return "the device does not answer (input/output error)";
    }
    return SystemText(error);
}

}  // namespace

namespace {

// The n of "COMn" or "\\.\COMn" (any case, 1 to 255, no leading zero) as
// the port map reads it; 0 for any other name.
int MapPortNumber(std::string_view name) {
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

}  // namespace

std::vector<std::string> PortMapNotes() {
    std::vector<std::string> notes;
    const char* env = std::getenv("SERIAL_PORT_MAP");
    std::string_view rest = env ? env : "";
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view entry = Trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        if (entry.empty()) continue;
        const std::string shown = "'" + std::string(entry) + "' is ignored: ";
        const std::size_t eq = entry.find('=');
        if (eq == std::string_view::npos) {
            notes.push_back(shown + "an entry is NAME=PATH");
            continue;
        }
        const int port = MapPortNumber(Trim(entry.substr(0, eq)));
        const std::string_view path = Trim(entry.substr(eq + 1));
        if (port == 0) {
            notes.push_back(shown + "NAME is COMn or \\\\.\\COMn, n from 1 to 255");
        } else if (path.empty() || path.front() != '/') {
            notes.push_back(shown + "PATH must be absolute, e.g. /dev/ttyUSB0");
        } else if (port > 32) {
            notes.push_back("'" + std::string(entry) +
                            "' is not listed: the console looks at COM1 to COM32 only");
        }
    }
    return notes;
}

std::vector<PortEntry> ListPorts() {
    std::vector<PortEntry> ports;
    for (int n = 1; n <= 32; ++n) {
        PortEntry entry;
        entry.name = ConsoleName(n);
        const auto path = win32ext::ResolvePortName(entry.name);
        if (!path) continue;
        entry.path = *path;
        struct stat st {};
        if (::stat(path->c_str(), &st) != 0 && !Mapped(n)) continue;
        // The console's own probe: an exclusive open.
        HANDLE handle = CreateFileA(entry.name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
            // The open takes regular files too; the link itself does not.
            entry.free = ::stat(path->c_str(), &st) == 0 && S_ISCHR(st.st_mode);
            entry.state = entry.free ? "free" : "not a serial port (a regular file)";
        } else {
            entry.state = WhyNot(GetLastError(), *path);
        }
        entry.details = UsbDetails(*path);
        ports.push_back(std::move(entry));
    }
    return ports;
}

}  // namespace cli
