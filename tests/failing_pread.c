/* LD_PRELOAD shim for test_failed_reads.py: every pread that reaches the byte at the file offset in
   FAILING_PREAD_OFFSET fails with EIO, as a disk with a bad sector there would; other reads pass. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

static int covers_failing_byte(size_t count, off64_t offset) {
    static long long failing = -2;
    long long at = __atomic_load_n(&failing, __ATOMIC_ACQUIRE);
    if (at == -2) {
        const char* text = getenv("FAILING_PREAD_OFFSET");
        at = text != NULL ? atoll(text) : -1;
        __atomic_store_n(&failing, at, __ATOMIC_RELEASE);
    }
    return at >= 0 && offset <= at && at < offset + (long long)count;
}

static void* next_definition(const char* name, void** cache) {
    void* f = __atomic_load_n(cache, __ATOMIC_ACQUIRE);
    if (f == NULL) {
        f = dlsym(RTLD_NEXT, name);
        __atomic_store_n(cache, f, __ATOMIC_RELEASE);
    }
    return f;
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    static void* real;
    ssize_t (*f)(int, void*, size_t, off_t) = next_definition("pread", &real);
    if (covers_failing_byte(count, offset)) {
        errno = EIO;
        return -1;
    }
    return f(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
    static void* real;
    ssize_t (*f)(int, void*, size_t, off64_t) = next_definition("pread64", &real);
    if (covers_failing_byte(count, offset)) {
        errno = EIO;
        return -1;
    }
    return f(fd, buffer, count, offset);
}
