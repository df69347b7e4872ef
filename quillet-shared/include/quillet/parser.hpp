#pragma once
// The rule parser: reads one typed line into a type, a cleaned body, a first due time
// and a recurrence rule, with no model and no network.

#include <quillet/local_time.hpp>
#include <quillet/note.hpp>
#include <quillet/parser_patterns.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillet {

// The result of the parser and of every classifier tier.
struct ParsedNote {
    std::string body;
    std::optional<std::string> rrule;  // a whole "RRULE:..." line
    NoteType type;
    std::optional<Instant> time;
    float confidence = 0.0f;

    bool operator==(const ParsedNote&) const = default;
};

// Weekday index (Monday = 0) to its recurrence-rule day code.
inline constexpr std::array<std::string_view, 7> BYDAY_CODES{"MO", "TU", "WE", "TH",
                                                             "FR", "SA", "SU"};

// `text` as typed (not trimmed); `default_morning` the "HH:MM" time of day that phrases
// without a clock time use (08:00 when unreadable). Never fails. The first form reads
// the clock once; the second takes it.
ParsedNote parse_note(std::string_view text, std::string_view default_morning);
ParsedNote parse_note(std::string_view text, std::string_view default_morning, Instant now);

// Seconds after midnight of a clock phrase's groups: an unreadable hour is 9, a missing
// or unreadable minute 0; "am"/"pm" adjust 12-hour readings; out of range gives 09:00.
std::uint32_t time_of_day_seconds(std::string_view hour, std::optional<std::string_view> minute,
                                  std::optional<std::string_view> meridiem);

// "monday" 0 ... "saturday" 5 in any case; "sunday" and anything else 6.
unsigned weekday_index(std::string_view name);

// The next local `day` (Monday = 0) at `seconds` after midnight: today when today is
// that day and the time is still ahead, else within the coming seven days.
Instant next_weekday_at(unsigned day, std::uint32_t seconds);
Instant next_weekday_at(unsigned day, std::uint32_t seconds, Instant now);

}  // namespace quillet
