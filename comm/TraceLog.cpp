// The trace log of the serial link: trace logs, the unit-wide one with its
// name TraceFileName, and their lines.
//
// The trace file is a plain output file written through: each line is one write,
// so it is in the file once WriteTraceLine returns, whatever ends the program
// afterwards. Other programs may open the file for reading meanwhile; Linux
// locks nothing, so that needs nothing here.
//
// Each log has one lock for its name and file, held for the writing of one
// whole line, so lines from several threads never mix.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(_WIN32)
#include <io.h>
#endif

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

#include "comm/Misc.h"
#include "comm/TraceLog.h"

namespace {

// Lines carry their own CR LF, so the file takes the bytes as they are (binary
// mode on Windows, whose C library would make each LF a CR LF); no child
// process inherits it.
#if defined(_WIN32)
constexpr int kOpenFlags = O_WRONLY | O_CREAT | O_BINARY | O_NOINHERIT;
#else
constexpr int kOpenFlags = O_WRONLY | O_CREAT | O_CLOEXEC;
#endif
// A file created anew is emptied at the open; one kept is written at its
// end, so lines written before it is emptied never overwrite what it holds.
constexpr int kAnewFlags = kOpenFlags | O_TRUNC;
constexpr int kKeepFlags = kOpenFlags | O_APPEND;

// Opening never waits (a FIFO would wait for a reader) and never makes a
// terminal the controlling one; both flags exist only where such files do.
#if defined(O_NONBLOCK) && defined(O_NOCTTY)
constexpr int kNoWaitFlags = O_NONBLOCK | O_NOCTTY;
#else
constexpr int kNoWaitFlags = 0;
#endif

// What a path that exists but is not a regular file is, for the message; null
// for a regular file.
const char* NotRegularKind(const struct stat& St) {
    if (S_ISREG(St.st_mode)) return nullptr;
    if (S_ISDIR(St.st_mode)) return "a directory";
#if defined(S_ISFIFO)
    if (S_ISFIFO(St.st_mode)) return "a FIFO";
#endif
#if defined(S_ISSOCK)
    if (S_ISSOCK(St.st_mode)) return "a socket";
#endif
    return "a device";
}

}  // namespace

// The trace file. Each line goes out in one write while the line lock is
// held, so a line is in the file once its call returns: a trace survives an
// interrupt, a kill or a crash of the program. Results are errno values
// (0: done).
class TTraceFile {
public:
    bool IsOpen() const { return FFd >= 0; }

    // Only a regular file, new or existing, becomes the trace file. A path
    // that names anything else is refused before it is opened (opening a
    // device can have effects of its own), and checked again on what was
    // opened, in case the path changed in between. Kind names what it was.
    // Keep: the contents stay until Empty.
    int Create(const std::string& Name, const char*& Kind, bool Keep) {
        Kind = nullptr;
        struct stat St {};
        if (::stat(Name.c_str(), &St) == 0 && (Kind = NotRegularKind(St)))
            return NotRegularError(St);
        int fd;
        do {
            fd = ::open(Name.c_str(), (Keep ? kKeepFlags : kAnewFlags) | kNoWaitFlags, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return errno;
        if (::fstat(fd, &St) != 0 || (Kind = NotRegularKind(St))) {
            const int err = Kind ? NotRegularError(St) : errno;
            ::close(fd);
            return err;
        }
        FFd = fd;
        FError = 0;
        return 0;
    }

    // Drops what the file holds; a failure is kept for Close to report.
    void Empty() {
        if (!IsOpen()) return;
#if defined(_WIN32)
        const int failed = ::_chsize(FFd, 0);
#else
        const int failed = ::ftruncate(FFd, 0);
#endif
        if (failed != 0 && FError == 0) FError = errno;
    }

    // One whole line. A line that could not be written is lost; the first
    // such failure is kept for Close to report.
    int WriteLine(std::string_view Line) {
        if (!IsOpen()) return EBADF;
        const int err = WriteAll(Line);
        if (err != 0 && FError == 0) FError = err;
        return err;
    }

    // Reports the first write failure since the open, or the close's own.
    int Close() {
        if (!IsOpen()) return EBADF;
        int err = FError;
        if (::close(FFd) != 0 && err == 0 && errno != EINTR) err = errno;
        FFd = -1;
        FError = 0;
        return err;
    }

private:
    static int NotRegularError(const struct stat& St) {
        return S_ISDIR(St.st_mode) ? EISDIR : EINVAL;
    }

    int WriteAll(std::string_view Text) {
        while (!Text.empty()) {
            const ssize_t n = ::write(FFd, Text.data(), Text.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            Text.remove_prefix(static_cast<std::size_t>(n));
        }
        return 0;
    }

    int FFd = -1;
    int FError = 0;
};

namespace {

[[noreturn]] void RaiseInOutError(const std::string& What, int Err) {
    throw EInOutError(What + ": " + std::generic_category().message(Err) + " (I/O error " +
                          std::to_string(Err) + ")",
                      Err);
}

}  // namespace

// ---- TTraceLog -----------------------------------------------------------------

TTraceLog::TTraceLog(std::string Name)
    : FName(std::move(Name)), FFile(std::make_unique<TTraceFile>()) {}

TTraceLog::~TTraceLog() {
    if (FFile->IsOpen()) FFile->Close();
}

TTraceLog& TTraceLog::UnitWide() {
    static TTraceLog* log = new TTraceLog;
    return *log;
}

std::shared_ptr<TTraceLog> TTraceLog::UnitWideShared() {
    // Shares nothing: the aliasing form points at the log and owns nothing.
    return std::shared_ptr<TTraceLog>(std::shared_ptr<void>(), &UnitWide());
}

void TTraceLog::SetName(std::string Name) {
    std::lock_guard lock(FLock);
    FName = std::move(Name);
}

std::string TTraceLog::Name() const {
    std::lock_guard lock(FLock);
    return FName;
}

void TTraceLog::Open(const std::string& FileName) { Create(FileName, false); }

void TTraceLog::OpenKeeping(const std::string& FileName) { Create(FileName, true); }

void TTraceLog::Empty() {
    std::lock_guard lock(FLock);
    FFile->Empty();
}

void TTraceLog::Create(const std::string& FileName, bool Keep) {
    std::lock_guard lock(FLock);
    // A file left open by a failed open of the port is closed first; a
    // failure there is dropped like a line's.
    if (FFile->IsOpen()) FFile->Close();
    const char* Kind = nullptr;
    if (int err = FFile->Create(FileName, Kind, Keep)) {
        const std::string What = "Cannot create trace file \"" + FileName + "\"";
        if (Kind)
            throw EInOutError(What + ": it is " + Kind + ", not a regular file (I/O error " +
                                  std::to_string(err) + ")",
                              err);
        RaiseInOutError(What, err);
    }
}

void TTraceLog::Close() {
    std::lock_guard lock(FLock);
    if (!FFile->IsOpen()) RaiseInOutError("Trace file not open", EBADF);
    if (int err = FFile->Close()) RaiseInOutError("Cannot write trace file", err);
}

// One whole line: the pieces, then CR LF. Failures are dropped.
void TTraceLog::WritePieces(std::initializer_list<std::string_view> Pieces) noexcept {
    try {
        std::lock_guard lock(FLock);
        if (FName.empty()) return;
        std::string Line;
        for (std::string_view piece : Pieces) Line += piece;
        Line += "\r\n";
        FFile->WriteLine(Line);
    } catch (...) {
        // The line is lost; the caller goes on as if it had been written.
    }
}

void TTraceLog::WriteLine(const char* Text) noexcept { WritePieces({Text ? Text : ""}); }

void TTraceLog::WriteLastError(DWORD ErrorCode, const char* Prefix) noexcept {
    if (!Prefix) Prefix = "";
    char* SystemText = FormatLastError(ErrorCode, nullptr, 0);
    if (!SystemText) {
        WritePieces({Prefix, " Out of memory"});
        return;
    }

    // The line, character for character, cut to its first 1023 characters.
    constexpr std::size_t kLineBufferSize = 4096;
    constexpr std::size_t kMaxLine = 1023;
    char Line[kLineBufferSize];
    std::size_t Length = 0;
    const char* const Parts[] = {Prefix, "GetLastError returned: \"", SystemText, "\""};
    for (const char* part : Parts)
        for (const char* p = part; *p && Length < kMaxLine; ++p) Line[Length++] = *p;
    Line[Length] = '\0';
    WriteLine(Line);
    LocalFree(SystemText);
}

// ---- The unit-wide trace -------------------------------------------------------

TTraceFileName TraceFileName;

TTraceFileName& TTraceFileName::operator=(const std::string& Value) {
    TTraceLog::UnitWide().SetName(Value);
    return *this;
}

TTraceFileName& TTraceFileName::operator=(const char* Value) {
    return *this = std::string(Value ? Value : "");
}

void TTraceFileName::clear() { *this = std::string(); }

bool TTraceFileName::empty() const { return str().empty(); }

std::string TTraceFileName::str() const { return TTraceLog::UnitWide().Name(); }

std::ostream& operator<<(std::ostream& out, const TTraceFileName& Name) {
    return out << Name.str();
}

void WriteTraceLine(const char* Text) { TTraceLog::UnitWide().WriteLine(Text); }

void TraceLastError(DWORD ErrorCode, const char* Prefix) {
    TTraceLog::UnitWide().WriteLastError(ErrorCode, Prefix);
}

void OpenTraceFile(const std::string& Name) { TTraceLog::UnitWide().Open(Name); }

void CloseTraceFile() { TTraceLog::UnitWide().Close(); }
