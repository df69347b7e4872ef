/*
 * Starts the program under test as a child process in its own process group, with an edited copy
 * of the environment, standard input from /dev/null, and standard output and error on pipes. It
 * collects both streams until the child closes them or a deadline fixed at start passes. Child
 * holds the pid, the two read ends and the deadline. wait() polls and drains both pipes, kills the
 * group on timeout, reaps the child and caches the result, which running() and the destructor then
 * consult. run() is the blocking form, and the other helpers build test input: line splitting, UTC
 * timestamps, a note-file line and the environment for a fake systemd-run.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <stdexcept>

namespace quillet::e2e {
namespace {

// Reads at most one buffer per call, so the poll loop in wait() keeps turning between both pipes.
// End of file, or any error other than EINTR or EAGAIN, marks the stream closed, and the loop ends
// once both streams are closed.
void drain(int fd, std::string& into, bool& open) {
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) into.append(buffer, static_cast<std::size_t>(n));
    else if (n == 0 || (errno != EINTR && errno != EAGAIN)) open = false;
}

}  // namespace

Child::Child(const std::vector<std::string>& args, const RunOptions& options) {
    // Everything that allocates or takes a lock is done before the fork: the test may
    // run server threads, and a child forked beside them must only call what is safe
    // after a fork until it execs.
    char** envp = g_get_environ();
    // Records whether the caller named NO_COLOR at all, to set or to remove it; only when it did
    // not is NO_COLOR=1 added, so a test can unset it to get coloured output.
    bool colour_named = false;
    for (const auto& [name, value] : options.env) {
        colour_named |= name == "NO_COLOR";
        // A value replaces the variable and an empty optional removes it; entries are applied in
        // order to the same array, so a later entry for the same name wins.
        envp = value ? g_environ_setenv(envp, name.c_str(), value->c_str(), TRUE)
                     : g_environ_unsetenv(envp, name.c_str());
    }
    if (!colour_named) envp = g_environ_setenv(envp, "NO_COLOR", "1", TRUE);
    // argv[0] is the program path, then the test's arguments, then the null that execve requires;
    // the pointers borrow from strings that live until after the fork.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(options.program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const char* working_dir = options.working_dir ? options.working_dir->c_str() : nullptr;

    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the pipe ends themselves out of the program; it gets only the copies on
    // descriptors 1 and 2.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        g_strfreev(envp);
        throw std::runtime_error("pipe failed");
    }
    // Fixed before the fork, so the timeout counts from the program's start, not from when wait()
    // is called.
    deadline_ = std::chrono::steady_clock::now() + options.timeout;
    pid_ = fork();
    if (pid_ == 0) {
        // A group of its own lets kill(-pid_) reach the program and anything it starts.
        setpgid(0, 0);
        const int devnull = ::open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // Exit status 126 marks a failed chdir and 127 a failed execve. _exit skips the parent's
        // atexit handlers and stdio buffers that the child inherited.
        if (working_dir && chdir(working_dir) != 0) _exit(126);
        execve(options.program.c_str(), argv.data(), envp);
        _exit(127);
    }
    // The parent must close its write ends, or the read ends would never see end of file after the
    // child exits.
    g_strfreev(envp);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid_ < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        throw std::runtime_error("fork failed");
    }
    out_ = out_pipe[0];
    err_ = err_pipe[0];
}

Child::~Child() {
    // Without a cached result the child may still be running, so the whole group is killed and
    // then reaped, leaving no zombie; after wait() the child is already reaped and is left alone.
    if (!result_ && pid_ > 0) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
}

bool Child::running() {
    if (result_) return false;
    // Peek without reaping: the exit status is collected by wait().
    siginfo_t info{};
    // WNOWAIT leaves the child for wait() to reap; with WNOHANG, si_pid stays 0 (info was zeroed)
    // while it runs. A waitid error counts as not running.
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
}

RunResult Child::wait() {
    if (result_) return *result_;
    RunResult result;
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        // Recomputed each round, so poll never blocks past the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            // The group is killed, and waitpid below then reaps the child.
            kill(-pid_, SIGKILL);
            break;
        }
        // A negative descriptor makes poll ignore that entry, so a closed stream is not polled
        // again.
        pollfd fds[2] = {{out_open ? out_ : -1, POLLIN, 0}, {err_open ? err_ : -1, POLLIN, 0}};
        // EINTR only repeats the loop; any other poll error stops collecting, and waitpid then
        // blocks until the child ends.
        if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        // POLLHUP and POLLERR are drained too: the read then returns 0 or fails and closes the
        // stream, instead of poll reporting the hang-up forever.
        if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) drain(out_, result.out, out_open);
        if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) drain(err_, result.err, err_open);
    }
    int wstatus = 0;
    waitpid(pid_, &wstatus, 0);
    // A signal death gives 128 plus the signal number, as a shell reports it; if neither case
    // applies, status stays -1.
    if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus)) result.status = 128 + WTERMSIG(wstatus);
    // Cached, so a second wait() returns the same result and the destructor does not kill again.
    result_ = result;
    return result;
}

RunResult run(const std::vector<std::string>& args, const RunOptions& options) {
    Child child(args, options);
    return child.wait();
}

// Splits on '\n' only, keeping a last line that has no newline, but a trailing newline adds no
// empty line: "a\n\nb\n" gives "a", "", "b", and empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string utc_text(std::chrono::system_clock::time_point instant) {
    // to_time_t drops the fraction of a second; gmtime_r is the reentrant UTC form, and tm_year
    // counts from 1900 and tm_mon from 0, hence the additions.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(instant);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string note_line(const std::string& id, const std::string& time, const std::optional<std::string>& rrule) {
    // ordered_json keeps the keys in the order written, so the field order is fixed; a missing
    // rrule becomes JSON null, and dump() without indentation gives one line without a newline.
    const nlohmann::ordered_json note = {
        {"id", id}, {"body", "water the plants"}, {"type", "reminder"}, {"time", time},
        {"rrule", rrule ? nlohmann::ordered_json(*rrule) : nlohmann::ordered_json()}, {"done", false},
        {"workspace", nullptr}, {"created", "2026-01-01T00:00:00Z"}, {"snoozed_until", nullptr},
        {"completed", nullptr}, {"tags", nlohmann::ordered_json::array()}, {"caldav_uid", nullptr}};
    return note.dump();
}

Env fake_systemd_run(const std::string& state, const std::optional<std::string>& running_in) {
    // PATH is replaced, not extended, so only the support folder, /usr/bin and /bin are searched.
    // A missing running_in removes FAKE_SYSTEMD_RUN_UNIT from the child's environment rather than
    // letting an inherited value through.
    return {{"PATH", QUILLET_SOURCE_DIR "/tests/support/bin:/usr/bin:/bin"},
            {"FAKE_SYSTEMD_RUN_HISTORY", state + "/systemd-run.args"},
            {"FAKE_SYSTEMD_RUN_LOADED", state + "/systemd-run.loaded"},
            {"FAKE_SYSTEMD_RUN_UNIT", running_in}};
}

}  // namespace quillet::e2e
