// Internal to the layer: a tty as a serial line, and DCB <-> termios.
#pragma once

#include "platform/win32/win32.h"

namespace win32impl {

// Puts the terminal into its exclusive mode (TIOCEXCL): any further open()
// of it fails with EBUSY, except for a privileged process (CAP_SYS_ADMIN,
// e.g. root). False with errno.
bool TakeTerminal(int fd);
// Ends the exclusive mode and closes fd.
void ReleaseTerminal(int fd);
// Puts an open tty into raw mode for a serial line; false with errno.
// markErrors: have line errors marked in the data (PARMRK), for devices that
// can have them. A pty cannot, and without marking its line discipline
// takes the fast path for raw data.
bool MakeRaw(int fd, bool markErrors);
// Fill/apply a DCB; false with the Win32 code in error.
bool ReadDcb(int fd, DCB* dcb, DWORD& error);
bool WriteDcb(int fd, const DCB* dcb, DWORD& error);

}  // namespace win32impl
