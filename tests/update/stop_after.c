// Preloaded into the update installer by the tests: counts the calls that
// change the file system (renames, removals, mode changes, files made),
// writes the count so far to the file $STEPS names, and kills the process
// with SIGKILL as soon as call number $STOP_AFTER has returned.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

static void step_done(void) {
    static int steps = 0;
    const char* at = getenv("STOP_AFTER");
    const char* count = getenv("STEPS");
    ++steps;
    if (count) {
        FILE* f = fopen(count, "w");
        if (f) {
            fprintf(f, "%d\n", steps);
            fclose(f);
        }
    }
    if (at && atoi(at) == steps) kill(getpid(), SIGKILL);
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

int renameat2(int a, const char* b, int c, const char* d, unsigned flags) {
    const int r = REAL(renameat2)(a, b, c, d, flags);
    const int saved = errno;
    step_done();
    errno = saved;
    return r;
}

int unlinkat(int dir, const char* name, int flags) {
    const int r = REAL(unlinkat)(dir, name, flags);
    const int saved = errno;
    step_done();
    errno = saved;
    return r;
}

int fchmod(int fd, mode_t mode) {
    const int r = REAL(fchmod)(fd, mode);
    const int saved = errno;
    step_done();
    errno = saved;
    return r;
}

int fchmodat(int dir, const char* name, mode_t mode, int flags) {
    const int r = REAL(fchmodat)(dir, name, mode, flags);
    const int saved = errno;
    step_done();
    errno = saved;
    return r;
}

int openat(int dir, const char* name, int flags, ...) {
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    const int r = REAL(openat)(dir, name, flags, mode);
    if (flags & O_CREAT) {
        const int saved = errno;
        step_done();
        errno = saved;
    }
    return r;
}
