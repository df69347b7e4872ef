#pragma once
// Reminder timers: a transient, persistent systemd user timer per due note that runs
// "quillet fire <id>" at the due time. Nothing is remembered between calls; a timer
// ends only by running.

#include <quillet/error.hpp>
#include <quillet/local_time.hpp>
#include <quillet/note.hpp>
#include <quillet/paths.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

// Asks for a timer at the note's due instant (`due_instant`). A note without one fails
// with "note has no scheduled time" and nothing is run.
Status schedule_note(const Note& note);

// Runs `systemd-run` for a timer of note `id` at `due` and waits for it to end. A
// request that fails (a busy user manager) is made up to three times in about two
// seconds, unless the timer of that name is still waiting. Fails when the program
// cannot be found, `systemd-run` cannot be started, or its last try ends other than with
// exit code 0. Blocks the calling thread meanwhile.
Status schedule_reminder(std::string_view id, Instant due);

// `due` as systemd's calendar stamp "YYYY-MM-DD HH:MM:SS UTC", the part below one
// second dropped.
std::string timer_stamp(Instant due);

// "quillet-reminder-{id}-{due in whole Unix seconds}". systemd refuses a transient unit
// whose name is still loaded, and a fired timer stays loaded while `fire` runs in its
// service, so every request of a note needs a name of its own; the common prefix keeps
// `systemctl --user list-timers 'quillet-reminder-*'` finding them all.
// An `id` with a character that systemd does not take in a unit name (only ASCII
// letters and digits, ":", "_", ".", "-") is escaped as `systemd-escape` escapes a name:
// "/" becomes "-", and a leading ".", every "-", "\" and other byte \xNN.
std::string timer_unit_name(std::string_view id, Instant due);

// The file a timer runs: $QUILLET_BIN, `quillet` beside the running executable,
// /usr/local/bin/quillet, /usr/bin/quillet, ~/.local/bin/quillet; the first that exists
// (anything whose metadata can be read: a folder or a file without execute permission
// counts). Paths are bytes and are returned as found, relative ones included.
Result<Path> locate_program_binary();

// The first of `candidates` that exists in the sense above, else none.
std::optional<Path> first_existing_path(const std::vector<std::string_view>& candidates);

}  // namespace quillet
