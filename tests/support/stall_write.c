// Stands in for a disk that stalls in the middle of an append, which no file system
// here can be made to do: loaded with LD_PRELOAD, it holds the second write(2) to a
// file whose path ends in $STALL_WRITE_NAME for $STALL_WRITE_SECONDS before making it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

ssize_t write(int fd, const void* buffer, size_t size) {
    static ssize_t (*real_write)(int, const void*, size_t);
    static int writes;
    if (!real_write) real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    const char* name = getenv("STALL_WRITE_NAME");
    if (name && *name) {
        char link[64], path[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t length = readlink(link, path, sizeof path - 1);
        const size_t name_length = strlen(name);
        if (length >= (ssize_t)name_length) {
            path[length] = '\0';
            if (strcmp(path + length - name_length, name) == 0 && __atomic_add_fetch(&writes, 1, __ATOMIC_SEQ_CST) == 2)
                sleep((unsigned)atoi(getenv("STALL_WRITE_SECONDS") ? getenv("STALL_WRITE_SECONDS") : "5"));
        }
    }
    return real_write(fd, buffer, size);
}
