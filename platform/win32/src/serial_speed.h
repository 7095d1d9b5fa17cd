// Line speed of a tty by number, through the kernel's termios2 interface,
// which also takes speeds that have no Bnnn constant. Kept apart from
// <termios.h>, whose definitions clash with the kernel's.
#pragma once

namespace win32impl {

// The output speed in bits per second, or 0 when it cannot be read.
unsigned GetLineSpeed(int fd);
// Sets input and output speed to bps, keeping every other setting. False
// (with errno) when the driver refuses.
bool SetLineSpeed(int fd, unsigned bps);

}  // namespace win32impl
