/* Preloaded into Wine for the console's Windows tests: the machine's own
 * serial devices (/dev/ttyS*, ttyUSB*, ttyACM*) are not found, so Wine maps
 * no COMn to them and the port probe sees only the tests' peers (in a
 * container /dev/ttyS0 exists but cannot be used, and Wine would list it as
 * COM1). Every other path goes through unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int machine_port(const char* path) {
    return path && (strncmp(path, "/dev/ttyS", 9) == 0 || strncmp(path, "/dev/ttyUSB", 11) == 0 ||
                    strncmp(path, "/dev/ttyACM", 11) == 0);
}

int access(const char* path, int mode) {
    static int (*real)(const char*, int);
    if (machine_port(path)) {
        errno = ENOENT;
        return -1;
    }
    if (!real) real = (int (*)(const char*, int))dlsym(RTLD_NEXT, "access");
    return real(path, mode);
}

int stat(const char* path, struct stat* buf) {
    static int (*real)(const char*, struct stat*);
    if (machine_port(path)) {
        errno = ENOENT;
        return -1;
    }
    if (!real) real = (int (*)(const char*, struct stat*))dlsym(RTLD_NEXT, "stat");
    return real(path, buf);
}
