#include "workspace.hpp"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <utility>

namespace quillet {

std::optional<std::string> workspace_from_answer(std::string_view answer) {
    const auto value = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return std::nullopt;  // also what a parse error gives
    const auto id = value.find("id");
    if (id == value.end()) return std::nullopt;
    if (id->is_number_unsigned()) {
        const auto n = id->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return std::to_string(n);
    }
    if (id->is_number_integer()) return std::to_string(id->get<std::int64_t>());
    return std::nullopt;
}

namespace {

void close_fd(int& fd) {
    if (fd >= 0) ::close(std::exchange(fd, -1));
}

char* const kArgv[] = {const_cast<char*>("hyprctl"), const_cast<char*>("activeworkspace"), const_cast<char*>("-j"),
                       nullptr};

// A workspace answer is a few hundred bytes; a tool that prints more is not answering,
// and what it prints must not fill our memory in the time it is given.
constexpr std::size_t kMaxAnswer = 64 * 1024;

// The signals that end a process that does not handle them and that others send it:
// Ctrl-C, a terminal gone, a session ending. While the query runs, one of these would
// end us and leave the tool, in a group of its own, running with what it started.
constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2};

// The running query's tool group, for the signal handler; 0 when there is none.
std::atomic<pid_t> tool_group{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);  // read in a signal handler

struct sigaction previous_actions[NSIG];

// Async-signal-safe: ends the tool's group, then lets the signal do what it would have
// done without us.
extern "C" void end_tool_group_and_die(int signal) {
    if (const pid_t group = tool_group.load(); group > 0) ::kill(-group, SIGKILL);
    ::sigaction(signal, &previous_actions[signal], nullptr);
    ::raise(signal);  // delivered as the handler returns
}

// Puts the handler above in place of every ending signal's default action (an ignored
// signal does not end us, and one with a handler is that handler's business), and puts
// the defaults back when it goes, unless someone else has changed them meanwhile. One
// query at a time owns the handlers; a second one meanwhile goes without.
class EndToolOnSignal {
public:
    EndToolOnSignal() {
        static std::atomic<bool> taken{false};
        if (taken.exchange(true)) return;
        owner_ = &taken;
        struct sigaction action {};
        action.sa_handler = end_tool_group_and_die;
        sigemptyset(&action.sa_mask);
        for (int signal : kEndingSignals) {
            struct sigaction current {};
            if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
                (current.sa_flags & SA_SIGINFO))
                continue;
            previous_actions[signal] = current;
            if (::sigaction(signal, &action, nullptr) == 0) installed_ |= 1ull << signal;
        }
    }
    ~EndToolOnSignal() {
        if (!owner_) return;
        for (int signal : kEndingSignals) {
            if (!(installed_ & (1ull << signal))) continue;
            struct sigaction current {};
            if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == end_tool_group_and_die)
                ::sigaction(signal, &previous_actions[signal], nullptr);
        }
        owner_->store(false);
    }
    EndToolOnSignal(const EndToolOnSignal&) = delete;
    EndToolOnSignal& operator=(const EndToolOnSignal&) = delete;
    bool owned() const { return owner_ != nullptr; }

private:
    std::atomic<bool>* owner_ = nullptr;
    unsigned long long installed_ = 0;  // one bit per signal number
};

// The ending signals held back on this thread for a moment: a signal while the tool
// starts is handled once its group is known.
class HoldEndingSignals {
public:
    HoldEndingSignals() {
        sigset_t held;
        sigemptyset(&held);
        for (int signal : kEndingSignals) sigaddset(&held, signal);
        ::pthread_sigmask(SIG_BLOCK, &held, &before_);
    }
    ~HoldEndingSignals() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    HoldEndingSignals(const HoldEndingSignals&) = delete;
    HoldEndingSignals& operator=(const HoldEndingSignals&) = delete;

private:
    sigset_t before_;
};

// Starts argv[0], found on the search path, in a process group of its own with an
// empty standard input, the two given ends as standard output and error, no other
// file of this process, and every signal at its default; gives its pid, or -1.
pid_t spawn_in_own_group(char* const argv[], int out_fd, int err_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int failed = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

}  // namespace

// The tool is started with posix_spawn rather than GLib's GSubprocess, which always
// forks: forking this process while GTK starts up copies its page tables and leaves
// every page it writes next to fault, about 10 ms on the popup's path even from a
// thread of its own. posix_spawn shares the memory until the exec, so the start costs
// a fraction of a millisecond and can stay on the calling thread.
struct WorkspaceQuery::State {
    // The tool, and its process group. It is reaped only when the query is done with
    // it, so that until then the group's number cannot go to another process (unless
    // SIGCHLD is ignored: the kernel then reaps it as it ends, and the group's number
    // stays ours only while something the tool started is still in it).
    pid_t pid = -1;
    int out = -1;     // standard output, read up to kMaxAnswer
    int err = -1;     // standard error, drained and not looked at
    int exited = -1;  // a pidfd, readable once the tool has ended; -1 where there is none
    gint64 deadline_us = 0;
    std::string output;
    std::optional<std::string> answer;
    bool done = false;
    std::optional<EndToolOnSignal> on_signal;  // while the tool runs

    ~State() {
        if (pid > 0) end_group();
        close_fd(out);
        close_fd(err);
        close_fd(exited);
    }

    void start() {
        int out_pipe[2] = {-1, -1};
        int err_pipe[2] = {-1, -1};
        if (::pipe2(out_pipe, O_CLOEXEC) == 0 && ::pipe2(err_pipe, O_CLOEXEC) == 0) {
            const HoldEndingSignals held;
            on_signal.emplace();
            pid = spawn_in_own_group(kArgv, out_pipe[1], err_pipe[1]);
            if (pid <= 0) on_signal.reset();
            else if (on_signal->owned()) tool_group.store(pid);
        }
        for (int* end : {&out_pipe[1], &err_pipe[1]}) close_fd(*end);
        if (pid <= 0) {
            for (int* end : {&out_pipe[0], &err_pipe[0]}) close_fd(*end);
            return;
        }
        out = out_pipe[0];
        err = err_pipe[0];
        // Read only what is there: once the tool has ended, what it wrote is all there,
        // while something it started may keep the pipes open.
        for (int fd : {out, err}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    }

    // The tool and whatever it started that is still in its group: sent from this
    // thread, so it is out before the caller goes on (and before the process can exit).
    // The signal handler forgets the group before it is reaped, so that it never
    // signals a number that another process may have taken; the previous dispositions
    // come back once the group is gone.
    void end_group() {
        ::kill(-pid, SIGKILL);
        if (on_signal && on_signal->owned()) tool_group.store(0);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        on_signal.reset();
    }

    // Whether the tool has ended, leaving it unreaped. With SIGCHLD ignored the kernel
    // has reaped it as it ended: no such child (ECHILD) means it has ended too.
    bool ended() const {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid != 0;
        return errno != EINTR;
    }

    bool too_long() const { return output.size() > kMaxAnswer; }

    // Reads what is there into `into` (when given), and closes the pipe at its end or
    // once `into` holds more than an answer can be.
    static void drain(int& fd, std::string* into) {
        char buffer[4096];
        while (true) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got > 0) {
                if (!into) continue;
                into->append(buffer, static_cast<std::size_t>(got));
                if (into->size() > kMaxAnswer) {
                    close_fd(fd);
                    return;
                }
            } else if (got < 0 && errno == EINTR) {
                continue;
            } else if (got < 0 && errno == EAGAIN) {
                return;
            } else {
                close_fd(fd);
                return;
            }
        }
    }

    // Until the tool has ended or the deadline; its output then is the answer, even when
    // something it started still holds the pipes. Output past the cap gives no answer
    // at once: nothing the tool could still do would make it one.
    void collect() {
        if (pid <= 0) return;  // it could not start
        while (!ended()) {
            const gint64 left_us = deadline_us - g_get_monotonic_time();
            if (left_us <= 0 || too_long()) return;
            pollfd fds[3];
            nfds_t count = 0;
            for (int fd : {out, err, exited})
                if (fd >= 0) fds[count++] = {fd, POLLIN, 0};
            // Without a pidfd the tool's end is looked for every millisecond.
            const int timeout_ms = exited < 0 ? 1 : static_cast<int>((left_us + 999) / 1000);
            if (::poll(fds, count, timeout_ms) < 0 && errno != EINTR) return;
            for (nfds_t i = 0; i < count; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                if (fds[i].fd == out) drain(out, &output);
                else if (fds[i].fd == err) drain(err, nullptr);
            }
        }
        if (out >= 0) drain(out, &output);
        if (!too_long()) answer = workspace_from_answer(output);
    }
};

WorkspaceQuery::WorkspaceQuery(std::chrono::milliseconds limit) : state_(std::make_unique<State>()) {
    state_->deadline_us = g_get_monotonic_time() + std::chrono::microseconds(limit).count();
    state_->start();
}

WorkspaceQuery::~WorkspaceQuery() = default;

std::optional<std::string> WorkspaceQuery::wait() {
    State& state = *state_;
    if (!state.done) {
        state.done = true;
        state.collect();
        // Answered or too late: nothing it prints now is used.
        if (state.pid > 0) state.end_group();
        close_fd(state.out);
        close_fd(state.err);
    }
    return state.answer;
}

std::optional<std::string> query_active_workspace() { return WorkspaceQuery().wait(); }

}  // namespace quillet
