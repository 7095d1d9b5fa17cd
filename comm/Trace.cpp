// The trace log of unit Comm32: the unit-wide name and file, its lines, and
// the write access of TComm32::CommsLogFileName.
//
// TraceFile is a plain output file with a 4 KB write buffer; lines reach the
// disk when the buffer fills, when the file is closed, and when the program
// ends normally (an exit handler writes out what is still buffered, so lines
// are not lost when the program ends with the file open). Other programs may
// open the file for reading meanwhile; Linux locks nothing, so that needs
// nothing here.
//
// One lock guards the name, the file and its buffer, and is held for the
// writing of one whole line, so lines from several threads never mix.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

#include "comm/Comm32.h"
#include "comm/Misc.h"
#include "comm/TraceLog.h"

namespace {

constexpr std::size_t kTraceBufferSize = 4096;

// Lines carry their own CR LF, so the file takes the bytes as they are (binary
// mode on Windows, whose C library would make each LF a CR LF); no child
// process inherits it.
#if defined(_WIN32)
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_TRUNC | O_BINARY | O_NOINHERIT;
#else
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
#endif

// An output file with a write buffer. Results are errno values (0: done).
class TTraceFile {
public:
    bool IsOpen() const { return FFd >= 0; }

    int Create(const std::string& Name) {
        int fd;
        do {
            fd = ::open(Name.c_str(), kCreateFlags, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return errno;
        FFd = fd;
        FUsed = 0;
        return 0;
    }

    int Append(std::string_view Text) {
        if (!IsOpen()) return EBADF;
        if (Text.size() <= FBuffer.size() - FUsed) {
            std::memcpy(FBuffer.data() + FUsed, Text.data(), Text.size());
            FUsed += Text.size();
            return 0;
        }
        if (int err = Flush()) return err;
        if (Text.size() >= FBuffer.size()) return WriteAll(Text);
        std::memcpy(FBuffer.data(), Text.data(), Text.size());
        FUsed = Text.size();
        return 0;
    }

    // Writes out the buffer. What could not be written is dropped, so that a
    // full disk does not keep the buffer full for ever.
    int Flush() {
        if (!IsOpen()) return EBADF;
        const int err = WriteAll({FBuffer.data(), FUsed});
        FUsed = 0;
        return err;
    }

    int Close() {
        if (!IsOpen()) return EBADF;
        int err = Flush();
        if (::close(FFd) != 0 && err == 0 && errno != EINTR) err = errno;
        FFd = -1;
        return err;
    }

    // From now on every line goes straight to the file (EndLine).
    void SetUnbuffered() { FUnbuffered = true; }
    // A line is complete: written out at once when unbuffered, in one write
    // where it fits the buffer, so that the end of the process never cuts it.
    int EndLine() { return FUnbuffered ? Flush() : 0; }

private:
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
    std::size_t FUsed = 0;
    bool FUnbuffered = false;
    std::array<char, kTraceBufferSize> FBuffer{};
};

// Unit-wide trace state. Never destroyed: worker threads may still write
// lines while the program ends, and must never meet a destroyed object.
struct TTraceState {
    std::mutex Lock;
    std::string FileName;  // TraceFileName
    TTraceFile File;       // TraceFile
};

void FlushAtExit();

TTraceState& State() {
    static TTraceState* state = [] {
        auto* created = new TTraceState;
        std::atexit(FlushAtExit);
        return created;
    }();
    return *state;
}

// Normal program end: the buffered lines go to the disk, and lines that
// threads still write after this go straight to the file.
void FlushAtExit() {
    TTraceState& state = State();
    std::lock_guard lock(state.Lock);
    if (state.File.IsOpen()) state.File.Flush();
    state.File.SetUnbuffered();
}

[[noreturn]] void RaiseInOutError(const std::string& What, int Err) {
    throw EInOutError(What + ": " + std::generic_category().message(Err) + " (I/O error " +
                          std::to_string(Err) + ")",
                      Err);
}

// One whole line: the pieces, then CR LF. Failures are dropped.
void WriteTracePieces(std::initializer_list<std::string_view> Pieces) noexcept {
    try {
        TTraceState& state = State();
        std::lock_guard lock(state.Lock);
        if (state.FileName.empty()) return;
        for (std::string_view piece : Pieces)
            if (state.File.Append(piece) != 0) return;
        if (state.File.Append("\r\n") == 0) state.File.EndLine();
    } catch (...) {
        // The line is lost; the caller goes on as if it had been written.
    }
}

}  // namespace

// ---- TraceFileName -----------------------------------------------------------

TTraceFileName TraceFileName;

TTraceFileName& TTraceFileName::operator=(const std::string& Value) {
    TTraceState& state = State();
    std::lock_guard lock(state.Lock);
    state.FileName = Value;
    return *this;
}

TTraceFileName& TTraceFileName::operator=(const char* Value) {
    return *this = std::string(Value ? Value : "");
}

void TTraceFileName::clear() { *this = std::string(); }

bool TTraceFileName::empty() const {
    TTraceState& state = State();
    std::lock_guard lock(state.Lock);
    return state.FileName.empty();
}

std::string TTraceFileName::str() const {
    TTraceState& state = State();
    std::lock_guard lock(state.Lock);
    return state.FileName;
}

std::ostream& operator<<(std::ostream& out, const TTraceFileName& Name) {
    return out << Name.str();
}

// ---- Lines -------------------------------------------------------------------

void WriteTraceLine(const char* Text) { WriteTracePieces({Text ? Text : ""}); }

void TraceLastError(DWORD ErrorCode, const char* Prefix) {
    if (!Prefix) Prefix = "";
    char* SystemText = FormatLastError(ErrorCode, nullptr, 0);
    if (!SystemText) {
        WriteTracePieces({Prefix, " Out of memory"});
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
    WriteTraceLine(Line);
    LocalFree(SystemText);
}

// ---- Trace file life ---------------------------------------------------------

void OpenTraceFile(const std::string& Name) {
    TTraceState& state = State();
    std::lock_guard lock(state.Lock);
    // A file left open by a failed open of the port is closed first; its lines
    // are written out, and a failure there is dropped like a line's.
    if (state.File.IsOpen()) state.File.Close();
    if (int err = state.File.Create(Name))
        RaiseInOutError("Cannot create trace file \"" + Name + "\"", err);
}

void CloseTraceFile() {
    TTraceState& state = State();
    std::lock_guard lock(state.Lock);
    if (!state.File.IsOpen()) RaiseInOutError("Trace file not open", EBADF);
    if (int err = state.File.Close()) RaiseInOutError("Cannot write trace file", err);
}

// ---- TComm32::CommsLogFileName -------------------------------------------------

void TComm32::SetCommsLogFileName(const std::string& Value) {
    TraceFileName = Value;
    FCommsLogFileName = Value;
}
