// Only the kernel's termios definitions here: see serial_speed.h.
#include "platform/win32/src/serial_speed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace win32impl {

// Reads or replaces a tty's speed by fetching its whole termios2 record, so a set alters the speed
// alone.
unsigned GetLineSpeed(int fd) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0) return 0;
    return t.c_ospeed;
}

bool SetLineSpeed(int fd, unsigned bps) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0) return false;
    // Leftover bits of the old codes would combine with BOTHER into another speed code.
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ospeed = bps;
    t.c_ispeed = bps;
    return ioctl(fd, TCSETS2, &t) == 0;
}

}  // namespace win32impl
