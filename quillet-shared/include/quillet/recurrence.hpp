#pragma once
// When a fired reminder is due again, and whether it fired too late to be shown.

#include <quillet/local_time.hpp>
#include <quillet/note.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillet {

// The next instant after now at which the note's `rrule` falls, counted from now and
// not from the note's `time`. Only FREQ=DAILY and FREQ=WEEKLY with BYDAY, BYHOUR and
// BYMINUTE are understood; other parts are ignored. `default_morning` ("HH:MM", local)
// supplies the hour and minute the rule leaves out. None when the rule is missing,
// blank, has no FREQ or another frequency, or names an hour or minute out of range.
std::optional<Instant> next_occurrence(const Note& note, std::string_view default_morning);
std::optional<Instant> next_occurrence(const Note& note, std::string_view default_morning, Instant now);

// The same occurrence as the local wall time the rule names, also where a
// daylight-saving gap skips that time and the instant above falls later.
std::optional<LocalTime> next_occurrence_wall_time(const Note& note, std::string_view default_morning, Instant now);

// False when the reminder fired more than `grace_minutes` after its due instant; the
// miss has then been logged. A note without a due instant is never missed. Any grace
// is accepted: one whose span in seconds no clock could reach never or always misses.
bool within_grace(const Note& note, std::int64_t grace_minutes);
bool within_grace(const Note& note, std::int64_t grace_minutes, Instant now);

// False when the note's due instant lies more than a minute after `now`: a timer left
// over from before the note moved on or was snoozed to later has nothing to show yet.
// The early fire has then been logged. A note without a due instant is always due.
bool is_due(const Note& note, Instant now);

}  // namespace quillet
