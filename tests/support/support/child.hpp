#pragma once
// Runs a piece of a test in a forked child, for limits that must not touch the test
// process itself (a file size limit standing in for a full disk, another user).
// Fork only from a test that has started no thread.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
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

}  // namespace quillet::testing
