// The non-visual run-time pieces of the component library that the serial
// link uses: the object and component base classes, the thread class, the
// notification callback, the exception classes and hidden utility windows.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32/win32.h"

using Cardinal = std::uint32_t;
using Word = std::uint16_t;
using Byte = std::uint8_t;
using Integer = std::int32_t;

class TObject {
public:
    virtual ~TObject() = default;
};

// Plain notification callback bound to an object.
using TNotifyEvent = std::function<void(TObject* Sender)>;

// The general exception class: carries a message text (UTF-8).
class Exception : public std::exception {
public:
    explicit Exception(std::string message) : FMessage(std::move(message)) {}
    const std::string& Message() const noexcept { return FMessage; }
    const char* what() const noexcept override { return FMessage.c_str(); }

private:
    std::string FMessage;
};

// The run-time's input/output exception: a failed file operation, with the
// system error code (errno) that caused it.
class EInOutError : public Exception {
public:
    EInOutError(std::string message, int errorCode)
        : Exception(std::move(message)), ErrorCode(errorCode) {}
    int ErrorCode;
};

enum class TComponentState : unsigned { csDesigning = 1 };

// A component with an owner. The owner destroys the components it owns.
class TComponent : public TObject {
public:
    explicit TComponent(TComponent* AOwner);
    ~TComponent() override;
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    TComponent* Owner() const { return FOwner; }
    // True while the component is being edited in a form designer; never set
    // in a running program.
    bool Designing() const { return FDesigning; }
    void SetDesigning(bool value) { FDesigning = value; }

private:
    void Insert(TComponent* child);
    void Remove(TComponent* child);

    TComponent* FOwner;
    std::vector<TComponent*> FComponents;
    bool FDesigning = false;
};

// Win32 priorities of TThread.
enum TThreadPriority : int {
    tpIdle = THREAD_PRIORITY_IDLE,
    tpLowest = THREAD_PRIORITY_LOWEST,
    tpLower = THREAD_PRIORITY_BELOW_NORMAL,
    tpNormal = THREAD_PRIORITY_NORMAL,
    tpHigher = THREAD_PRIORITY_ABOVE_NORMAL,
    tpHighest = THREAD_PRIORITY_HIGHEST,
    tpTimeCritical = THREAD_PRIORITY_TIME_CRITICAL,
};

// A thread object. Created suspended it does not run until Resume; it is not
// freed when Execute returns. Destroying the object sets Terminated and waits
// without a time limit for the thread to end, then closes its handle.
// An exception that leaves Execute is caught and kept in FatalException.
class TThread : public TObject {
public:
    explicit TThread(bool CreateSuspended);
    ~TThread() override;
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    void Resume();
    void Terminate() { FTerminated = true; }
    bool Terminated() const { return FTerminated; }
    // Waits for the end; returns the exit code.
    DWORD WaitFor();

    // The Win32 thread priority (THREAD_PRIORITY_*), mapped to the closest
    // that the OS grants an unprivileged process.
    int Priority() const;
    void SetPriority(int value);

    HANDLE Handle() const { return FHandle; }
    DWORD ThreadID() const { return FThreadID; }
    bool Finished() const { return FFinished; }
    // Text of an exception that left Execute, empty if none did.
    const std::string& FatalException() const { return FFatalException; }

protected:
    virtual void Execute() = 0;

private:
    static DWORD WINAPI ThreadProc(LPVOID self);

    HANDLE FHandle = nullptr;
    DWORD FThreadID = 0;
    bool FSuspended;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{false};
    std::string FFatalException;
};

// The message record handed to a window method.
struct TMessage {
    Cardinal Msg;
    WPARAM WParam;
    LPARAM LParam;
    LRESULT Result;
};

using TWndMethod = std::function<void(TMessage& Message)>;

// Makes a hidden window on the calling thread whose every message goes to
// Method; the message record's Result starts as 0 and becomes the answer.
HWND AllocateHWnd(TWndMethod Method);
void DeallocateHWnd(HWND Wnd);
