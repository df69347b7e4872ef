#pragma once
// Running an outside program: an argument vector, no shell, and a wait for its end.

#include <quillet/error.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quillet::process {

// How a child ended. Exactly one of `code` and `signal` is set.
struct Outcome {
    std::optional<int> code;    // it exited normally with this status
    std::optional<int> signal;  // this signal ended it
    std::string output;         // its standard output, when it was captured
    std::string error_output;   // its standard error, when it was captured

    bool succeeded() const { return code == 0; }
};

enum class Stdout { inherit, capture };

// Starts argv[0] (looked up on PATH when it holds no '/') with the rest of `argv` as its
// arguments and blocks until it has ended. The child inherits the environment, standard
// input and standard error, and standard output unless asked to capture it. Arguments
// are bytes: they need not be UTF-8. `argv` must not be empty.
// Fails only when the child cannot be started: with "{} (os error {})" when the system
// named its error, else with GLib's message; an argument holding a NUL byte cannot be
// passed at all and fails with "nul byte found in provided data".
Result<Outcome> run(const std::vector<std::string>& argv, Stdout out = Stdout::inherit);

// For a query whose answer is all that counts: standard input empty, standard output
// and standard error captured.
struct Streams {
    bool empty_stdin = false;
    bool capture_stdout = false;
    bool capture_stderr = false;
};
Result<Outcome> run(const std::vector<std::string>& argv, const Streams& streams);

// Each child leads a process group of its own. For an exit that cannot wait for them:
// kills the groups of every child that a `run` is still waiting for. Safe from any
// thread.
void end_running_children();

}  // namespace quillet::process
