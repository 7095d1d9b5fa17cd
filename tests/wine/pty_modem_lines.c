/* Preloaded into Wine for the Windows tests only. A pseudo-terminal has no
 * modem lines, so TIOCMGET fails on it, and Wine's serial driver then ends
 * every WaitCommEvent at once with ERROR_OPERATION_ABORTED. On a pty slave
 * this answers the query with fixed lines (CTS, DSR, carrier up), as a
 * null-modem cable to a live device shows them; every other call goes
 * through unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

/* Unix98 pty slaves: majors 136 to 143. */
static int is_pty_slave(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
    return major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

int ioctl(int fd, unsigned long request, ...) {
    static int (*real_ioctl)(int, unsigned long, ...);
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (!real_ioctl) real_ioctl = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    if (request == TIOCMGET && arg && is_pty_slave(fd)) {
        *(int*)arg = TIOCM_CTS | TIOCM_DSR | TIOCM_CAR | TIOCM_DTR | TIOCM_RTS;
        return 0;
    }
    if ((request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC) && is_pty_slave(fd))
        return 0;
    return real_ioctl(fd, request, arg);
}
