/*
 * Tests the reminder timing rules: next_occurrence reads a DAILY or WEEKLY rule plus a default
 * morning time and finds the next local occurrence after a given now, within_grace decides whether
 * a due reminder is too late to show, and is_due whether a timer has fired too early. When the
 * last two refuse, they log one info line under the scheduler target, which log::Capture collects.
 * Each row sets its zone through ScopedTz, and instants are built in UTC so the expected values do
 * not depend on the machine's zone.
 */
#include <quillet/log.hpp>
#include <quillet/recurrence.hpp>

#include "support/temp_env.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quillet {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;
using testing::ScopedTz;

// Builds a UTC instant from calendar fields; sys_days counts days from the Unix epoch, so the
// result never passes through the local zone.
Instant utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0, nanoseconds frac = {}) {
    return Instant(sys_days(year(y) / mo / d)) + hours(h) + minutes(mi) + seconds(s) + frac;
}

// Readable failures: instants as UTC text.
std::string show(const std::optional<Instant>& instant) {
    if (!instant) return "none";
    // floor rather than truncation keeps instants before 1970 on the right day, and the nine-digit
    // fraction makes rows that differ by a nanosecond print differently.
    const auto day = floor<days>(*instant);
    const year_month_day date{day};
    const hh_mm_ss time{*instant - day};
    return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}.{:09}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count(),
                       time.subseconds().count());
}

// A note that differs only in its rule, so each row tests the rule alone.
Note with_rule(std::optional<std::string> rule) {
    Note note;
    note.id = "n1";
    note.rrule = std::move(rule);
    return note;
}

// 2026-12-14 is a Monday, 2026-12-15 a Tuesday, 2026-12-18 a Friday, 2026-12-20 a Sunday.
struct OccurrenceRow {
    const char* zone;
    std::optional<std::string> rule;
    const char* morning;
    Instant now;
    std::optional<Instant> expected;
};

// Parsing, as the rows show: the RRULE: prefix is optional and may repeat, but a leading space or
// a lowercase prefix or frequency gives none; FREQ must be DAILY or WEEKLY, a later FREQ overrides
// an earlier one, empty parts, junk and unsupported parts such as INTERVAL, COUNT, UNTIL and
// BYSECOND are skipped, and a missing or blank rule gives none.
TEST(NextOccurrence, FollowsTheRuleFromNow) {
    // Early enough that a daily rule with a later hour still falls on the same Tuesday.
    const Instant tue_0600 = utc(2026, 12, 15, 6, 0);
    // BYHOUR 24 or BYMINUTE 60 give none, as does 4294967295, while 4294967296, a minus sign, a
    // space, letters or an empty value fall back to the morning's hour. The morning is split at
    // its first colon and each side falls back on its own, a bad hour to 8 and a bad minute to 0:
    // 7.30 gives 08:00, 07:30:00 gives 07:00, x:45 gives 08:45; an hour of 25 gives none unless
    // BYHOUR replaces it.
    const std::vector<OccurrenceRow> rows{
        // prefixes, parts and the frequency
        {"UTC", "RRULE:RRULE:FREQ=DAILY;BYHOUR=7;BYMINUTE=5", "08:00", tue_0600, utc(2026, 12, 15, 7, 5)},
        {"UTC", "FREQ=DAILY;BYHOUR=7", "08:30", tue_0600, utc(2026, 12, 15, 7, 30)},
        {"UTC", " RRULE:FREQ=DAILY", "08:00", tue_0600, std::nullopt},
        {"UTC", "rrule:FREQ=DAILY", "08:00", tue_0600, std::nullopt},
        {"UTC", "RRULE:FREQ=daily", "08:00", tue_0600, std::nullopt},
        {"UTC", "RRULE:FREQ=YEARLY", "08:00", tue_0600, std::nullopt},
        {"UTC", "RRULE:FREQ =DAILY", "08:00", tue_0600, std::nullopt},
        {"UTC", "RRULE:BYHOUR=9", "08:00", tue_0600, std::nullopt},
        {"UTC", "RRULE:FREQ=DAILY;BYHOUR=9;FREQ=WEEKLY", "08:00", tue_0600, utc(2026, 12, 21, 9, 0)},
        {"UTC", "RRULE:;;FREQ=DAILY;junk;BYHOUR=7=8;BYMINUTE=9", "08:00", tue_0600, utc(2026, 12, 15, 8, 9)},
        {"UTC", "RRULE:FREQ=DAILY;INTERVAL=3;COUNT=1;UNTIL=20200101T000000Z;BYSECOND=30", "08:00",
         utc(2026, 12, 15, 9, 0), utc(2026, 12, 16, 8, 0)},
        // blank or missing rules
        {"UTC", std::nullopt, "08:00", tue_0600, std::nullopt},
        {"UTC", "", "08:00", tue_0600, std::nullopt},
        {"UTC", " \t\xe3\x80\x80\n", "08:00", tue_0600, std::nullopt},
        // hour and minute: unsigned number text, no clamping
        {"UTC", "RRULE:FREQ=DAILY;BYHOUR=24", "08:00", tue_0600, std::nullopt},
        {"UTC", "RRULE:FREQ=DAILY;BYMINUTE=60", "08:00", tue_0600, std::nullopt},
        {"UTC", "RRULE:FREQ=DAILY;BYHOUR=4294967295", "08:00", tue_0600, std::nullopt},
        {"UTC", "RRULE:FREQ=DAILY;BYHOUR=+9", "08:00", tue_0600, utc(2026, 12, 15, 9, 0)},
        {"UTC", "RRULE:FREQ=DAILY;BYHOUR=0009;BYMINUTE=+07", "08:00", tue_0600, utc(2026, 12, 15, 9, 7)},
        {"UTC", "RRULE:FREQ=DAILY;BYHOUR=abc", "08:00", tue_0600, utc(2026, 12, 15, 8, 0)},
        {"UTC", "RRULE:FREQ=DAILY;BYHOUR=-1", "08:00", tue_0600, utc(2026, 12, 15, 8, 0)},
        {"UTC", "RRULE:FREQ=DAILY;BYHOUR= 9", "08:00", tue_0600, utc(2026, 12, 15, 8, 0)},
        {"UTC", "RRULE:FREQ=DAILY;BYHOUR=4294967296", "08:00", tue_0600, utc(2026, 12, 15, 8, 0)},
        {"UTC", "RRULE:FREQ=DAILY;BYHOUR=", "07:15", tue_0600, utc(2026, 12, 15, 7, 15)},
        // the default morning
        {"UTC", "RRULE:FREQ=DAILY", "7:30", utc(2026, 12, 15, 5, 0), utc(2026, 12, 15, 7, 30)},
        {"UTC", "RRULE:FREQ=DAILY", "7.30", utc(2026, 12, 15, 5, 0), utc(2026, 12, 15, 8, 0)},
        {"UTC", "RRULE:FREQ=DAILY", "07:30:00", utc(2026, 12, 15, 5, 0), utc(2026, 12, 15, 7, 0)},
        {"UTC", "RRULE:FREQ=DAILY", "x:45", utc(2026, 12, 15, 5, 0), utc(2026, 12, 15, 8, 45)},
        {"UTC", "RRULE:FREQ=DAILY", "7", utc(2026, 12, 15, 5, 0), utc(2026, 12, 15, 7, 0)},
        {"UTC", "RRULE:FREQ=DAILY", "", utc(2026, 12, 15, 5, 0), utc(2026, 12, 15, 8, 0)},
        {"UTC", "RRULE:FREQ=DAILY", "25:00", utc(2026, 12, 15, 5, 0), std::nullopt},
        {"UTC", "RRULE:FREQ=DAILY;BYHOUR=6", "25:00", utc(2026, 12, 15, 5, 0), utc(2026, 12, 15, 6, 0)},
        // daily: the time of day now in whole seconds, equal counting as passed
        {"UTC", "RRULE:FREQ=DAILY;BYHOUR=9;BYMINUTE=0", "08:00", utc(2026, 12, 15, 9, 0, 0, milliseconds(400)),
         utc(2026, 12, 16, 9, 0)},
        {"UTC", "RRULE:FREQ=DAILY;BYHOUR=9;BYMINUTE=0", "08:00", utc(2026, 12, 15, 8, 59, 59, milliseconds(900)),
         utc(2026, 12, 15, 9, 0)},
        {"UTC", "RRULE:FREQ=DAILY;BYHOUR=23;BYMINUTE=59", "08:00", utc(2026, 12, 31, 23, 59, 30),
         utc(2027, 1, 1, 23, 59)},
        // weekly
        {"UTC", "RRULE:FREQ=WEEKLY;BYDAY=TU;BYHOUR=9", "08:00", utc(2026, 12, 15, 8, 0), utc(2026, 12, 15, 9, 0)},
        {"UTC", "RRULE:FREQ=WEEKLY;BYDAY=TU;BYHOUR=9", "08:00", utc(2026, 12, 15, 9, 0), utc(2026, 12, 22, 9, 0)},
        {"UTC", "RRULE:FREQ=WEEKLY;BYHOUR=9", "08:00", tue_0600, utc(2026, 12, 21, 9, 0)},
        {"UTC", "RRULE:FREQ=WEEKLY;BYHOUR=9", "08:00", utc(2026, 12, 14, 8, 0), utc(2026, 12, 14, 9, 0)},
        {"UTC", "RRULE:FREQ=WEEKLY;BYHOUR=9", "08:00", utc(2026, 12, 14, 10, 0), utc(2026, 12, 21, 9, 0)},
        {"UTC", "RRULE:FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR;BYHOUR=9", "08:00", utc(2026, 12, 18, 20, 0),
         utc(2026, 12, 21, 9, 0)},
        {"UTC", "RRULE:FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR;BYHOUR=9", "08:00", utc(2026, 12, 15, 8, 0),
         utc(2026, 12, 15, 9, 0)},
        {"UTC", "RRULE:FREQ=WEEKLY;BYDAY=SU;BYHOUR=9", "08:00", tue_0600, utc(2026, 12, 20, 9, 0)},
        {"UTC", "RRULE:FREQ=WEEKLY;BYDAY=su;BYHOUR=9", "08:00", tue_0600, utc(2026, 12, 20, 9, 0)},
        {"UTC", "RRULE:FREQ=WEEKLY;BYDAY=;BYHOUR=9", "08:00", tue_0600, utc(2026, 12, 20, 9, 0)},
        {"UTC", "RRULE:FREQ=WEEKLY;BYDAY=tu,SA;BYHOUR=9", "08:00", tue_0600, utc(2026, 12, 19, 9, 0)},
        {"UTC", "RRULE:FREQ=WEEKLY;BYDAY=WE,TU;BYHOUR=9", "08:00", utc(2026, 12, 15, 10, 0),
         utc(2026, 12, 16, 9, 0)},
        // the local zone decides the date, the weekday and the offset
        {"Europe/Berlin", "RRULE:FREQ=WEEKLY;BYDAY=TU;BYHOUR=9", "08:00", utc(2026, 12, 14, 23, 30),
         utc(2026, 12, 15, 8, 0)},
        {"Europe/Berlin", "RRULE:FREQ=DAILY;BYHOUR=9", "08:00", utc(2026, 7, 1, 5, 0), utc(2026, 7, 1, 7, 0)},
        {"Europe/Berlin", "RRULE:FREQ=DAILY;BYHOUR=9", "08:00", utc(2026, 10, 24, 12, 0), utc(2026, 10, 25, 8, 0)},
        {"Europe/Berlin", "RRULE:FREQ=DAILY;BYHOUR=2;BYMINUTE=30", "08:00", utc(2026, 3, 28, 12, 0),
         utc(2026, 3, 29, 1, 30)},
        {"Europe/Berlin", "RRULE:FREQ=DAILY;BYHOUR=2;BYMINUTE=30", "08:00", utc(2026, 10, 24, 12, 0),
         utc(2026, 10, 25, 0, 30)},
        // at the second 02:15 the first 02:30 is over: the occurrence after it
        {"Europe/Berlin", "RRULE:FREQ=DAILY;BYHOUR=2;BYMINUTE=30", "08:00", utc(2026, 10, 25, 1, 15),
         utc(2026, 10, 26, 1, 30)},
        {"Europe/Berlin", "RRULE:FREQ=WEEKLY;BYDAY=SU;BYHOUR=2;BYMINUTE=30", "08:00", utc(2026, 10, 25, 1, 15),
         utc(2026, 11, 1, 1, 30)},
    };
    // Weekly rows: without BYDAY the Monday is taken, and on the day itself only while the hour is
    // still ahead; an empty BYDAY or a lone lowercase su lands on Sunday, in tu,SA only the
    // Saturday counts, and list order does not matter. Daily rows compare whole seconds, so
    // 09:00:00.4 is already past 09:00.
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.zone) + " " + row.rule.value_or("(none)") + " / " + row.morning);
        // Berlin rows: the local date decides, so 23:30 UTC on Monday is already Tuesday there;
        // the missing spring 02:30 comes out as 01:30 UTC, the doubled autumn 02:30 as its first
        // instance at 00:30 UTC, and once that has passed the next day is taken.
        ScopedTz tz(row.zone);
        // Both sides go through show, so a failure prints readable UTC text rather than raw tick
        // counts.
        EXPECT_EQ(show(next_occurrence(with_rule(row.rule), row.morning, row.now)), show(row.expected));
    }
}

struct GraceRow {
    std::optional<Instant> snoozed_until;
    std::optional<Instant> time;
    // Grace in minutes: with 60, a reminder exactly 60 minutes late is still shown.
    std::int64_t grace;
    Instant now;
    std::optional<std::string> logged;  // none: shown
};

// Missed only when lateness exceeds the grace, so one nanosecond past 60 minutes is missed. The
// logged minutes are truncated toward zero: 61m59s logs 61m, and 4m30s early logs -4m, which is
// missed with grace -5 because -4.5 minutes lies above -5.
TEST(WithinGrace, MissesOnlyBeyondTheGraceAtFullPrecision) {
    constexpr auto i64_max = std::numeric_limits<std::int64_t>::max();
    constexpr auto i64_min = std::numeric_limits<std::int64_t>::min();
    const Instant due = utc(2026, 12, 15, 9, 0);
    // In the extreme rows Instant::max minus Instant::min is 307445734 minutes, and graces of i64
    // max and of 153'722'867'280'913 report no miss against it, while grace 60 logs that lateness
    // in full in both directions. The last row is 200 years of 365 days early: 200 × 525600 =
    // 105120000 minutes.
    const std::vector<GraceRow> rows{
        {std::nullopt, due, 60, due + minutes(60), std::nullopt},
        {std::nullopt, due, 60, due + minutes(60) + seconds(1), "reminder n1 missed (60m ago), skipping"},
        {std::nullopt, due, 60, due + minutes(60) + nanoseconds(1), "reminder n1 missed (60m ago), skipping"},
        {std::nullopt, due, 60, due + minutes(61) + seconds(59), "reminder n1 missed (61m ago), skipping"},
        {std::nullopt, due, 60, due - hours(5), std::nullopt},
        {std::nullopt, due, 0, due, std::nullopt},
        {std::nullopt, due, 0, due + nanoseconds(1), "reminder n1 missed (0m ago), skipping"},
        {std::nullopt, due, -5, due, "reminder n1 missed (0m ago), skipping"},
        {std::nullopt, due, -5, due - minutes(4) - seconds(30), "reminder n1 missed (-4m ago), skipping"},
        {std::nullopt, due, -5, due - minutes(5), std::nullopt},
        // the snooze decides, whichever side of `time` it lies
        {due, due + hours(24), 60, due + hours(2), "reminder n1 missed (120m ago), skipping"},
        {due + hours(2), due, 60, due + hours(2), std::nullopt},
        // no due instant: never missed
        {std::nullopt, std::nullopt, i64_min, due, std::nullopt},
        // graces far beyond any clock, and the widest lateness instants allow
        {std::nullopt, Instant::min(), i64_max, Instant::max(), std::nullopt},
        {std::nullopt, Instant::min(), 153'722'867'280'913, Instant::max(), std::nullopt},
        {std::nullopt, Instant::min(), 60, Instant::max(), "reminder n1 missed (307445734m ago), skipping"},
        {std::nullopt, Instant::max(), i64_min, Instant::min(), "reminder n1 missed (-307445734m ago), skipping"},
        {std::nullopt, due, -153'722'867'280'913, due - hours(24 * 365 * 200), "reminder n1 missed (-105120000m ago), skipping"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.logged.value_or("shown"));
        Note note;
        note.id = "n1";
        note.snoozed_until = row.snoozed_until;
        note.time = row.time;
        // Created per row; the check below expects exactly this row's line or nothing.
        log::Capture capture;

        // The result and the log agree: true exactly when nothing is logged.
        EXPECT_EQ(within_grace(note, row.grace, row.now), !row.logged);

        std::vector<log::Record> expected;
        // Info level under the scheduler target: the one line a miss produces.
        if (row.logged) expected.push_back({log::Level::info, "quillet_shared::scheduler", *row.logged});
        EXPECT_EQ(capture.records(), expected);
    }
}

// A timer left over from before the note moved on or was snoozed to later fires before
// the due instant; up to a minute early still counts as on time.
TEST(IsDue, NotDueMoreThanAMinuteAhead) {
    const Instant due = utc(2026, 12, 15, 9, 0);
    struct Row {
        std::optional<Instant> snoozed_until;
        std::optional<Instant> time;
        Instant now;
        std::optional<std::string> logged;  // none: due
    };
    // One minute early is due, one nanosecond earlier is not; the log names the deciding instant,
    // the snooze when set, in whole UTC seconds, and a note with neither time nor snooze counts as
    // due even at Instant::min.
    const std::vector<Row> rows{
        {std::nullopt, due, due - minutes(1), std::nullopt},
        {std::nullopt, due, due + hours(3), std::nullopt},
        {std::nullopt, due, due - minutes(1) - nanoseconds(1),
         "reminder n1 is not due until 2026-12-15 09:00:00 UTC; nothing to show"},
        {std::nullopt, due + days(1), due - hours(2) - minutes(10),
         "reminder n1 is not due until 2026-12-16 09:00:00 UTC; nothing to show"},
        // the snooze decides, whichever side of `time` it lies
        {due + hours(2), due - hours(1), due, "reminder n1 is not due until 2026-12-15 11:00:00 UTC; nothing to show"},
        {due - hours(1), due + hours(2), due, std::nullopt},
        {std::nullopt, std::nullopt, Instant::min(), std::nullopt},
        {std::nullopt, Instant::max(), Instant::min(), "reminder n1 is not due until 2262-04-11 23:47:16 UTC; nothing to show"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.logged.value_or("due"));
        Note note;
        note.id = "n1";
        note.snoozed_until = row.snoozed_until;
        note.time = row.time;
        log::Capture capture;

        EXPECT_EQ(is_due(note, row.now), !row.logged);

        std::vector<log::Record> expected;
        if (row.logged) expected.push_back({log::Level::info, "quillet_shared::scheduler", *row.logged});
        EXPECT_EQ(capture.records(), expected);
    }
}

}  // namespace
}  // namespace quillet
