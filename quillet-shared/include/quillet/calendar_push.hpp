#pragma once
// The calendar upload after a store write: one detached thread per written note that
// has a due time or a recurrence rule. The store's caller never sees the outcome;
// each upload ends as one log line (target quillet_shared::store).

#include <quillet/config.hpp>
#include <quillet/note.hpp>

#include <atomic>
#include <chrono>
#include <optional>

namespace quillet {

// A note with a `time` or an `rrule` (an empty rule counts): what the calendar holds.
bool is_scheduled(const Note& note);

// The store's last step after a successful write: starts an upload of `note` when the
// calendar is present and enabled and the note is scheduled; otherwise does nothing.
void push_after_write(const std::optional<CalendarConfig>& calendar, const Note& note);

// Starts the upload thread for this job and returns at once.
void spawn_calendar_push(Note note, CalendarConfig calendar);
// The thread body: one PUT, then "CalDAV: pushed note {} as {}" or
// "CalDAV: push failed for note {}: {}" (none once the exit wait has cut it off).
void run_calendar_push(Note note, CalendarConfig calendar);

// Waits until every started upload has ended or `limit` has passed; true when none
// is left running.
bool wait_for_calendar_pushes(std::chrono::milliseconds limit);

// The process's last step: waits for uploads still running, up to `limit` in all, and
// returns `exit_status`. Uploads still running then are cut off, each with the WARN
// "CalDAV: push failed for note {}: upload cut off when the process ended", and the
// process ends at once with `exit_status`. A wait that `*cut_short` turning true ends
// early (it may be set from a signal handler) is logged once and cuts them off alike.
int finish_calendar_pushes(int exit_status, std::chrono::milliseconds limit = std::chrono::seconds(10),
                           const std::atomic<bool>* cut_short = nullptr);

}  // namespace quillet
