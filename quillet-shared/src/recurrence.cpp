#include <quillet/recurrence.hpp>

#include <quillet/log.hpp>
#include <quillet/scheduler.hpp>
#include <quillet/text.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <string>

namespace quillet {
namespace {

using namespace std::chrono;

constexpr std::string_view log_target = "quillet_shared::scheduler";
constexpr std::string_view rule_prefix = "RRULE:";

struct TimeOfDay {
    std::uint32_t hour;
    std::uint32_t minute;
};

// Parts taken verbatim; a key given twice keeps its last value.
std::map<std::string, std::string, std::less<>> rule_parts(std::string_view rule) {
    while (rule.starts_with(rule_prefix)) rule.remove_prefix(rule_prefix.size());
    std::map<std::string, std::string, std::less<>> parts;
    while (true) {
        const auto end = rule.find(';');
        const auto part = rule.substr(0, end);
        if (const auto eq = part.find('='); eq != std::string_view::npos) {
            parts.insert_or_assign(std::string(part.substr(0, eq)), std::string(part.substr(eq + 1)));
        }
        if (end == std::string_view::npos) break;
        rule.remove_prefix(end + 1);
    }
    return parts;
}

// Without a ':' the whole text is the hour and the minute is 0.
TimeOfDay default_time(std::string_view morning) {
    const auto colon = morning.find(':');
    const auto hour = text::parse_unsigned(morning.substr(0, colon));
    const auto minute = colon == std::string_view::npos ? std::nullopt
                                                        : text::parse_unsigned(morning.substr(colon + 1));
    return {hour.value_or(8), minute.value_or(0)};
}

// Monday 0 to Sunday 6; every code that is not Monday to Saturday means Sunday.
unsigned weekday_of_code(std::string_view code) {
    constexpr std::array<std::string_view, 6> codes{"MO", "TU", "WE", "TH", "FR", "SA"};
    const auto found = std::find(codes.begin(), codes.end(), code);
    return static_cast<unsigned>(found - codes.begin());
}

unsigned monday_based(weekday day) { return day.iso_encoding() - 1; }

// Days from today to the nearest target day; a target of today whose time has passed
// (or is now) moves a week on.
unsigned weekly_days_ahead(std::string_view byday, unsigned today, bool target_passed) {
    unsigned best = 7;
    while (true) {
        const auto comma = byday.find(',');
        unsigned ahead = (weekday_of_code(byday.substr(0, comma)) + 7 - today) % 7;
        if (ahead == 0 && target_passed) ahead = 7;
        best = std::min(best, ahead);
        if (comma == std::string_view::npos) break;
        byday.remove_prefix(comma + 1);
    }
    return best;
}

}  // namespace

std::optional<LocalTime> next_occurrence_wall_time(const Note& note, std::string_view default_morning, Instant now) {
    if (!note.rrule || text::trim(*note.rrule).empty()) return std::nullopt;
    const auto parts = rule_parts(*note.rrule);
    if (!parts.contains("FREQ")) return std::nullopt;

    TimeOfDay at = default_time(default_morning);
    if (auto it = parts.find("BYHOUR"); it != parts.end()) at.hour = text::parse_unsigned(it->second).value_or(at.hour);
    if (auto it = parts.find("BYMINUTE"); it != parts.end()) at.minute = text::parse_unsigned(it->second).value_or(at.minute);
    if (at.hour > 23 || at.minute > 59) return std::nullopt;
    const seconds target = hours(at.hour) + minutes(at.minute);

    const auto wall_now = floor<seconds>(utc_to_local(now));
    local_days day = floor<days>(wall_now);
    bool target_passed = wall_now - day >= target;
    const std::string_view freq = parts.find("FREQ")->second;
    const auto byday = parts.find("BYDAY");
    const std::string_view codes = byday == parts.end() ? std::string_view("MO") : byday->second;
    if (freq != "DAILY" && freq != "WEEKLY") return std::nullopt;

    // The wall time ahead can still be an instant already past: the first of a doubled
    // hour, read while the clock runs through the second. Such an occurrence is over, so
    // the one after it is taken; a few steps always reach an instant ahead.
    for (int step = 0; step < 4; ++step) {
        const days ahead = freq == "DAILY" ? days(target_passed ? 1 : 0)
                                           : days(weekly_days_ahead(codes, monday_based(weekday(day)), target_passed));
        day += ahead;
        const LocalTime occurrence(day + target);
        if (local_to_utc(occurrence) > now) return occurrence;
        target_passed = true;
    }
    return std::nullopt;
}

std::optional<Instant> next_occurrence(const Note& note, std::string_view default_morning, Instant now) {
    const auto wall = next_occurrence_wall_time(note, default_morning, now);
    if (!wall) return std::nullopt;
    return local_to_utc(*wall);
}

std::optional<Instant> next_occurrence(const Note& note, std::string_view default_morning) {
    return next_occurrence(note, default_morning, now_utc());
}

bool within_grace(const Note& note, std::int64_t grace_minutes, Instant now) {
    const auto due = due_instant(note);
    if (!due) return true;
    // In 128-bit nanoseconds neither the difference of two instants nor the span of any
    // 64-bit count of minutes can overflow, so the comparison is exact for every grace.
    constexpr __int128 ns_per_minute = 60'000'000'000;
    const __int128 lateness = static_cast<__int128>(now.time_since_epoch().count()) - due->time_since_epoch().count();
    if (lateness <= static_cast<__int128>(grace_minutes) * ns_per_minute) return true;
    const auto late_minutes = static_cast<std::int64_t>(lateness / ns_per_minute);
    log::info(log_target, "reminder {} missed ({}m ago), skipping", note.id, late_minutes);
    return false;
}

bool is_due(const Note& note, Instant now) {
    const auto due = due_instant(note);
    if (!due) return true;
    // As in within_grace, 128 bits hold the difference of any two instants.
    constexpr __int128 early_allowance = 60'000'000'000;  // a minute, in nanoseconds
    const __int128 ahead = static_cast<__int128>(due->time_since_epoch().count()) - now.time_since_epoch().count();
    if (ahead <= early_allowance) return true;
    log::info(log_target, "reminder {} is not due until {}; nothing to show", note.id, timer_stamp(*due));
    return false;
}

bool within_grace(const Note& note, std::int64_t grace_minutes) {
    return within_grace(note, grace_minutes, now_utc());
}

}  // namespace quillet
