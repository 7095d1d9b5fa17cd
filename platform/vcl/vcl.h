// The non-visual run-time pieces of the component library that the serial
// link uses: the object and component base classes, the thread class, the
// notification callback, the exception classes and hidden utility windows.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <new>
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

// A thread object. The OS thread is made at construction but runs Execute
// only after Resume; it is not freed when Execute returns, and the object
// outlives it.
//
// Created with CreateSuspended false, the thread starts in AfterConstruction
// (TThread::Create<T> calls it): a base constructor cannot start it safely,
// since the derived part and its Execute do not exist yet.
//
// Releasing the object: a thread that was never resumed is ended without
// running Execute; otherwise Terminated is set and the release waits without a
// time limit for the thread to end. Then the handle is closed. Released with
// delete (or a unique_ptr), the wait comes before any part of the object is
// destroyed, so Execute never meets a half-destroyed object; an object that is
// not on the heap waits only in ~TThread, after its derived part is gone, so
// its thread must have ended before it goes out of scope. The object must not
// be released from its own Execute.
//
// An exception that leaves Execute is caught at the thread's edge (the process
// goes on) and its text kept in FatalException.
class TThread : public TObject {
public:
    explicit TThread(bool CreateSuspended);
    ~TThread() override;
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    static void* operator new(std::size_t size);
    // delete: waits for the thread's end, then destroys the whole object.
    static void operator delete(TThread* thread, std::destroying_delete_t);
    // Frees the memory when a constructor throws.
    static void operator delete(void* memory);

    // Makes a T and starts it unless CreateSuspended.
    template <class T>
    static T* Create(bool CreateSuspended) {
        T* thread = new T(CreateSuspended);
        thread->AfterConstruction();
        return thread;
    }
    // Starts a thread made with CreateSuspended false; nothing otherwise.
    void AfterConstruction();

    // Lets the thread run; does nothing once it runs.
    void Resume();
    bool Suspended() const { return FSuspended; }
    void Terminate() { FTerminated = true; }
    bool Terminated() const { return FTerminated; }
    // Waits without a time limit for the end; returns the exit code (0, or 1
    // when an exception left Execute). Raises
    // Exception for a thread that was never resumed, which could never end.
    DWORD WaitFor();

    // The Win32 thread priority (THREAD_PRIORITY_*); the layer maps it to the
    // closest that the OS grants an unprivileged process. A refused value
    // leaves the earlier one in force.
    int Priority() const;
    void SetPriority(int value);

    HANDLE Handle() const { return FHandle; }
    DWORD ThreadID() const { return FThreadID; }
    // True once Execute has returned (or thrown).
    bool Finished() const { return FFinished.load(std::memory_order_acquire); }
    // Text of an exception that left Execute; empty if none did or while the
    // thread still runs.
    const std::string& FatalException() const;

protected:
    virtual void Execute() = 0;

private:
    static DWORD WINAPI ThreadProc(LPVOID self);
    // Lets a never-resumed thread go, sets Terminated and waits for the end.
    void EndThread();

    HANDLE FHandle = nullptr;
    DWORD FThreadID = 0;
    bool FCreateSuspended;
    bool FSuspended = true;                 // touched only by the owning thread
    std::atomic<bool> FSkipExecute{false};  // set before a never-resumed thread is let go
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{false};  // release: FFatalException is complete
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

// Makes a hidden message-only window on the calling thread whose every
// message goes to Method; the message record's Result starts as 0 and becomes
// the window's answer. An exception that leaves Method propagates out of
// DispatchMessageA to its caller (the layer has no foreign frames to cross).
// Raises Exception when the window cannot be made.
HWND AllocateHWnd(TWndMethod Method);
// Detaches the method (no message reaches it any more), destroys the window
// and releases the method. Safe to call from inside the method itself.
void DeallocateHWnd(HWND Wnd);
