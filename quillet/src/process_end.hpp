#pragma once
// How the capture process ends when it is asked to (SIGTERM, SIGINT, SIGHUP, or the loss
// of its session bus): the signals that ask, and one deadline for the whole end,
// whatever blocks by then.

#include <atomic>
#include <chrono>

namespace quillet {

// How long a polite end may take in all, from the signal or the loss of the bus.
inline constexpr std::chrono::milliseconds kPoliteEndLimit{5000};

// From now on SIGTERM, SIGINT and SIGHUP ask the process to end: each runs `on_signal`
// on the default main context (once it runs the context again). Call it once, on the
// main thread.
void catch_end_signals(void (*on_signal)());
// The main loop has ended and serves no signal any more: from now on a signal (and one
// that came too late for the loop) sets `exit_wait_cut`.
void end_signals_after_run();
// Set by a signal after the run; the wait at exit for calendar uploads ends on it. May
// be set from a signal handler.
const std::atomic<bool>* exit_wait_cut();

// Starts the polite end: arms the deadline, `kPoliteEndLimit` from now, and its
// watchdog. Only the first call does so and gives true. At the deadline `at_deadline`
// runs on the watchdog's own thread (it should only set flags); a moment later a
// process still running is ended there, with one log line and status 0.
bool begin_polite_end(void (*at_deadline)());

// The wait at exit for calendar uploads: `usual`, or what is left until the deadline
// once a polite end has begun.
std::chrono::milliseconds exit_wait_limit(std::chrono::milliseconds usual);

}  // namespace quillet
