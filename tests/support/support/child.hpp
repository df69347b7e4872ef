#pragma once
// Runs a piece of a test in a forked child, for limits that must not touch the test
// process itself (a file size limit standing in for a full disk, another user).
// Fork only from a test that has started no thread.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>

namespace quillet::testing {

// The child's exit code from `body`, or 128 + the signal that ended it.
inline int run_in_child(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Makes every write past `bytes` of any file fail with EFBIG, as a full disk fails
// with ENOSPC: a write that crosses the limit writes what fits first.
inline void limit_file_size(rlim_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_FSIZE, &limit);
}

// Caps the child's address space at what it uses now plus `room` bytes.
inline void limit_address_space(rlim_t room) {
    rlim_t used = 0;
    if (FILE* status = std::fopen("/proc/self/statm", "r")) {
        unsigned long pages = 0;
        if (std::fscanf(status, "%lu", &pages) == 1) used = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE);
        std::fclose(status);
    }
    const rlimit limit{used + room, used + room};
    setrlimit(RLIMIT_AS, &limit);
}

}  // namespace quillet::testing
