#pragma once
// Runs the built program as a user would: arguments, environment, no standard input,
// standard output and error captured, a time limit. Use with quillet::testing::TempHome
// so the program never sees the real home folder.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillet::e2e {

struct RunResult {
    int status = -1;  // exit status, or 128 + signal number
    bool timed_out = false;
    std::string out;
    std::string err;
};

struct RunOptions {
    // Set (value) or removed (none) in the child's environment only. NO_COLOR=1 is
    // set unless this names NO_COLOR.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
    std::optional<std::string> working_dir;
    std::string program = QUILLET_PROGRAM;
};

RunResult run(const std::vector<std::string>& args, const RunOptions& options = {});

// The same, started in the background: for a program that waits for the desktop.
class Child {
public:
    Child(const std::vector<std::string>& args, const RunOptions& options = {});
    ~Child();  // kills the program if it still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Collects its output until it ends or `options.timeout` (from the start) passes.
    RunResult wait();
    // Whether it has ended by now (without collecting anything).
    bool running();
    int pid() const { return pid_; }

private:
    int pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::chrono::steady_clock::time_point deadline_;
    std::optional<RunResult> result_;
};

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The fake systemd-run of tests/support/bin first on PATH (before /usr/bin:/bin),
// appending each request one argument a line to `state`/systemd-run.args and keeping
// the units it holds loaded in `state`/systemd-run.loaded. With `running_in`, the
// program is said to run in that unit.
Env fake_systemd_run(const std::string& state, const std::optional<std::string>& running_in = std::nullopt);

// Output lines without their line ends.
std::vector<std::string> lines(const std::string& text);

// An instant as the note file writes it, to the second: 2026-12-15T07:00:00Z.
std::string utc_text(std::chrono::system_clock::time_point instant);

// A note-file line of a reminder "water the plants" due at `time` (note-file text),
// with `rrule` when given.
std::string note_line(const std::string& id, const std::string& time, const std::optional<std::string>& rrule);

}  // namespace quillet::e2e
