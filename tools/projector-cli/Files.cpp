#include "tools/projector-cli/Files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "tools/projector-cli/Plan.h"
#include "tools/projector-cli/PortList.h"

#if defined(_WIN32)
#include <direct.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#else
#include <poll.h>
#include <unistd.h>
#endif

namespace cli {

namespace {

// The directory a path names its file in, and the file's name there.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
#if defined(_WIN32)
    const auto slash = path.find_last_of("\\/:");
#else
    const auto slash = path.find_last_of('/');
#endif
    if (slash == std::string::npos) return {".", path};
    std::string dir = path.substr(0, slash + 1);
    // A root keeps its separator: "/" and, on Windows, "\\" and "C:\\" ("C:"
    // alone is the current folder of drive C).
#if defined(_WIN32)
    const bool root = dir.size() == 1 || (dir.size() == 3 && dir[1] == ':');
#else
    const bool root = dir.size() == 1;
#endif
    if (!root && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
    return {dir, path.substr(slash + 1)};
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int MakeFolder(const std::string& path) {
#if defined(_WIN32)
    return ::_mkdir(path.c_str());
#else
    return ::mkdir(path.c_str(), 0777);
#endif
}

// Makes folder and the missing folders above it.
bool MakeFolders(const std::string& folder, std::string& error) {
    if (IsFolder(folder)) return true;
    const std::string parent = SplitPath(folder).first;
    if (parent != folder && !MakeFolders(parent, error)) return false;
    // Another port's run may have made it meanwhile.
    if (MakeFolder(folder) != 0 && !(errno == EEXIST && IsFolder(folder))) {
        error = "cannot make the folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Why the missing folders of folder could not be made; empty when they
// could. Only looks: up to the nearest folder that exists, which must take
// new entries.
std::string FolderProblem(const std::string& folder) {
    std::string at = folder;
    for (;;) {
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return std::strerror(ENOTDIR);
#if !defined(_WIN32)
            if (::access(at.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
#endif
            return "";
        }
        if (errno != ENOENT) return std::strerror(errno);
        const std::string parent = SplitPath(at).first;
        if (parent == at) return std::strerror(ENOENT);
        at = parent;
    }
}

// The nearest folder of path that exists (path itself when it does), and
// the rest of path below it, "." and ".." taken out ("a/../b" is "b" once a
// is made). False when the walk up meets anything but a missing name.
bool NearestFolder(const std::string& path, std::string& folder, std::string& rest) {
    std::vector<std::string> below;
    folder = path;
    for (;;) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) == 0) break;
        if (errno != ENOENT) return false;
        auto [parent, name] = SplitPath(folder);
        if (parent == folder) return false;
        below.push_back(std::move(name));
        folder = parent;
    }
    std::vector<std::string> parts;
    for (auto it = below.rbegin(); it != below.rend(); ++it) {
        if (it->empty() || *it == ".") continue;
        if (*it == ".." && !parts.empty())
            parts.pop_back();
        else
            parts.push_back(*it);
    }
    rest.clear();
    for (const std::string& part : parts) rest += (rest.empty() ? "" : "/") + part;
    return true;
}

#if defined(_WIN32)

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
    HANDLE handle =
        CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return std::nullopt;
    }
    auto key = KeyOfHandle(handle);
    CloseHandle(handle);
    error = key ? 0 : ERROR_INVALID_HANDLE;
    return key;
}

#endif

}  // namespace

#if defined(_WIN32)

std::optional<FileKey> KeyOfPath(const std::string& path) {
    DWORD error = 0;
    if (auto key = KeyOfExisting(path, error)) return key;
    if (error != ERROR_FILE_NOT_FOUND) return std::nullopt;
    auto [dir, name] = SplitPath(path);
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
    key->name = name;
    return key;
}

std::optional<FileKey> KeyOfStream(int stream) {
    return KeyOfHandle(GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE));
}

#else

std::optional<FileKey> KeyOfPath(const std::string& path) {
    std::string at = path;
    // A dangling symbolic link: the file would be made where it points.
    for (int links = 0; links < 40; ++links) {
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0)
            return FileKey{static_cast<unsigned long long>(st.st_dev),
                           static_cast<unsigned long long>(st.st_ino), ""};
        if (errno != ENOENT) return std::nullopt;
        const auto [dir, name] = SplitPath(at);
        if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) +
                                     1);
            const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
            if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
            const std::string to(target.data(), static_cast<std::size_t>(n));
            at = to[0] == '/' ? to : dir + "/" + to;
            continue;
        }
        // Folders that are not there yet are made with the file.
        std::string folder, rest;
        if (name.empty() || !NearestFolder(dir, folder, rest) || ::stat(folder.c_str(), &st) != 0 ||
            !S_ISDIR(st.st_mode))
            return std::nullopt;
        return FileKey{static_cast<unsigned long long>(st.st_dev),
                       static_cast<unsigned long long>(st.st_ino),
                       rest.empty() ? name : rest + "/" + name};
    }
    return std::nullopt;
}

std::optional<FileKey> KeyOfStream(int stream) {
    struct stat st {};
    if (::fstat(stream, &st) != 0) return std::nullopt;
    return FileKey{static_cast<unsigned long long>(st.st_dev),
                   static_cast<unsigned long long>(st.st_ino), ""};
}

#endif

std::string PortFileOf(const std::string& pattern, const std::string& port) {
    std::string name;
    for (const char c : port) {
        const bool kept = std::isalnum(static_cast<unsigned char>(c)) != 0 &&
                          static_cast<unsigned char>(c) < 0x80;
        if (name.empty() && !kept && c != '-') continue;
        name += kept || c == '.' || c == '-' ? c : '_';
    }
    if (name.empty()) name = "port";
    std::string file;
    std::size_t from = 0;
    for (std::size_t at; (at = pattern.find(kPortPattern, from)) != std::string::npos;
         from = at + kPortPattern.size())
        file += pattern.substr(from, at - from) + name;
    return file + pattern.substr(from);
}

std::string CheckFileArguments(const Options& options) {
    struct Named {
        std::string what;  // as the message names it
        std::optional<FileKey> key;
    };
    const auto key = [](const std::string& path) {
        return path.empty() ? std::nullopt : KeyOfPath(path);
    };
    const Named inputs[] = {{"the plan", key(options.planFile)},
                            {"the file of standard output", KeyOfStream(1)},
                            {"the file of standard error", KeyOfStream(2)}};
    struct Output {
        std::string option;  // "--log", ...
        std::string path;
        std::string port;  // a log's or a trace's port
        std::optional<FileKey> key;
    };
    std::vector<Output> outputs;
    for (const auto& [option, pattern] :
         {std::pair{"--log", &options.logFile}, {"--trace", &options.traceFile}}) {
        if (pattern->empty()) continue;
        if (options.ports.size() > 1 && pattern->find(kPortPattern) == std::string::npos)
            return std::string(option) + " with several PORTs needs \"{port}\" in its name";
        for (const std::string& port : options.ports) {
            const std::string path = PortFileOf(*pattern, port);
            outputs.push_back({option, path, port, key(path)});
        }
    }
    for (const auto& [option, path] :
         {std::pair{"--junit", &options.junitFile}, {"--json", &options.jsonFile}})
        if (!path->empty()) outputs.push_back({option, *path, "", key(*path)});
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const Output& output = outputs[i];
        if (!output.key) continue;
        for (std::size_t j = 0; j < i; ++j) {
            const Output& other = outputs[j];
            if (!other.key || *other.key != *output.key) continue;
            if (other.option == output.option)
                return output.option + " names the same file " + output.path + " for PORT " +
                       PrintableName(other.port, 60) + " and PORT " +
                       PrintableName(output.port, 60);
            return other.option + " and " + output.option + " name the same file " + other.path;
        }
        for (const Named& input : inputs)
            if (input.key && *input.key == *output.key)
                return output.option + " " + output.path + " is " + input.what;
    }
    return "";
}

const char* NotRegularKind(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return nullptr;
    if (S_ISDIR(st.st_mode)) return "a directory";
#ifdef S_ISFIFO
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
#endif
#ifdef S_ISSOCK
    if (S_ISSOCK(st.st_mode)) return "a socket";
#endif
    return "a device";
}

std::string NotRegular(const char* kind) {
    return std::string("it is ") + kind + ", not a regular file";
}

std::string LinkTarget(const std::string& path, std::string& error) {
#if defined(_WIN32)
    error.clear();
    return path;
#else
    std::string at = path;
    for (int links = 0; links < 40; ++links) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
            error = std::strerror(n < 0 ? errno : EIO);
            return "";
        }
        const std::string to(target.data(), static_cast<std::size_t>(n));
        at = to[0] == '/' ? to : SplitPath(at).first + "/" + to;
    }
    error = std::strerror(ELOOP);
    return "";
#endif
}

bool MakeFoldersFor(const std::string& path, std::string& error) {
    error.clear();
    const std::string file = LinkTarget(path, error);
    if (file.empty()) return false;
    return MakeFolders(SplitPath(file).first, error);
}

std::string WriteProblem(const std::string& path) {
    std::string linkError;
    const std::string file = LinkTarget(path, linkError);
    if (file.empty()) return linkError;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) {
        if (const char* kind = NotRegularKind(st)) return NotRegular(kind);
#if defined(_WIN32)
        if (::_access(path.c_str(), 2) != 0) return std::strerror(errno);
#else
        // Opened for writing without emptying it, and closed again.
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return std::strerror(errno);
        ::close(fd);
#endif
        return "";
    }
    if (errno != ENOENT) return std::strerror(errno);
    // Missing folders are made with the file.
    return FolderProblem(SplitPath(file).first);
}

std::string ReplaceProblem(const std::string& path) {
    if (std::string problem = WriteProblem(path); !problem.empty()) return problem;
#if !defined(_WIN32)
    std::string linkError;
    const std::string dir = SplitPath(LinkTarget(path, linkError)).first;
    if (IsFolder(dir) && ::access(dir.c_str(), W_OK | X_OK) != 0)
        return std::string("its directory takes no new file: ") + std::strerror(errno);
#endif
    return "";
}

bool ReadPlanFile(const std::string& path, std::string& text, std::string& error) {
    text.clear();
    error.clear();
#if defined(_WIN32)
    struct _stat64 st {};
    if (::_stat64(path.c_str(), &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFDIR) {
        error = "it is a directory";
        return false;
    }
    const int fd = ::_open(path.c_str(), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    if (::_fstat64(fd, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFCHR) {
        ::_close(fd);
        error = "it is a device, not a regular file or a pipe";
        return false;
    }
    const bool fifo = false;
#else
    // Never waits for a writer to come, never takes a terminal as ours.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = std::strerror(errno);
        ::close(fd);
        return false;
    }
    const bool fifo = S_ISFIFO(st.st_mode);
    if (!fifo && !S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? "it is a directory"
                : ::isatty(fd) ? "it is a terminal, not a regular file or a pipe"
                : S_ISSOCK(st.st_mode) ? "it is a socket, not a regular file or a pipe"
                                       : "it is a device, not a regular file or a pipe";
        ::close(fd);
        return false;
    }
#endif
    char chunk[65536];
    for (;;) {
#if defined(_WIN32)
        const int n = ::_read(fd, chunk, sizeof chunk);
#else
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EAGAIN) {
            // A writer is there and has not written yet.
            pollfd wait{fd, POLLIN, 0};
            ::poll(&wait, 1, -1);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
#endif
        if (n < 0) {
            error = std::string("a read failed: ") + std::strerror(errno);
            break;
        }
        if (n == 0) {
            if (fifo && text.empty()) error = "it is a FIFO that nothing was written to";
            break;
        }
        if (text.size() + static_cast<std::size_t>(n) > kMaxPlanBytes) {
            error = "it is larger than " + std::to_string(kMaxPlanBytes >> 20) + " MiB";
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
#if defined(_WIN32)
    ::_close(fd);
#else
    ::close(fd);
#endif
    return error.empty();
}

}  // namespace cli
