// The subset of the Win32 API that the serial link and the console call.
//
// On Windows this header only includes the system's own headers. Elsewhere it
// declares the same names, types, constants and signatures, implemented by
// this layer over POSIX (termios, poll, eventfd, threads). Code above this
// layer includes nothing else of the platform, so it builds unchanged on both.
#pragma once

#if defined(_WIN32)

// clang-format off
#include <windows.h>
#include <mmsystem.h>  // after windows.h, which it needs
// clang-format on

#else

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// ---- Basic types -----------------------------------------------------------

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using CHAR = char;
using SIZE_T = std::size_t;
using INT_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using ULONG_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using ATOM = WORD;
using MMRESULT = UINT;

using PVOID = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPDWORD = DWORD*;
using LPBOOL = BOOL*;

using HANDLE = void*;
using HLOCAL = HANDLE;
using HINSTANCE = struct HINSTANCE__*;
using HMODULE = HINSTANCE;
using HWND = struct HWND__*;
using HICON = struct HICON__*;
using HCURSOR = struct HCURSOR__*;
using HBRUSH = struct HBRUSH__*;
using HMENU = struct HMENU__*;
using LPHANDLE = HANDLE*;

#define WINAPI
#define CALLBACK
#define APIENTRY

#ifndef TRUE
// Kept if an earlier header already defined it, so the macro is not redefined. BOOL is a plain
// int, so test a result for zero or nonzero rather than for equality with TRUE.
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// ---- Records ---------------------------------------------------------------

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// The caller owns this record and must keep it at the same address, unused by another operation,
// until the operation has completed; the pending call holds a pointer to it.
struct OVERLAPPED {
    ULONG_PTR Internal;      // status of the operation (layer's use)
    ULONG_PTR InternalHigh;  // bytes transferred (layer's use)
    // Both views share the same storage, so writing Pointer overwrites Offset, and on a 64-bit
    // build OffsetHigh as well.
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

// The order and widths of the fields fix the layout: three DWORD units, three WORDs, eight single
// bytes and a last WORD make 4+4+4+6+8+2 = 28 bytes. DCBlength is meant to carry that size.
struct DCB {
    DWORD DCBlength;
    DWORD BaudRate;
    DWORD fBinary : 1;
    DWORD fParity : 1;
    DWORD fOutxCtsFlow : 1;
    DWORD fOutxDsrFlow : 1;
    DWORD fDtrControl : 2;
    DWORD fDsrSensitivity : 1;
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;
    DWORD fInX : 1;
    DWORD fErrorChar : 1;
    DWORD fNull : 1;
    // Two bits hold exactly the four RTS_CONTROL_ values 0 to 3; a larger number would lose its
    // upper bits, so 4 would be stored as 0.
    DWORD fRtsControl : 2;
    DWORD fAbortOnError : 1;
    // Fills the flag word: the fields above take 15 bits, and 15 + 17 = 32. A new flag has to take
    // its bits from here or the fields below move.
    DWORD fDummy2 : 17;
    WORD wReserved;
    WORD XonLim;
    WORD XoffLim;
    BYTE ByteSize;
    BYTE Parity;
    // Holds a code, not a count: ONESTOPBIT is 0 and TWOSTOPBITS is 2, while a plain 1 selects one
    // and a half stop bits.
    BYTE StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    WORD wReserved1;
};
using LPDCB = DCB*;

// All values are milliseconds. By the Win32 rule a total timeout is multiplier * bytes requested +
// constant: with 2 and 50, a read of 10 bytes gets 2 * 10 + 50 = 70 ms. Multiplier and constant
// both zero mean no total timeout.
struct COMMTIMEOUTS {
    // Limits the gap between two bytes, not the wait for the first. MAXDWORD here with both read
    // totals zero makes a read return at once with whatever has already arrived.
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
};
using LPCOMMTIMEOUTS = COMMTIMEOUTS*;

// Filled through ClearCommError. The seven flags and fReserved make one 32-bit word, 7 + 25, ahead
// of the two byte counts.
struct COMSTAT {
    DWORD fCtsHold : 1;
    DWORD fDsrHold : 1;
    DWORD fRlsdHold : 1;
    DWORD fXoffHold : 1;
    DWORD fXoffSent : 1;
    DWORD fEof : 1;
    DWORD fTxim : 1;
    DWORD fReserved : 25;
    DWORD cbInQue;
    DWORD cbOutQue;
};
using LPCOMSTAT = COMSTAT*;

struct POINT {
    LONG x;
    LONG y;
};

struct MSG {
    // Null for a message posted to a thread rather than to a window; DispatchMessageA has no
    // window procedure to call for those, so the message loop must handle them itself.
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
using LPMSG = MSG*;

using WNDPROC = LRESULT(CALLBACK*)(HWND, UINT, WPARAM, LPARAM);

struct WNDCLASSA {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
};

using LPTHREAD_START_ROUTINE = DWORD(WINAPI*)(LPVOID);
using LPTIMECALLBACK = void(CALLBACK*)(UINT uTimerID, UINT uMsg, DWORD_PTR dwUser, DWORD_PTR dw1,
                                       DWORD_PTR dw2);

// ---- Constants -------------------------------------------------------------

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))
// As a timeout this means no limit, so the longest finite wait is one less, 0xFFFFFFFE ms. A
// computed timeout must not reach this value by accident.
#define INFINITE 0xFFFFFFFFu
#define MAXDWORD 0xFFFFFFFFu

// CreateFileA
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
// The dispositions are plain numbers, not bits: CREATE_NEW | CREATE_ALWAYS would be 1 | 2 = 3,
// which is OPEN_EXISTING.
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_SHARE_READ 0x1
#define FILE_SHARE_WRITE 0x2
#define FILE_ATTRIBUTE_NORMAL 0x80
// The same bit as GENERIC_WRITE, but it belongs in dwFlagsAndAttributes, not dwDesiredAccess. Both
// parameters are DWORDs, so the compiler does not notice a swap.
#define FILE_FLAG_OVERLAPPED 0x40000000u

// GetFileType
#define FILE_TYPE_UNKNOWN 0x0000
#define FILE_TYPE_DISK 0x0001
#define FILE_TYPE_CHAR 0x0002
#define FILE_TYPE_PIPE 0x0003

// Waits
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu
// Keeps the result ranges apart: handle indexes 0 to 63 count up from WAIT_OBJECT_0, abandoned
// ones from 128 to 191, and WAIT_TIMEOUT lies above both at 258.
#define MAXIMUM_WAIT_OBJECTS 64
#define QS_KEY 0x0001
#define QS_MOUSEMOVE 0x0002
#define QS_MOUSEBUTTON 0x0004
#define QS_POSTMESSAGE 0x0008
#define QS_TIMER 0x0010
#define QS_PAINT 0x0020
#define QS_SENDMESSAGE 0x0040
#define QS_HOTKEY 0x0080
// The union of the eight QS_ bits above; a new bit would have to be added here too.
#define QS_ALLINPUT 0x00FF
#define MWMO_WAITALL 0x0001
#define MWMO_ALERTABLE 0x0002
// Without this flag, Windows waits only for input that is new since the queue was last examined,
// so a message that was peeked at and left there does not end the wait.
#define MWMO_INPUTAVAILABLE 0x0004

// Threads
#define CREATE_SUSPENDED 0x00000004
// An ordinary exit code can have this value as well: a thread that returns 259 looks as if it were
// still running. Wait on the thread handle to learn whether it has ended.
#define STILL_ACTIVE 259
#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
// Lies far outside the priorities because -1 and 0 are valid ones and could not signal an error.
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

// Messages
#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001
#define WM_NULL 0x0000
#define WM_DESTROY 0x0002
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_TIMER 0x0113
// Start of the range for a program's own messages; lower numbers belong to the system.
#define WM_USER 0x0400
#define HWND_MESSAGE (reinterpret_cast<HWND>(static_cast<LONG_PTR>(-3)))
// Negative indexes name built-in window values; indexes from 0 up are byte offsets into the extra
// memory asked for with cbWndExtra.
#define GWLP_WNDPROC (-4)
#define GWLP_USERDATA (-21)

// Serial: comm events, errors, purge, DCB values
#define EV_RXCHAR 0x0001
#define EV_RXFLAG 0x0002
#define EV_TXEMPTY 0x0004
#define EV_CTS 0x0008
#define EV_DSR 0x0010
#define EV_RLSD 0x0020
#define EV_BREAK 0x0040
#define EV_ERR 0x0080
#define EV_RING 0x0100
// CE_ and EV_ bits overlap in value, for example CE_BREAK and EV_DSR are both 0x0010, so an error
// word must never be tested with event names or the reverse.
#define CE_RXOVER 0x0001
#define CE_OVERRUN 0x0002
#define CE_RXPARITY 0x0004
#define CE_FRAME 0x0008
#define CE_BREAK 0x0010
// The ABORT bits end pending operations, while the CLEAR bits discard buffered bytes; dropping
// everything in one direction takes both, such as PURGE_RXABORT | PURGE_RXCLEAR.
#define PURGE_TXABORT 0x0001
#define PURGE_RXABORT 0x0002
#define PURGE_TXCLEAR 0x0004
#define PURGE_RXCLEAR 0x0008
#define NOPARITY 0
#define ODDPARITY 1
#define EVENPARITY 2
#define MARKPARITY 3
#define SPACEPARITY 4
#define ONESTOPBIT 0
#define ONE5STOPBITS 1
#define TWOSTOPBITS 2
#define DTR_CONTROL_DISABLE 0x00
#define DTR_CONTROL_ENABLE 0x01
#define DTR_CONTROL_HANDSHAKE 0x02
#define RTS_CONTROL_DISABLE 0x00
#define RTS_CONTROL_ENABLE 0x01
#define RTS_CONTROL_HANDSHAKE 0x02
#define RTS_CONTROL_TOGGLE 0x03

// Local memory
#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

// FormatMessageA
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
// Leaves sequences such as %1 in the text as they are. System texts can contain them, and
// expanding them without matching Arguments would read values that were not passed.
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
#define LANG_NEUTRAL 0x00
#define LANG_ENGLISH 0x09
#define SUBLANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_ENGLISH_US 0x01

// Multimedia timer
#define MMSYSERR_NOERROR 0
// timeKillEvent gives this for an id that is neither scheduled nor running, so killing a one-shot
// timer after its callback has returned ends here. It need not mean a caller's mistake.
#define MMSYSERR_INVALPARAM 11
#define TIMERR_NOERROR 0
#define TIMERR_NOCANDO 97
// Zero, so it cannot be tested with &; timeSetEvent treats a timer as one-shot when TIME_PERIODIC
// is absent.
#define TIME_ONESHOT 0x0000
#define TIME_PERIODIC 0x0001
#define TIME_CALLBACK_FUNCTION 0x0000
// Combines with the period flag: 0x0101 sets a periodic timer whose kill waits for a running
// callback.
#define TIME_KILL_SYNCHRONOUS 0x0100

// Error codes (GetLastError)
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_NOT_READY 21L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BROKEN_PIPE 109L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_BAD_DEVICE 1200L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_NOT_ENOUGH_QUOTA 1816L
#define ERROR_IO_INCOMPLETE 996L
// Not a failure: an overlapped call that returns FALSE with this code has started, and its buffer
// and OVERLAPPED must stay valid until it completes.
#define ERROR_IO_PENDING 997L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_COUNTER_TIMEOUT 1121L
#define ERROR_DEVICE_NOT_CONNECTED 1167L
#define ERROR_NOT_FOUND 1168L
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#define ERROR_CLASS_ALREADY_EXISTS 1410L
#define ERROR_CLASS_DOES_NOT_EXIST 1411L
#define ERROR_INVALID_THREAD_ID 1444L
#define ERROR_MR_MID_NOT_FOUND 317L
#define ERROR_TIMEOUT 1460L
#define ERROR_RESOURCE_LANG_NOT_FOUND 1815L
#define ERROR_BAD_NETPATH 53L
#define ERROR_CONNECTION_REFUSED 1225L
#define ERROR_NETWORK_UNREACHABLE 1231L
#define ERROR_HOST_UNREACHABLE 1232L

// ---- Functions -------------------------------------------------------------

// Last error, per thread.
DWORD WINAPI GetLastError();
void WINAPI SetLastError(DWORD dwErrCode);

// Kernel handles.
BOOL WINAPI CloseHandle(HANDLE hObject);

// Events and waits.
HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                           BOOL bInitialState, LPCSTR lpName);
// An auto-reset event releases one waiter and clears itself; a manual-reset one stays set for
// every waiter until ResetEvent.
BOOL WINAPI SetEvent(HANDLE hEvent);
BOOL WINAPI ResetEvent(HANDLE hEvent);
DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                    DWORD dwMilliseconds);
DWORD WINAPI MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll,
                                       DWORD dwMilliseconds, DWORD dwWakeMask);
// Has no fWaitAll; MWMO_WAITALL in dwFlags takes its place, and the timeout moves up to third. A
// result of WAIT_OBJECT_0 + nCount means that input arrived, not a handle.
DWORD WINAPI MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds,
                                         DWORD dwWakeMask, DWORD dwFlags);
void WINAPI Sleep(DWORD dwMilliseconds);
// Wraps to 0 after 2^32 ms, about 49.7 days. Subtract as DWORD instead of comparing times: from
// 0xFFFFFFF0 to 0x10 gives 0x20, the correct 32 ms.
DWORD WINAPI GetTickCount();

// Threads.
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                           DWORD dwCreationFlags, LPDWORD lpThreadId);
DWORD WINAPI ResumeThread(HANDLE hThread);
BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority);
int WINAPI GetThreadPriority(HANDLE hThread);
BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
DWORD WINAPI GetCurrentThreadId();

// Message queues and windows.
BOOL WINAPI PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax,
                         UINT wRemoveMsg);
// Has three outcomes: nonzero for a message, 0 for WM_QUIT and -1 for an error, so a loop that
// only tests for nonzero keeps running on errors.
BOOL WINAPI GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
BOOL WINAPI TranslateMessage(const MSG* lpMsg);
LRESULT WINAPI DispatchMessageA(const MSG* lpMsg);
BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
BOOL WINAPI PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
void WINAPI PostQuitMessage(int nExitCode);
LRESULT WINAPI DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
ATOM WINAPI RegisterClassA(const WNDCLASSA* lpWndClass);
BOOL WINAPI UnregisterClassA(LPCSTR lpClassName, HINSTANCE hInstance);
HWND WINAPI CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle,
                            int X, int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu,
                            HINSTANCE hInstance, LPVOID lpParam);
BOOL WINAPI DestroyWindow(HWND hWnd);
BOOL WINAPI IsWindow(HWND hWnd);
// Returns the previous value, which may itself be 0. To tell that from a failure, call
// SetLastError(0) first and look at GetLastError afterwards.
LONG_PTR WINAPI SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
LONG_PTR WINAPI GetWindowLongPtrA(HWND hWnd, int nIndex);
DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);

// Files and serial devices.
HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
DWORD WINAPI GetFileType(HANDLE hFile);
BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                LPDWORD lpNumberOfBytesTransferred, BOOL bWait);
BOOL WINAPI GetCommState(HANDLE hFile, LPDCB lpDCB);
// Changes the whole record at once, so read it with GetCommState first and alter only the fields
// that matter.
BOOL WINAPI SetCommState(HANDLE hFile, LPDCB lpDCB);
BOOL WINAPI GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts);
BOOL WINAPI SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts);
BOOL WINAPI SetCommMask(HANDLE hFile, DWORD dwEvtMask);
BOOL WINAPI GetCommMask(HANDLE hFile, LPDWORD lpEvtMask);
// With an overlapped wait the mask is written at completion, so lpEvtMask must stay valid as long
// as lpOverlapped.
BOOL WINAPI WaitCommEvent(HANDLE hFile, LPDWORD lpEvtMask, LPOVERLAPPED lpOverlapped);
BOOL WINAPI ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat);
BOOL WINAPI PurgeComm(HANDLE hFile, DWORD dwFlags);
BOOL WINAPI CancelIo(HANDLE hFile);
// Cancelling only asks: the operation may still finish normally. Wait for its completion before
// the buffer or the OVERLAPPED is released.
BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);

// Local memory.
HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes);
// Also releases the text that FormatMessageA allocates under FORMAT_MESSAGE_ALLOCATE_BUFFER.
// Returns null on success.
HLOCAL WINAPI LocalFree(HLOCAL hMem);

// System texts and debugger output.
DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                            LPSTR lpBuffer, DWORD nSize, va_list* Arguments);
void WINAPI OutputDebugStringA(LPCSTR lpOutputString);

// Multimedia timer.
MMRESULT WINAPI timeSetEvent(UINT uDelay, UINT uResolution, LPTIMECALLBACK lpTimeProc,
                             DWORD_PTR dwUser, UINT fuEvent);
// Unless the timer was set with TIME_KILL_SYNCHRONOUS, whatever dwUser points to must outlive a
// callback that is still in progress when this returns.
MMRESULT WINAPI timeKillEvent(UINT uTimerID);

#endif  // !_WIN32
