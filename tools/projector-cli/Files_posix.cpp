// The file code's calls on POSIX (Files_os.h), and the keys and links of
// Files.h, which follow symbolic links here.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tools/projector-cli/Files.h"
#include "tools/projector-cli/Files_os.h"

namespace cli {

namespace os {

const char* PathSeparators() { return "/"; }

// The name is what follows the last slash and the folder is what precedes it: "a/b" gives {"a",
// "b"}, a bare "b" gives {".", "b"}, and "a/" gives {"a", ""}, an empty name that KeyOfPath
// refuses.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return {".", path};
    std::string dir = path.substr(0, slash + 1);
    // The root keeps its slash: for "/b" the folder is "/", and dropping it would leave an empty
    // folder name.
    if (dir.size() > 1) dir.pop_back();
    return {dir, path.substr(slash + 1)};
}

int MakeFolder(const std::string& path) { return ::mkdir(path.c_str(), 0777); }

// Making or renaming an entry in a folder needs both write and search permission on it, so both
// are asked for at once.
std::string FolderAccessProblem(const std::string& folder) {
    return ::access(folder.c_str(), W_OK | X_OK) == 0 ? "" : std::strerror(errno);
}

// Without O_CREAT a missing file is reported and not made; with O_NONBLOCK a FIFO that has no
// reader fails at once instead of blocking the open.
std::string OpenForWritingProblem(const std::string& path) {
    // Opened for writing without emptying it, and closed again.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    ::close(fd);
    return "";
}

// Returns a descriptor the caller must close, or -1 with error set. The descriptor stays
// non-blocking, which is why ReadSome has to handle EAGAIN.
int OpenPlan(const std::string& path, bool& fifo, std::string& error) {
    // Never waits for a writer to come, never takes a terminal as ours.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    struct stat st {};
    // The kind is asked of the open descriptor, not of the path, so the answer is about the very
    // file that will be read.
    if (::fstat(fd, &st) != 0) {
        error = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    fifo = S_ISFIFO(st.st_mode);
    if (!fifo && !S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode)    ? "it is a directory"
                : ::isatty(fd)         ? "it is a terminal, not a regular file or a pipe"
                : S_ISSOCK(st.st_mode) ? "it is a socket, not a regular file or a pipe"
                                       : "it is a device, not a regular file or a pipe";
        ::close(fd);
        return -1;
    }
    return fd;
}

// Returns the bytes read, 0 at the end, or -1 with errno for a real failure; EAGAIN and EINTR are
// handled here. A FIFO that no writer holds open reads as 0, not as EAGAIN.
long ReadSome(int fd, char* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EAGAIN) {
            // A writer is there and has not written yet.
            pollfd wait{fd, POLLIN, 0};
            ::poll(&wait, 1, -1);
            // The result of poll is not needed: whether data, a hang-up or a signal ended the
            // wait, the next read tells which.
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

// O_EXCL makes the call fail with EEXIST when the name is taken, even by a dangling link, so an
// existing file is never opened here.
int CreateNewFile(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
}

// May write fewer bytes than asked for; the caller has to go on from the count returned.
long WriteSome(int fd, const char* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

// Returns 0 or an errno value, and closes the descriptor in either case. The flush's errno is
// saved first because close may overwrite it, and an error of close counts only when the flush
// went well.
int FlushAndClose(int fd) {
    const bool flushed = ::fsync(fd) == 0;
    const int flushError = errno;
    if (::close(fd) != 0 && flushed) return errno;
    return flushed ? 0 : flushError;
}

void CloseFile(int fd) { ::close(fd); }

// Only a failed rename is reported. Syncing the folder is a further step whose failure is ignored,
// since by then the new file is already in place.
int RenameOver(const std::string& from, const std::string& to, const std::string& dir) {
    if (::rename(from.c_str(), to.c_str()) != 0) return errno;
    // The rename itself reaches the disk with its directory.
    if (const int dirFd =
            ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return 0;
}

int ProcessId() { return static_cast<int>(::getpid()); }

bool UtcTime(std::time_t t, std::tm& utc) { return gmtime_r(&t, &utc) != nullptr; }

}  // namespace os

namespace {

// The target of the symbolic link at path, from the link's folder; empty
// when it cannot be read, errno then set.
std::string ReadLink(const std::string& at, const struct stat& st) {
    // One byte more than the expected length shows a cut-off target: for a size of 5 the buffer
    // holds 6, and a result of 6 means there may be more. Some file systems give a link's size as
    // 0, hence the 255.
    std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
        // A call that did not fail leaves errno unset, yet callers turn errno into their message.
        if (n >= 0) errno = EIO;
        return "";
    }
    const std::string to(target.data(), static_cast<std::size_t>(n));
    // A relative target counts from the link's own folder: a link /a/b to "c" gives /a/c.
    return to[0] == '/' ? to : os::SplitPath(at).first + "/" + to;
}

}  // namespace

// An existing file is known by device and inode with an empty name. One not made yet gets the key
// of the folder NearestFolder finds plus the remaining path, so two spellings of the same new file
// compare equal.
std::optional<FileKey> KeyOfPath(const std::string& path) {
    std::string at = path;
    // A dangling symbolic link: the file would be made where it points.
    for (int links = 0; links < 40; ++links) {
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0)
            return FileKey{static_cast<unsigned long long>(st.st_dev),
                           static_cast<unsigned long long>(st.st_ino), ""};
        // Only a missing file goes on; a link loop or a folder that may not be searched gives no
        // key.
        if (errno != ENOENT) return std::nullopt;
        const auto [dir, name] = os::SplitPath(at);
        // stat follows links and lstat does not, so a path that fails the first and passes the
        // second is a link to nothing.
        if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            at = ReadLink(at, st);
            if (at.empty()) return std::nullopt;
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

// Walks link by link to the first path that is not a link. A path that does not exist yet also
// ends the walk and is returned as it is; only an unreadable link or 40 links in a row give an
// empty result with error set.
std::string LinkTarget(const std::string& path, std::string& error) {
    std::string at = path;
    for (int links = 0; links < 40; ++links) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        at = ReadLink(at, st);
        if (at.empty()) {
            error = std::strerror(errno);
            return "";
        }
    }
    error = std::strerror(ELOOP);
    return "";
}

}  // namespace cli
