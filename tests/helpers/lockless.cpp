// Loaded with LD_PRELOAD: a file system that takes no locks, as an NFS home
// without its lock service is. flock on a file below the folder that
// HALYX_LOCKLESS names fails with ENOLCK; every other lock is the real one.
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern "C" int flock(int fd, int operation) {
    using Flock = int (*)(int, int);
    static const Flock real = reinterpret_cast<Flock>(dlsym(RTLD_NEXT, "flock"));
    if (const char* below = getenv("HALYX_LOCKLESS"); below && *below) {
        char link[64];
        char path[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, path, sizeof path - 1);
        const size_t length = strlen(below);
        if (n > 0 && static_cast<size_t>(n) > length && strncmp(path, below, length) == 0 && path[length] == '/') {
            errno = ENOLCK;
            return -1;
        }
    }
    return real(fd, operation);
}
