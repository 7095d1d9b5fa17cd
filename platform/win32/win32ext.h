// Services of this layer that have no Win32 counterpart, used only where the
// program runs over POSIX: the GUI's event loop hook, the port map, the
// debugger-output sink and the test seam for line errors. Code that builds on
// Windows too keeps its use of these behind `#if !defined(_WIN32)`.
#pragma once

#if !defined(_WIN32)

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
std::optional<std::string> ResolvePortName(const std::string& name);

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

}  // namespace win32ext

#endif
