// The file code's calls on Windows (Files_os.h), and the keys and links of
// Files.h: a file's key is its volume's serial number and its file index.
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "tools/projector-cli/Files.h"
#include "tools/projector-cli/Files_os.h"

namespace cli {

namespace os {

// The colon is included so that a drive is split from a name without a slash: "C:a" gives the
// folder "C:" and the name "a".
const char* PathSeparators() { return "\\/:"; }

std::pair<std::string, std::string> SplitPath(const std::string& path) {
    const auto slash = path.find_last_of(PathSeparators());
    if (slash == std::string::npos) return {".", path};
    std::string dir = path.substr(0, slash + 1);
    // A root keeps its separator: "C:\" is the top folder of the drive, while "C:" means the
    // current folder on it. So "C:\a" gives "C:\", but "C:\x\a" gives "C:\x".
    const bool root = dir.size() == 1 || (dir.size() == 3 && dir[1] == ':');
    if (!root && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
    return {dir, path.substr(slash + 1)};
}

int MakeFolder(const std::string& path) { return ::_mkdir(path.c_str()); }

// Nothing is checked here, so a folder that cannot be written shows only when a file is made in
// it.
std::string FolderAccessProblem(const std::string&) { return ""; }

// Mode 2 asks for write permission. For a file _access goes by the read-only attribute and does
// not look at access control lists.
std::string OpenForWritingProblem(const std::string& path) {
    return ::_access(path.c_str(), 2) == 0 ? "" : std::strerror(errno);
}

int OpenPlan(const std::string& path, bool& fifo, std::string& error) {
    // No plan is reported as a FIFO on Windows, whatever was opened.
    fifo = false;
    struct _stat64 st {};
    // Looked at before the open, because _open refuses a folder with a plain "Permission denied",
    // which would hide the reason.
    if (::_stat64(path.c_str(), &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFDIR) {
        error = "it is a directory";
        return -1;
    }
    // Binary mode passes the bytes on as they are; text mode would turn CR LF into LF and end the
    // file at a Ctrl-Z.
    const int fd = ::_open(path.c_str(), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    // The console and other character devices are refused here; a pipe has a different type and
    // passes.
    if (::_fstat64(fd, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFCHR) {
        ::_close(fd);
        error = "it is a device, not a regular file or a pipe";
        return -1;
    }
    return fd;
}

// The size is narrowed to unsigned and the result of _read is an int, so callers must keep size
// within INT_MAX.
long ReadSome(int fd, char* data, std::size_t size) {
    return ::_read(fd, data, static_cast<unsigned>(size));
}

int CreateNewFile(const std::string& path) {
    // _S_IWRITE matters beyond this descriptor: without it the new file would be marked read-only
    // once closed.
    return ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}

long WriteSome(int fd, const char* data, std::size_t size) {
    return ::_write(fd, data, static_cast<unsigned>(size));
}

int FlushAndClose(int fd) {
    const bool flushed = ::_commit(fd) == 0;
    // Saved before _close, which may change errno.
    const int flushError = errno;
    ::_close(fd);
    return flushed ? 0 : flushError;
}

void CloseFile(int fd) { ::_close(fd); }

// The folder argument is not used: MOVEFILE_WRITE_THROUGH makes the call return only when the move
// is on the disk.
int RenameOver(const std::string& from, const std::string& to, const std::string&) {
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 0;
    // Callers expect errno values, so a Windows error becomes one of two: access denied is EACCES
    // and anything else, such as a sharing violation, is EIO.
    return GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
}

int ProcessId() { return _getpid(); }

// Beside gmtime_r the arguments are swapped and success is 0 rather than a pointer.
bool UtcTime(std::time_t t, std::tm& utc) { return gmtime_s(&utc, &t) == 0; }

}  // namespace os

namespace {

// Only disk files have a key; a console or a pipe gives none. The two halves of the index form one
// 64-bit number: high 1 and low 2 give 4294967298.
std::optional<FileKey> KeyOfHandle(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info))
        return std::nullopt;
    return FileKey{
        info.dwVolumeSerialNumber,
        (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, ""};
}

// Looks at what a path names without reading or writing it (no access asked
// for); a device is not taken.
std::optional<FileKey> KeyOfExisting(const std::string& path, DWORD& error) {
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileA open a folder, which KeyOfPath needs for
    // a file not made yet. Sharing everything keeps this look from failing others' opens.
    HANDLE handle =
        CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return std::nullopt;
    }
    auto key = KeyOfHandle(handle);
    CloseHandle(handle);
    // Something that opened but is no disk file must not look like a missing file, or KeyOfPath
    // would go on to build a key for a new one.
    error = key ? 0 : ERROR_INVALID_HANDLE;
    return key;
}

}  // namespace

std::optional<FileKey> KeyOfPath(const std::string& path) {
    DWORD error = 0;
    if (auto key = KeyOfExisting(path, error)) return key;
    if (error != ERROR_FILE_NOT_FOUND) return std::nullopt;
    auto [dir, name] = os::SplitPath(path);
    if (name.empty()) return std::nullopt;
    // Folders that are not there yet are made with the file.
    std::string folder, rest;
    if (!NearestFolder(dir, folder, rest)) return std::nullopt;
    if (!rest.empty()) name = rest + "/" + name;
    auto key = KeyOfExisting(folder, error);
    if (!key) return std::nullopt;
    // Names on Windows' own file systems are the same in either case.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The key so far is the folder's own; the lower-case name turns it into the file's, so that
    // "Run.log" and "run.log" in one folder compare equal.
    key->name = name;
    return key;
}

// Any stream number but 1 is taken as standard error.
std::optional<FileKey> KeyOfStream(int stream) {
    return KeyOfHandle(GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE));
}

// Links are not followed on Windows: the path is the file.
std::string LinkTarget(const std::string& path, std::string& error) {
    error.clear();
    return path;
}

}  // namespace cli
