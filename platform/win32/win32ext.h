// Services of this layer that have no Win32 counterpart, used only where the
// program runs over POSIX: the GUI's event loop hook, the port map, the
// checks of what a device is, the debugger-output sink and the test seams for
// line errors and failing calls. Code that builds on Windows too keeps its use
// of these behind `#if !defined(_WIN32)`.
#pragma once

#if !defined(_WIN32)

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/win32/win32.h"

namespace win32ext {

// Most messages a thread's queue holds; a post beyond it fails with
// ERROR_NOT_ENOUGH_QUOTA, as on Windows (whose limit is 10,000).
inline constexpr std::size_t kMessageQueueLimit = 10000;

// A file descriptor that is readable while the calling thread's message queue
// holds a message. Creates the queue if the thread has none yet. The fd stays
// owned by the layer; a GUI event loop watches it and then pumps the queue
// with PeekMessageA/DispatchMessageA.
int MessageQueueFd();

// Resolves a port name as CreateFileA sees it: "COMn" or "\\.\COMn"
// (n 1..255, any case) through SERIAL_PORT_MAP and the default table, or an
// absolute path. Gives nothing for a malformed or unmapped name.
// Network ports pass through as they are: "socket://HOST:PORT" (raw TCP)
// and "rfc2217://HOST:PORT" (Telnet with the COM port option), also as the
// value of a SERIAL_PORT_MAP entry (net_port.cpp).
std::optional<std::string> ResolvePortName(const std::string& name);

// Whether name is a network port name (by its scheme only).
bool IsNetworkPortName(const std::string& name);

// Why a network port name (by its scheme) cannot be opened as written, in
// the words its open would fail with; empty when it is well formed. Looks
// at the name only: resolves and connects nothing.
std::string NetworkPortNameProblem(const std::string& name);

// Why the last failed CreateFileA of the network port name in this process
// failed, in words ("connection refused by 127.0.0.1:4000", ...); empty
// when none did.
std::string NetworkOpenFailure(const std::string& name);

// Whether the character device rdev is a terminal that CreateFileA opens as
// a serial port: a pty slave, or a device of the kernel's tty class other
// than /dev/tty, /dev/console, /dev/ptmx, the virtual consoles and pty
// masters. Looks at the device number and sysfs only, opens nothing.
bool IsSerialTerminal(dev_t rdev);

// Whether the terminal device rdev is one of the kernel's consoles (console=
// on its command line). CreateFileA never opens such a device as a port, so
// that the kernel's messages and settings stay out of the line.
bool IsKernelConsole(dev_t rdev);

// Where OutputDebugStringA goes. By default: appended to the file named by the
// environment variable WIN32_DEBUG_OUTPUT ("-" means standard error), or
// dropped when it is unset. A handler set here replaces that (tests use it);
// an empty handler restores the default.
void SetDebugOutputHandler(std::function<void(const char*)> handler);

// Test seam: raises a line error (CE_FRAME, CE_OVERRUN, CE_RXPARITY, CE_BREAK,
// CE_RXOVER, any mix) on an open port, exactly as if the UART had reported it:
// the flags are added to the port's error word and EV_ERR is signalled to a
// pending WaitCommEvent. The program itself never calls it. FALSE with
// ERROR_INVALID_HANDLE for anything but an open port.
BOOL InjectLineError(HANDLE port, DWORD ceFlags);

// Test seam: the services of an open port whose next call a test can make
// fail, to reach the failure paths of their callers.
enum class PortCall { ReadFile, WriteFile, GetOverlappedResult, WaitCommEvent, ClearCommError };

// Test seam: the next call of `call` on the open port `port` does not reach
// the device and fails with `error`: it returns FALSE with GetLastError() ==
// error and starts nothing (GetOverlappedResult leaves the operation as it
// is). Two more forms let the device take only a part of the next write:
// WriteFile with error 0 writes at most `count` bytes and completes at once,
// short (TRUE with the count written); with ERROR_IO_PENDING it writes at
// most `count` bytes and reports ERROR_IO_PENDING with the operation already
// complete (its event set), so that the caller meets a pending write. One
// fault is kept per call and port; a new one replaces it, and closing the
// port drops it. The program itself never calls it. FALSE with
// ERROR_INVALID_HANDLE for anything but an open port, ERROR_INVALID_PARAMETER
// for error 0 or ERROR_IO_PENDING with another call than WriteFile.
BOOL FailNextCall(HANDLE port, PortCall call, DWORD error, DWORD count = 0);

}  // namespace win32ext

#endif
