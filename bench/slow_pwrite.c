/* LD_PRELOAD shim for bench_files.py: slow storage, every write call of 64 KiB or more waits 40 ms first. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#define LARGE_WRITE (64 * 1024)
#define DELAY_NS 40000000L

static unsigned long delayed_calls;

/* The number of writes delayed so far; bench_files.py reads it through ctypes. */
unsigned long slow_pwrite_delayed_calls(void) { return __atomic_load_n(&delayed_calls, __ATOMIC_RELAXED); }

static void delay(size_t count) {
    if (count < LARGE_WRITE) {
        return;
    }
    const int saved = errno;
    struct timespec left = {0, DELAY_NS};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    errno = saved;
    __atomic_fetch_add(&delayed_calls, 1, __ATOMIC_RELAXED);
}

/* The next definition of `name` after this library's, looked up once. */
static void* next_definition(const char* name, void** cache) {
    void* f = __atomic_load_n(cache, __ATOMIC_ACQUIRE);
    if (f == NULL) {
        f = dlsym(RTLD_NEXT, name);
        __atomic_store_n(cache, f, __ATOMIC_RELEASE);
    }
    return f;
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    static void* real;
    ssize_t (*f)(int, const void*, size_t, off_t) = next_definition("pwrite", &real);
    delay(count);
    return f(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
    static void* real;
    ssize_t (*f)(int, const void*, size_t, off64_t) = next_definition("pwrite64", &real);
    delay(count);
    return f(fd, buffer, count, offset);
}

ssize_t write(int fd, const void* buffer, size_t count) {
    static void* real;
    ssize_t (*f)(int, const void*, size_t) = next_definition("write", &real);
    delay(count);
    return f(fd, buffer, count);
}
