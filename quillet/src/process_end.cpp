#include "process_end.hpp"

#include <quillet/log.hpp>
#include <quillet/process.hpp>
#include <quillet/store.hpp>

#include <glib-unix.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace quillet {
namespace {

// Lock-free, so that the signal handler may touch them.
std::atomic<bool> after_run{false};
std::atomic<bool> cut_exit_wait{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// A signal during the run wakes the main loop through this pipe; both ends stay open
// for the life of the process.
int wake_read = -1;
int wake_write = -1;

void note_end_signal(int) {
    const int saved = errno;
    if (after_run.load()) {
        cut_exit_wait.store(true);
    } else {
        const char byte = 1;
        // Non-blocking: a full pipe already holds a wake-up.
        [[maybe_unused]] const auto ignored = ::write(wake_write, &byte, 1);
    }
    errno = saved;
}

// True when the pipe held a wake-up; reads it empty.
bool drain_wake_ups() {
    bool woken = false;
    char bytes[64];
    while (::read(wake_read, bytes, sizeof bytes) > 0) woken = true;
    return woken;
}

void (*serve_end_signal)() = nullptr;

gboolean on_wake_up(gint, GIOCondition, gpointer) {
    if (drain_wake_ups()) serve_end_signal();
    return G_SOURCE_CONTINUE;
}

// Time for what the deadline gave up (a lock wait, the queue) to wind down through the
// ordinary end, with its log lines and its exit wait, before the watchdog ends it.
constexpr auto kWatchdogGrace = std::chrono::milliseconds(500);

// Both only touched on the main thread.
bool begun = false;
std::chrono::steady_clock::time_point end_deadline;

// The last resort for what no flag reaches: a hung `systemd-run`, a model run, a
// language-model answer still on its way. Ending here loses no note: a capture's pending
// record goes only once its note is appended, and the next start stores a leftover, or
// finds it already stored and only asks for its timer again. Nor does it tear a line:
// an append that has begun to write (on a disk that stalls) is waited for until it has
// finished or cut back what it wrote, and none begins after. A `systemd-run` that hangs
// goes with its whole process group rather than outliving us.
void watch_the_end(std::chrono::steady_clock::time_point deadline, void (*at_deadline)()) {
    std::this_thread::sleep_until(deadline);
    at_deadline();
    std::this_thread::sleep_for(kWatchdogGrace);
    log::warn("quillet", "ending: still busy {} ms after being asked to end; what is not stored stays pending",
              (kPoliteEndLimit + kWatchdogGrace).count());
    close_note_writes();
    process::end_running_children();
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace

void catch_end_signals(void (*on_signal)()) {
    int ends[2];
    GError* error = nullptr;
    if (!g_unix_open_pipe(ends, FD_CLOEXEC, &error) || !g_unix_set_fd_nonblocking(ends[0], TRUE, &error) ||
        !g_unix_set_fd_nonblocking(ends[1], TRUE, &error)) {
        log::warn("quillet", "cannot catch the signals that end the process: {}", error->message);
        g_error_free(error);
        return;
    }
    wake_read = ends[0];
    wake_write = ends[1];
    serve_end_signal = on_signal;
    g_unix_fd_add(wake_read, G_IO_IN, on_wake_up, nullptr);
    struct sigaction action{};
    action.sa_handler = note_end_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

void end_signals_after_run() {
    if (wake_read < 0) return;
    after_run.store(true);
    // A signal the loop had no turn left to serve.
    if (drain_wake_ups()) cut_exit_wait.store(true);
}

const std::atomic<bool>* exit_wait_cut() { return &cut_exit_wait; }

bool begin_polite_end(void (*at_deadline)()) {
    if (begun) return false;
    begun = true;
    end_deadline = std::chrono::steady_clock::now() + kPoliteEndLimit;
    try {
        std::thread(watch_the_end, end_deadline, at_deadline).detach();
    } catch (const std::system_error& error) {
        log::warn("quillet", "ending: cannot watch the end's time limit: {}", error.what());
    }
    return true;
}

std::chrono::milliseconds exit_wait_limit(std::chrono::milliseconds usual) {
    if (!begun) return usual;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_deadline - std::chrono::steady_clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), usual);
}

}  // namespace quillet
