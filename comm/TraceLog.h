// The trace log of the serial link: its exception class, the unit-wide trace
// (the name TraceFileName and its file, shared by every component that has no
// trace file of its own), trace logs of one's own (TTraceLog), and the lines.
#pragma once

#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/vcl/vcl.h"
#include "platform/win32/win32.h"

class ECommsError : public Exception {
public:
    using Exception::Exception;
};

class TTraceFile;

// One trace log: a name, which switches its lines on while it is not empty,
// and the file its lines go to. One lock guards both and is held for the
// writing of one whole line, so lines from several threads never mix; each
// line is one write, so it is in the file once its call returns.
class TTraceLog {
public:
    // Lines are on while Name is not empty; no file is open yet.
    explicit TTraceLog(std::string Name = {});
    // Closes a file still open; a failure there is dropped.
    ~TTraceLog();
    TTraceLog(const TTraceLog&) = delete;
    TTraceLog& operator=(const TTraceLog&) = delete;

    // The log of TraceFileName, OpenTraceFile and CloseTraceFile. Never
    // destroyed: worker threads may still write while the program ends.
    static TTraceLog& UnitWide();
    // The same log, for holders of a shared log; it owns nothing.
    static std::shared_ptr<TTraceLog> UnitWideShared();

    void SetName(std::string Name);
    std::string Name() const;

    // Creates the file anew under FileName, emptying an existing one; a file
    // still open is closed first. Only a regular file (new or existing) is
    // taken: anything else is refused before it is opened. Raises
    // EInOutError (with the errno).
    void Open(const std::string& FileName);
    // Opens the file as Open does, but an existing file keeps what it holds
    // (lines are added at its end) until Empty.
    void OpenKeeping(const std::string& FileName);
    // Drops what the open file holds; a failure is reported by Close.
    void Empty();
    // Closes the file. Raises EInOutError when none is open, or when a line
    // could not be written since it was opened.
    void Close();

    // Text and CR LF, while the name is not empty; never fails towards the
    // caller (a line that cannot be written is lost, and Close reports it).
    void WriteLine(const char* Text) noexcept;
    // Prefix, "GetLastError returned: \"", the system's text for ErrorCode
    // and a closing double quote, cut to 1023 characters.
    void WriteLastError(DWORD ErrorCode, const char* Prefix) noexcept;

private:
    void Create(const std::string& FileName, bool Keep);
    void WritePieces(std::initializer_list<std::string_view> Pieces) noexcept;

    mutable std::mutex FLock;
    std::string FName;
    std::unique_ptr<TTraceFile> FFile;
};

// ---- The unit-wide trace -------------------------------------------------------

// The unit-wide trace file name, shared by every component without a trace
// file of its own and by its worker threads. Empty: tracing is off. The
// worker threads read it while the main thread may set it, so every access
// goes through the trace log's lock; it is used like a string (assign,
// empty, compare, convert).
class TTraceFileName {
public:
    TTraceFileName& operator=(const std::string& Value);
    TTraceFileName& operator=(const char* Value);
    void clear();
    bool empty() const;
    std::string str() const;
    operator std::string() const { return str(); }
    friend bool operator==(const TTraceFileName& Name, std::string_view Value) {
        return Name.str() == Value;
    }
    friend std::ostream& operator<<(std::ostream& out, const TTraceFileName& Name);
};
extern TTraceFileName TraceFileName;

// Appends Text and CR LF to the unit-wide trace file; never fails towards the
// caller.
void WriteTraceLine(const char* Text);
// Appends Prefix, "GetLastError returned: \"", the system's text for
// ErrorCode and a closing double quote (cut to 1023 characters).
void TraceLastError(DWORD ErrorCode, const char* Prefix);

// The life of the unit-wide trace file, driven by TComm32's OpenPort and
// ClosePort. Both raise EInOutError (with the errno) on failure.
//
// Creates the trace file anew under Name, emptying an existing file; a trace
// file still open from an earlier open is closed first.
void OpenTraceFile(const std::string& Name);
// Closes the trace file. Raises when no trace file is open, or when a line
// could not be written since it was opened.
void CloseTraceFile();
