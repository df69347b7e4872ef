#pragma once
// The iCalendar text of the calendar: the object uploaded for a note, and the events
// read back out of a CalDAV REPORT reply. No files, no network.

#include <quillet/local_time.hpp>
#include <quillet/note.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace quillet {

// One event read back from the server; a missing property gives the empty text.
struct CalDavEvent {
    std::string uid;
    std::string summary;
    bool operator==(const CalDavEvent&) const = default;
};

// The note's `caldav_uid` when present (even empty), else "{id}@quillet".
std::string event_uid(const Note& note);

// The VCALENDAR object holding the note's one VEVENT, CR LF line ends, DTSTAMP `now`.
// DTSTART and DTEND are in UTC, or for a note with a recurrence rule the local wall
// time without a zone (floating), so that the rule's hours are the user's; a rule
// without a `time` starts at its first occurrence at or after `created`.
std::string note_to_ics(const Note& note, std::string_view uid);
std::string note_to_ics(const Note& note, std::string_view uid, Instant now);

// A TEXT value: backslash, ";" and "," escaped, each line break (LF, CR LF or a lone
// CR) written as "\n"; nothing else changed.
std::string escape_ics_text(std::string_view text);

// One content line folded at 75 bytes per physical line, never inside a UTF-8 character.
std::string fold_ics_line(std::string_view line);

// The events of every VCALENDAR block of the reply text, in reply order. Blocks that
// cannot be read are logged (target quillet_shared::calendar) and skipped.
std::vector<CalDavEvent> parse_report_events(std::string_view reply);

}  // namespace quillet
